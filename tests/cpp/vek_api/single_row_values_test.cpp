/*
 * Checks the arrays that a vek_api::tensor hands out for single text rows and polygon rows against
 * the bytes that were written. values_fixture writes both kinds into an in-memory dataset, along
 * with two damaged polygon rows, and read() carries a row from request to value. The tests then
 * compare shapes, raw reads, subscripts and iteration, and use the reader's count of registered
 * requests to see who still holds the stored bytes. Text and polygon values differ in this: a byte
 * cut from a text shares its request, while a polygon cut from a row keeps just the bytes. Two
 * further tests call the polygon decoder directly with short or altered rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek_api/polygon_values.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/text_values.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;
namespace impl = vek_api::impl;

// A text row is stored with shape {1} whatever its length; the value read back has the number of
// bytes as its shape instead.
sample text_row(const std::string& text)
{
    return {{1}, text_bytes(text)};
}

// Text rows in "words" (the last one empty), float32 polygons in "shapes",
// uint16 polygons of three coordinates in "grid", and in "broken" polygon
// rows whose stored counts disagree with their bytes or their shape.
struct values_fixture {
    memory_dataset d{"single-values"};
    // The second row has characters of several bytes each, so a shape counted in characters would
    // differ from the one counted in bytes. The last row has shape {0} and no bytes.
    std::vector<sample> words = {text_row("plain"), text_row("grüße – 日本語 🙂"), text_row("x"), {{0}, {}}};
    // The first argument lists the points of each polygon, the second the coordinates of a point.
    // The last row begins with a polygon that has no points, so its first two polygons start at
    // the same offset.
    std::vector<sample> shapes = {polygon_row<float>({3, 4}, 2, 0.5f), polygon_row<float>({5}, 2, 100.0f),
                                  polygon_row<float>({0, 2, 1}, 2, -8.0f)};
    std::vector<sample> grid = {polygon_row<std::uint16_t>({2, 3}, 3, 40)};
    std::vector<sample> broken;
    std::shared_ptr<vek::dataset> ds;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::map<std::string, std::shared_ptr<const vek::tensor_reader>> readers;
    std::map<std::string, std::shared_ptr<vek_api::tensor>> columns;

    values_fixture()
    {
        // A point count past the row's bytes, and a polygon count that is
        // not the shape's first extent.
        auto past = polygon_row<float>({3, 4}, 2, 0.0f);
        // The header is a two-byte polygon count followed by two bytes for each polygon's points,
        // so byte 4 belongs to the second polygon. The raised count asks for far more coordinates
        // than the row has.
        past.data[4] = 0xff;
        auto miscounted = polygon_row<float>({3, 4}, 2, 0.0f);
        // Here the bytes stay intact and the shape lies: it claims three polygons where the row
        // stores two.
        miscounted.shape[0] = 3;
        broken = {past, miscounted};

        d.put("dataset_meta.json", R"({"tensors": ["words", "shapes", "grid", "broken"]})");
        put("words", R"("htype": "text", "dtype": "str", "min_shape": [1], "max_shape": [1])", words);
        put("shapes", R"("htype": "polygon", "dtype": "float32", "min_shape": [1, 2, 2], "max_shape": [3, 5, 2])",
            shapes);
        put("grid", R"("htype": "polygon", "dtype": "uint16", "min_shape": [2, 3, 3], "max_shape": [2, 3, 3])", grid);
        put("broken", R"("htype": "polygon", "dtype": "float32", "min_shape": [2, 4, 2], "max_shape": [3, 4, 2])",
            broken);
        ds = vek::dataset::make(d.reader());
        checkpoint = checkout(ds);
        for (const std::string key : {"words", "shapes", "grid", "broken"}) {
            readers[key] = open_tensor(checkpoint, key).first;
            columns[key] = std::make_shared<vek_api::tensor>(key, key, readers[key], checkpoint);
        }
    }

    // Writes a column whose rows all lie in chunk 1. The meta text is a bare list of JSON members
    // that is spliced in after the length, so it comes without braces. There must be at least one
    // row: the chunk index needs the last row's number, and rows.size() - 1 is unsigned and would
    // wrap at zero.
    void put(const std::string& key, const std::string& meta, const std::vector<sample>& rows) const
    {
        d.put(key + "/tensor_meta.json", R"({"length": )" + std::to_string(rows.size()) + ", " + meta + "}");
        d.put(key + "/chunks_index/unsharded",
              former_writer::chunk_index("2.7.6", 4, {{1, static_cast<std::uint64_t>(rows.size() - 1)}}));
        d.put(key + "/chunks/1", former_writer::plain_chunk(rows));
    }

    // Reads one row and gives back nothing but its value. The request and its future are locals
    // that end here, so a registration that stays afterwards belongs to the value. A failed read
    // rethrows its error, and a missing answer ends in an exception after 20 seconds.
    nd::array read(const std::string& key, std::int64_t row) const
    {
        auto request = columns.at(key)->request_sample(row, {});
        auto f = async::to_std_future(request);
        if (f.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("timed out");
        }
        return f.get();
    }
};

// Runs the call and compares the whole message; the common prefix is added here, so callers pass
// just the part that varies. An exception of another type is not caught and fails the test.
template <typename Fn>
void expect_invalid_operation(Fn&& fn, const std::string& message)
{
    try {
        fn();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(e.message(), "Invalid Operation: " + message);
    }
}

// The stored value of type T at element k of a written sample.
template <typename T>
T stored(const sample& s, std::size_t byte_offset, std::size_t k)
{
    T v;
    // Copied byte by byte because the offset need not suit the type: a float polygon may start at
    // byte 30, which is no multiple of 4.
    std::memcpy(&v, s.data.data() + byte_offset + k * sizeof(T), sizeof(T));
    return v;
}

TEST(single_row_values, a_text_row_views_the_bytes_written)
{
    values_fixture f;
    for (std::size_t r = 0; r < f.words.size(); ++r) {
        const auto& written = f.words[r].data;
        SCOPED_TRACE(std::string(written.begin(), written.end()));
        const auto value = f.read("words", static_cast<std::int64_t>(r));
        // Asserted first because the checks that follow go through the holder pointer.
        ASSERT_NE(value.holder(), nullptr);
        // The concrete holder type shows that the value is a view of the stored text and not a
        // general array with a copy of it.
        ASSERT_TRUE(dynamic_cast<const nd::array::concrete_holder_<impl::vek_text_sample>*>(value.holder()));
        EXPECT_EQ(value.mode(), nd::array::storage_mode::inline_holder);
        EXPECT_EQ(value.dtype(), nd::dtype::str);
        EXPECT_EQ(value.ndim(), 1);
        EXPECT_TRUE(value.is_contiguous());
        // The shape counts bytes: {5} for "plain" and {0} for the empty row, which is still an
        // array with one dimension.
        EXPECT_EQ(value.shape(), (icm::shape{static_cast<std::int64_t>(written.size())}));
        EXPECT_EQ(bytes_of(value), written);

        // Byte by byte: subscripts, raw reads and iteration agree with the
        // bytes written.
        bytes walked;
        // Each step gives an array without dimensions that holds one byte. For the empty row the
        // loop does not run, and both sides compare as empty.
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto b = *it;
            EXPECT_EQ(b.ndim(), 0);
            walked.push_back(b.data()[0]);
        }
        EXPECT_EQ(walked, written);
        for (std::size_t k = 0; k < written.size(); ++k) {
            EXPECT_EQ(value[k].data()[0], written[k]);
            EXPECT_EQ(value.holder()->raw_u8(k), written[k]);
        }
        // Leaves out "x" and the empty row, which have too few bytes for the wider reads.
        if (written.size() >= 4) {
            // The index counts elements of the width read, not bytes: raw_u16(1) takes bytes 2 and
            // 3, and raw_u32(0) takes bytes 0 to 3.
            EXPECT_EQ(value.holder()->raw_u16(1), stored<std::uint16_t>(f.words[r], 0, 1));
            EXPECT_EQ(value.holder()->raw_u32(0), stored<std::uint32_t>(f.words[r], 0, 0));
            // The end is exclusive, so this is bytes 1 to 3, or "lai" of "plain".
            const auto middle = value.holder()->range(1, 4);
            EXPECT_EQ(middle.shape(), (icm::shape{3}));
            EXPECT_EQ(bytes_of(middle), bytes(written.begin() + 1, written.begin() + 4));
        }
        // One past the last byte. For the empty row that is index 0, so no subscript is valid
        // there.
        EXPECT_THROW((void)value[written.size()], nd::index_out_of_bounds);
        EXPECT_THROW((void)value.holder()->range(0, written.size() + 1), nd::index_out_of_bounds);
        expect_invalid_operation([&] { (void)value.holder()->dict_at(0); }, "Can't convert array value to dict.");
    }
}

TEST(single_row_values, a_text_value_outlives_its_dataset_and_its_last_reference_revokes_the_request)
{
    auto f = std::make_unique<values_fixture>();
    const auto written = f->words[1].data;
    // Keeps the reader alive past the fixture, so that the count can still be read and the last
    // revoke has a tensor to reach.
    auto reader = f->readers["words"];
    auto value = f->read("words", 1);
    // A view of a single byte, taken now because it is meant to outlive the value it was cut from.
    auto byte = value[2];
    expect_registered(*reader, 1u);
    auto copy = value;
    // The original goes and the copy stays, so the one registration they share must remain.
    value = nd::array();
    expect_registered(*reader, 1u);

    f.reset();
    EXPECT_EQ(bytes_of(copy), written);
    copy = nd::array();
    // The byte view shares the holder: the request stays until it goes.
    expect_registered(*reader, 1u);
    EXPECT_EQ(byte.data()[0], written[2]);
    // The last reference to the holder. With it the registration goes, although the dataset was
    // dropped long before.
    byte = nd::array();
    expect_registered(*reader, 0u);
}

// A float32 polygon row as its written polygons: point counts, then each
// polygon's coordinates in order.
struct polygon_case {
    std::string key;
    std::int64_t row;
    // One entry for each polygon in stored order; the coordinate count below applies to every
    // point of the row.
    std::vector<std::uint16_t> points;
    std::uint32_t coordinates;
};

TEST(single_row_values, a_polygon_row_holds_the_polygons_written)
{
    values_fixture f;
    const std::vector<polygon_case> cases = {
        {"shapes", 0, {3, 4}, 2},
        {"shapes", 1, {5}, 2},
        {"shapes", 2, {0, 2, 1}, 2},
        {"grid", 0, {2, 3}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " row " + std::to_string(c.row));
        // The written row is the source of all expected numbers below: its shape gives the
        // extents, its bytes the coordinates.
        const auto& written = (c.key == "grid" ? f.grid : f.shapes)[static_cast<std::size_t>(c.row)];
        const auto value = f.read(c.key, c.row);
        ASSERT_TRUE(dynamic_cast<const nd::array::concrete_holder_<impl::vek_polygon_sample>*>(value.holder()));
        EXPECT_EQ(value.mode(), nd::array::storage_mode::inline_holder);
        EXPECT_EQ(value.ndim(), 3);
        EXPECT_TRUE(value.is_dynamic());
        EXPECT_EQ(value.dtype(), c.key == "grid" ? nd::dtype::uint16 : nd::dtype::float32);
        // The value keeps the row's declared shape of polygons, most points and coordinates, such
        // as {2, 4, 2} for polygons of 3 and 4 points, although they do not fill it.
        EXPECT_EQ(value.shape(), icm::shape(std::span<const std::uint32_t>(written.shape)));

        const std::size_t width = c.key == "grid" ? 2 : 4;
        // Coordinates start behind the header of one two-byte polygon count and one two-byte point
        // count for each polygon: 2 + 2 * 2 = 6 for two polygons.
        std::size_t offset = 2 + 2 * c.points.size();
        const std::uint64_t most = written.shape[1];
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            SCOPED_TRACE("polygon " + std::to_string(i));
            const auto polygon = value[i];
            // A polygon has its own point count as its extent, not the row's widest. One without
            // points has shape {0, 2} and no bytes.
            EXPECT_EQ(polygon.shape(), (icm::shape{c.points[i], c.coordinates}));
            EXPECT_EQ(polygon.dtype(), value.dtype());
            // Three points of two float32 coordinates take 3 * 2 * 4 = 24 bytes, which puts the
            // next polygon at 6 + 24 = 30.
            const std::size_t length = c.points[i] * c.coordinates * width;
            EXPECT_EQ(bytes_of(polygon), bytes(written.data.begin() + offset, written.data.begin() + offset + length));
            // Raw reads count the row's widest polygon for each polygon.
            for (std::size_t k = 0; k < c.points[i] * c.coordinates; ++k) {
                // With at most 4 points of 2 coordinates, polygon 1 begins at raw position 1 * 4 *
                // 2 = 8, although just 6 values are stored before it. Raw positions follow the
                // shape, while byte offsets follow the stored data.
                const auto p = i * most * c.coordinates + k;
                if (width == 2) {
                    EXPECT_EQ(value.holder()->raw_u16(p), stored<std::uint16_t>(written, offset, k));
                } else {
                    EXPECT_EQ(value.holder()->raw_u32(p), stored<std::uint32_t>(written, offset, k));
                }
            }
            if (c.points[i] < most) {
                // Past this polygon's own points: no stored value there.
                const auto past = i * most * c.coordinates + c.points[i] * c.coordinates;
                EXPECT_THROW((void)value.holder()->raw_u32(past), nd::index_out_of_bounds);
            }
            offset += length;
        }
        // The polygons must use up the row exactly, which also confirms the offsets worked out
        // above.
        EXPECT_EQ(offset, written.data.size());
        EXPECT_THROW((void)value[c.points.size()], nd::index_out_of_bounds);
        expect_invalid_operation([&] { (void)value.holder()->begin(); },
                                 "begin() method is not implemented for this array.");
        expect_invalid_operation([&] { (void)value.holder()->end(); },
                                 "end() method is not implemented for this array.");
        // The row as a whole gives no pointer to its data; its bytes are reached polygon by
        // polygon, as in the comparison above.
        expect_invalid_operation([&] { (void)value.holder()->data(); },
                                 "data() method is not implemented for this array.");
        expect_invalid_operation([&] { (void)value.holder()->dict_at(0); }, "Can't convert array value to dict.");
        expect_invalid_operation([&] { (void)value.holder()->range(0, 1); },
                                 "range() method is not implemented for this array.");
        // Read by index, a polygon value still walks its polygons.
        std::size_t walked = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++walked) {
            EXPECT_EQ((*it).shape(), (icm::shape{c.points[walked], c.coordinates}));
        }
        EXPECT_EQ(walked, c.points.size());
    }
}

TEST(single_row_values, a_polygon_value_outlives_its_dataset)
{
    auto f = std::make_unique<values_fixture>();
    // A copy of the written row, because the fixture is destroyed before the comparison.
    const auto written = f->shapes[0];
    auto reader = f->readers["shapes"];
    auto value = f->read("shapes", 0);
    expect_registered(*reader, 1u);
    f.reset();
    // Polygon 1 starts 30 bytes into the row: 6 header bytes, then polygon
    // 0's three points of two float32 coordinates.
    const auto second = value[1];
    // Runs to the end of the row: four points of two float32 coordinates make 32 bytes, from byte
    // 30 to byte 62.
    EXPECT_EQ(bytes_of(second), bytes(written.data.begin() + 30, written.data.end()));
    value = nd::array();
    // Zero already, while the polygon cut from the value is still alive. The byte cut from a text
    // value above keeps its registration in the same position.
    expect_registered(*reader, 0u);
    // A polygon cut from the value keeps the stored bytes, not the request.
    EXPECT_EQ(second.value<float>(7), stored<float>(written, 30, 7));
}

TEST(single_row_values, polygon_rows_whose_counts_disagree_with_their_bytes_are_refused)
{
    values_fixture f;
    // The row numbers follow the order in which the fixture fills "broken": the raised point count
    // first, then the wrong shape.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "polygon row is shorter than its point counts"},
        {1, "polygon row's count differs from its shape"},
    };
    for (const auto& [row, reason] : cases) {
        SCOPED_TRACE(reason);
        try {
            (void)f.read("broken", row);
            ADD_FAILURE() << "read a broken row";
        } catch (const base::exception& e) {
            // The general message and the precise reason travel as separate parameters, and the
            // reason tells the two kinds of damage apart.
            EXPECT_EQ(e.parameters().at("message"), "Dataset is corrupted");
            EXPECT_EQ(e.parameters().at("reason"), reason);
        }
        // The failed read leaves no request behind.
        expect_registered(*f.readers["broken"], 0u);
    }
}

TEST(single_row_values, a_decoded_record_keeps_the_offsets_of_its_polygons)
{
    struct record_case {
        std::string name;
        std::vector<std::uint16_t> points;
        std::vector<std::uint32_t> offsets;
    };
    // Offsets count from the start of the row, header included. For 3 and 4 points that is 6 and 6
    // + 3 * 2 * 4 = 30. A polygon without points takes no room, so the next one has the same
    // offset, 6.
    const std::vector<record_case> cases = {
        {"two polygons of 3 and 4 points", {3, 4}, {6, 30}},
        {"a polygon without points", {0, 2}, {6, 6}},
        {"no polygons", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = polygon_row<float>(c.points, 2, 0.0f);
        const auto buffer = base::read_buffer::copy_of(std::span<const std::uint8_t>(row.data));
        const auto record = impl::decode_polygon_record(buffer, row.shape, nd::to_code(nd::dtype::float32));
        EXPECT_EQ(record.offsets, c.offsets);
        // The size is that of the whole row, header included, so it also marks where the last
        // polygon has to end.
        EXPECT_EQ(record.size, row.data.size());
        EXPECT_EQ(record.shape, icm::shape(std::span<const std::uint32_t>(row.shape)));
    }
    // An empty buffer with no shape is accepted and not refused as corrupted. It stands for zero
    // polygons, and the coordinate extent is still 2.
    const auto empty = impl::decode_polygon_record(base::read_buffer(), {}, nd::to_code(nd::dtype::float32));
    EXPECT_EQ(empty.shape, (icm::shape{0, 0, 2}));
    EXPECT_TRUE(empty.offsets.empty());
}

TEST(single_row_values, truncated_and_mutated_polygon_rows_never_reach_past_their_bytes)
{
    // The row is 62 bytes long: 6 of header, 24 for the first polygon and 32 for the second.
    const auto whole = polygon_row<float>({3, 4}, 2, 0.0f);
    const auto dtype = nd::to_code(nd::dtype::float32);
    // Every shorter prefix lacks coordinates its counts promise.
    for (std::size_t length = 1; length < whole.data.size(); ++length) {
        SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
        // The copy has exactly the prefix's length, so the decoder learns the shortened size and
        // nothing usable lies behind it.
        const auto prefix = base::read_buffer::copy_of(std::span<const std::uint8_t>(whole.data.data(), length));
        EXPECT_THROW((void)impl::decode_polygon_record(prefix, whole.shape, dtype), vek::dataset_corrupted);
    }
    // A header byte changed: refused, or every polygon lies inside the row.
    for (std::size_t at = 0; at < 6; ++at) {
        for (const std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(v));
            // Starts from the whole row each time, so just one byte differs.
            auto mutated = whole.data;
            mutated[at] = v;
            const auto row = base::read_buffer::copy_of(std::span<const std::uint8_t>(mutated));
            try {
                // Either outcome is accepted, since not each change does damage: a smaller point
                // count, for one, describes polygons that still fit in the row.
                const auto record = impl::decode_polygon_record(row, whole.shape, dtype);
                for (std::size_t i = 0; i < record.offsets.size(); ++i) {
                    const auto polygon = impl::polygon_at(record, i);
                    const auto bytes = polygon.data();
                    // Both ends are compared with the row's buffer. This works because a polygon
                    // points into that buffer and does not copy its bytes.
                    EXPECT_GE(bytes.data(), row.data());
                    EXPECT_LE(bytes.data() + bytes.size(), row.data() + row.size());
                }
            } catch (const vek::dataset_corrupted&) {
            }
        }
    }
}

TEST(single_row_values, threads_reading_and_dropping_values_leave_no_request_behind)
{
    values_fixture f;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&f, &mismatches, t] {
            for (int k = 0; k < 50; ++k) {
                // Turns through the first three rows, shifted by the thread number, so threads
                // meet on some rows and part on others. The empty fourth text row is left out, and
                // "shapes" has just three rows.
                const auto r = static_cast<std::int64_t>((t + k) % 3);
                const auto text = f.read("words", r);
                const auto polygons = f.read("shapes", r);
                // Adds a second reference to the holder, so the count is also tried with copies
                // made and dropped while other threads read.
                auto copy = polygons;
                if (bytes_of(text) != f.words[static_cast<std::size_t>(r)].data ||
                    copy.shape() !=
                        icm::shape(std::span<const std::uint32_t>(f.shapes[static_cast<std::size_t>(r)].shape))) {
                    // Counted in an atomic, as several threads may get here at once, and checked
                    // once after they have ended.
                    ++mismatches;
                }
            }
        });
    }
    // The threads use the fixture by reference and must have dropped their values before the
    // registrations are counted.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    expect_registered(*f.readers["words"], 0u);
    expect_registered(*f.readers["shapes"], 0u);
}

} // namespace
