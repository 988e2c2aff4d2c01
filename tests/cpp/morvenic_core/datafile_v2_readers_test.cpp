/*
 * Checks the static, dynamic and struct readers of the v2 chunk layout by two things: the rows
 * they return and the byte ranges they ask storage for. The fixture encodes rows into a memory
 * store through a plain writer and reads them back through a recording storage, so the lists hold
 * the readers' accesses alone. A reader either fetches a single row by its range or loads the
 * whole datafile once and answers from that, and the expected ranges tell which path was taken.
 * Headers and whole loads are kept between calls, so the order of calls within a test matters.
 * Later tests turn to damaged, cut and changing files, failing storage and several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/read_buffer.hpp"
#include "datafile_reader_test_support.hpp"
#include "datafile_test_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_dynamic.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_static.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_struct.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "storage/local/open_file_cache.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;
using datafile_test::recording_reader;
using range_list = std::vector<storage::byte_range>;

// Fills the shape with rising values from `first`: shape {4, 2, 3} from 0 gives 0 to 23, so row 2
// holds 12 to 17. Rows differ from each other, and a read at a wrong offset shows up as wrong
// values.
template <typename T>
nd::array array_of(const icm::shape& shape, T first)
{
    std::vector<T> values(static_cast<std::size_t>(shape.volume()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<T>(first + static_cast<T>(i));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    // The bytes are copied into a buffer that the array keeps, because `values` ends with this
    // function.
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes, values.size() * sizeof(T))),
                            shape, nd::dtype_of_v<T>);
}

// Evaluates first, so that slices and arrays assembled from rows can be compared as one run of
// bytes. The bytes are copied out, as `e` does not outlive the call.
std::vector<std::uint8_t> bytes_of(const nd::array& a)
{
    const nd::array e = nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

// Takes the length from the data and does not look for a terminator, so an empty row gives an
// empty string.
std::string text_of(const nd::array& a)
{
    const auto d = a.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

nd::array strings(const std::vector<std::string>& texts)
{
    icm::vector<nd::array> rows;
    for (const auto& t : texts) {
        rows.push_back(nd::make_string_array(t));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// Numbers run on from row to row: extents {3, 1, 4, 2} give 1 2 3, then 4, then 5 6 7 8, then 9
// 10. An extent of 0 gives an empty row and leaves the count where it is.
nd::array ragged_int32(const std::vector<std::int64_t>& extents)
{
    icm::vector<nd::array> rows;
    std::int32_t next = 1;
    for (const auto n : extents) {
        rows.push_back(array_of<std::int32_t>(icm::shape{n}, next));
        next += static_cast<std::int32_t>(n);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// The result holds one dictionary, which the tests take out again as element 0.
nd::array dict_scalar(const std::string& json)
{
    return nd::from_json(icm::parse_json(json));
}

// The text field lets rows differ in width, so the place of a row cannot be worked out from a
// stride.
nd::type struct_type()
{
    nd::type_schema fields;
    fields.add("a", nd::type(nd::dtype::int64, icm::shape()));
    fields.add("b", nd::type(nd::dtype::str, icm::shape()));
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

// Compares key and value in one step; the expected strings must be in the compact form, without
// spaces.
std::string dict_text(const nd::array& a)
{
    return nd::dict_to_text(nd::element_at(a, 0));
}

// Records what a reader asks for and lands reads in memory it owns.
class test_allocator final : public nd::array_allocator {
public:
    // What one `allocate` call was given, kept so that a test can check size, element type and
    // shape together.
    struct fixed_request {
        std::uint64_t bytes;
        nd::dtype dtype;
        icm::shape shape;
    };
    struct strings_request {
        std::uint64_t rows;
        std::uint64_t total;
        // An owned copy, because the span handed to `allocate_strings` is not known to live past
        // that call.
        std::vector<std::uint32_t> sizes;
    };

    // Two separate ways to refuse a text range: `accept` answers the early question whether the
    // range is wanted at all, while `decline` lets the request for a block come in and be
    // recorded, then answers it with an empty block.
    bool accept = true;
    bool decline = false;
    std::vector<fixed_request> fixed;
    std::vector<strings_request> string_requests;

    nd::destination_block allocate(std::uint64_t bytes, nd::dtype dtype, const icm::shape& shape) override
    {
        fixed.push_back({bytes, dtype, shape});
        return block_of(bytes);
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override
    {
        // The block's owner goes into the buffer, which keeps the memory alive for as long as the
        // array uses it.
        return nd::adapt_buffer(base::read_buffer(block.data, block.length, block.owner), shape, dtype);
    }
    bool accepts_range(const datafile_reader&, std::int32_t, std::int32_t) override { return accept; }
    nd::destination_block allocate_strings(std::uint64_t rows, std::uint64_t total,
                                           std::span<const std::uint32_t> sizes) override
    {
        // Recorded before the decision to decline, so a declined request still counts.
        string_requests.push_back({rows, total, {sizes.begin(), sizes.end()}});
        return decline ? nd::destination_block{} : block_of(total);
    }
    nd::array wrap_strings(nd::destination_block&& block, std::uint64_t rows,
                           std::span<const std::uint32_t> sizes) override
    {
        icm::vector<nd::array> out;
        std::uint64_t at = 0;
        // Texts lie back to back without separators, and `at` runs along them: sizes 5, 0 and 9
        // start at 0, 5 and 5 and end at 14.
        for (std::uint64_t i = 0; i < rows; ++i) {
            out.push_back(nd::make_string_array(std::string(reinterpret_cast<const char*>(block.data + at), sizes[i])));
            at += sizes[i];
        }
        return nd::impl::make_dynamic_array(std::move(out));
    }

private:
    static nd::destination_block block_of(std::uint64_t bytes)
    {
        // The vector is its own owner: the pointer in the block stays valid while a copy of this
        // shared_ptr is held, and the vector must not be resized meanwhile.
        auto memory = std::make_shared<std::vector<std::uint8_t>>(bytes);
        return {memory->data(), bytes, memory};
    }
};

class v2_readers : public ::testing::Test {
protected:
    // Writes the rows as a chunkV2 datafile with the writer of the layout.
    datafile write(const nd::array& rows, const nd::type& type)
    {
        // The writer has to be owned by a shared_ptr, since a write takes a shared reference to
        // its writer.
        auto writer = std::make_shared<chunk_datafile_writer_v2>(writer_, "", type);
        datafile_header header = await(writer->write(rows));
        // The record's row count is the first extent of the rows; the readers are opened with this
        // count.
        return datafile(std::move(header.meta), std::move(header.info), chunk_datafile_format_v2{type},
                        static_cast<std::int32_t>(rows.shape()[0]));
    }

    // The same datafile stored between `before` and `after` filler bytes of
    // one larger object.
    datafile write_inside(const nd::array& rows, const nd::type& type, std::size_t before, std::size_t after)
    {
        // Encodes directly, without the writer, because the bytes have to be embedded before they
        // are put.
        auto [bytes, info] = impl::encode_chunk_datafile_v2(rows, type.is_struct());
        const std::uint64_t length = bytes.size();
        // The filler differs in front and behind, 0xAB and 0xCD, so a read that strays over either
        // edge brings back foreign bytes.
        icm::vector<std::uint8_t> object(before, 0xAB);
        object.insert(object.end(), bytes.begin(), bytes.end());
        object.insert(object.end(), after, 0xCD);
        // The object's name is fixed, so a second call in the same test replaces the first object,
        // and readers of the first must be finished by then.
        storage::resource_meta meta = await(writer_->put("packed", base::read_buffer::adopt(std::move(object))));
        return datafile(std::move(meta), std::move(info), chunk_datafile_format_v2{type},
                        static_cast<std::int32_t>(rows.shape()[0]), before, length);
    }

    // The same datafile whose stored object lost everything after `keep`
    // bytes; the record still gives the full size.
    datafile write_truncated(const nd::array& rows, const nd::type& type, std::size_t keep)
    {
        auto [bytes, info] = impl::encode_chunk_datafile_v2(rows, type.is_struct());
        storage::resource_meta meta;
        meta.path = "cut";
        // Has to come before the resize: the record must give the full size while the object holds
        // less. For the same reason the description returned by the put is dropped.
        meta.size = bytes.size();
        bytes.resize(keep);
        (void)await(writer_->put("cut", base::read_buffer::adopt(std::move(bytes))));
        return datafile(std::move(meta), std::move(info), chunk_datafile_format_v2{type},
                        static_cast<std::int32_t>(rows.shape()[0]));
    }

    // Rebuilds the header from the record, because `write` has moved the original header's parts
    // into it.
    static datafile_header header_of(const datafile& file)
    {
        nd::header_info info(file->shape, file->header_size, file->is_static, file->has_schema);
        return {storage::resource_meta{file->path, file->bytes, {}, file->checksum}, std::move(info)};
    }

    std::shared_ptr<chunk_datafile_reader_v2_static> open_static(const datafile& file, const nd::type& type)
    {
        // Offset and length come from the record, so this helper opens a datafile that is an
        // object of its own as well as one packed inside a larger object.
        return std::make_shared<chunk_datafile_reader_v2_static>(
            storage_, type, header_of(file), static_cast<std::uint32_t>(file->size),
            static_cast<std::int64_t>(file->file_offset), static_cast<std::int64_t>(file->file_length));
    }
    std::shared_ptr<chunk_datafile_reader_v2_dynamic> open_dynamic(const datafile& file, const nd::type& type)
    {
        return std::make_shared<chunk_datafile_reader_v2_dynamic>(
            storage_, type, header_of(file), static_cast<std::uint32_t>(file->size),
            static_cast<std::int64_t>(file->file_offset), static_cast<std::int64_t>(file->file_length));
    }
    std::shared_ptr<chunk_datafile_reader_v2_struct> open_struct(const datafile& file, const nd::type& type)
    {
        // This reader takes path, size and header size directly instead of a header, so neither
        // the shape nor the layout flags are passed to it.
        return std::make_shared<chunk_datafile_reader_v2_struct>(
            storage_, type, file->path, file->bytes, file->header_size, static_cast<std::uint32_t>(file->size),
            static_cast<std::int64_t>(file->file_offset), static_cast<std::int64_t>(file->file_length));
    }

    // Members are built in this order and destroyed in reverse: the queue exists before the
    // storages and outlives them, and `store_` must precede the two members whose initializers use
    // it.
    datafile_test::with_background_queue queue_;
    std::shared_ptr<storage::memory_store> store_ = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::memory_writer> writer_ = std::make_shared<storage::memory_writer>(store_, "");
    // Reads the same store that `writer_` fills, but through the recorder, so writing a datafile
    // leaves the list of ranges empty.
    std::shared_ptr<recording_reader> storage_ =
        std::make_shared<recording_reader>(std::make_shared<storage::memory_reader>(store_, ""));
};

// ---- static layout ----

TEST_F(v2_readers, static_rows_are_read_at_their_stride)
{
    const nd::type type(nd::dtype::float32, icm::shape{2, 3});
    const nd::array rows = array_of<float>(icm::shape{4, 2, 3}, 0.0f);
    const datafile file = write(rows, type);
    ASSERT_TRUE(file->is_static);
    const auto reader = open_static(file, type);
    // Row bytes start right after the header. Row 2 begins 2 × 24 = 48 bytes further on and ends
    // at 72.
    const std::int64_t data = file->header_size;

    const nd::array row = await(reader->value(2));
    EXPECT_EQ(row.dtype(), nd::dtype::float32);
    EXPECT_EQ(row.shape(), (icm::shape{2, 3}));
    EXPECT_EQ(bytes_of(row), bytes_of(rows[2]));
    // Row stride 2 × 3 × 4 bytes.
    EXPECT_EQ(storage_->ranges(), (range_list{{data + 48, data + 72}}));
    // Comes after the check of the ranges, since a further read would lengthen the list.
    EXPECT_EQ(bytes_of(await(reader->bytes(2))), bytes_of(row));

    EXPECT_FALSE(reader->is_busy());
    // The estimate is the size of the whole datafile, although just one row has been read so far.
    EXPECT_EQ(reader->memory_estimate(), file->bytes);
}

TEST_F(v2_readers, static_ranges_and_all_rows_share_one_whole_load)
{
    const nd::type type(nd::dtype::int16, icm::shape{3});
    const nd::array rows = array_of<std::int16_t>(icm::shape{5, 3}, 10);
    const datafile file = write(rows, type);
    const auto reader = open_static(file, type);

    // The end of a range is exclusive: 1 to 3 gives rows 1 and 2. This first call loads the whole
    // datafile, and the calls after it must be answered from that load.
    const nd::array middle = await(reader->range_values(1, 3));
    EXPECT_EQ(middle.shape(), (icm::shape{2, 3}));
    // Two rows of three int16 values make 12 bytes; joining the rows and evaluating them puts
    // those bytes in one run to compare with.
    EXPECT_EQ(bytes_of(middle), bytes_of(nd::eval(nd::impl::make_dynamic_array({rows[1], rows[2]}))));
    EXPECT_EQ(bytes_of(await(reader->range_values(2, 2))).size(), 0u);
    const nd::array all = await(reader->all_values());
    EXPECT_EQ(bytes_of(all), bytes_of(rows));
    EXPECT_EQ(bytes_of(await(reader->all_bytes())), bytes_of(rows));
    EXPECT_EQ(bytes_of(await(reader->range_bytes(0, 5))), bytes_of(rows));
    // A whole object: one read of (0, 0) served everything.
    EXPECT_EQ(storage_->ranges(), (range_list{{0, 0}}));
}

TEST_F(v2_readers, static_shapes_come_from_the_record_without_reads)
{
    const nd::type type(nd::dtype::float32, icm::shape{2, 3});
    const datafile file = write(array_of<float>(icm::shape{4, 2, 3}, 0.0f), type);
    const auto reader = open_static(file, type);

    // Row 7 lies past the four rows and still gets an answer: all rows of a static datafile have
    // one shape, and the index is not checked on this path.
    for (const std::int32_t row : {0, 7}) {
        const nd::array s = await(reader->shape(row));
        EXPECT_EQ(s.dtype(), nd::dtype::float32);
        EXPECT_EQ(s.shape(), (icm::shape{2, 3})) << row;
    }
    // The shape is carried by the returned array itself, with the number of rows in front: two
    // rows of {2, 3} give {2, 2, 3}.
    EXPECT_EQ(await(reader->range_shapes(1, 3)).shape(), (icm::shape{2, 2, 3}));
    EXPECT_EQ(await(reader->all_shapes()).shape(), (icm::shape{4, 2, 3}));
    EXPECT_TRUE(storage_->reads().empty());
}

TEST_F(v2_readers, static_reads_land_in_allocator_memory)
{
    const nd::type type(nd::dtype::float32, icm::shape{2, 3});
    const nd::array rows = array_of<float>(icm::shape{4, 2, 3}, 0.5f);
    const datafile file = write(rows, type);
    const auto reader = open_static(file, type);
    auto allocator = std::make_shared<test_allocator>();
    // Set before the first read. With an allocator in place a range is fetched by itself into the
    // allocated block, where it would otherwise start a whole load.
    reader->set_allocator(allocator);
    const std::int64_t data = file->header_size;

    const nd::array range = await(reader->range_values(1, 3));
    EXPECT_EQ(range.shape(), (icm::shape{2, 2, 3}));
    EXPECT_EQ(bytes_of(range), bytes_of(nd::eval(nd::impl::make_dynamic_array({rows[1], rows[2]}))));
    const nd::array row = await(reader->value(3));
    EXPECT_EQ(bytes_of(row), bytes_of(rows[3]));

    // One request per call: two rows of 24 bytes make 48, then one row makes 24. In storage these
    // are bytes 24 to 72 and 72 to 96 after the header.
    ASSERT_EQ(allocator->fixed.size(), 2u);
    EXPECT_EQ(allocator->fixed[0].bytes, 48u);
    EXPECT_EQ(allocator->fixed[0].shape, (icm::shape{2, 2, 3}));
    EXPECT_EQ(allocator->fixed[0].dtype, nd::dtype::float32);
    EXPECT_EQ(allocator->fixed[1].bytes, 24u);
    EXPECT_EQ(allocator->fixed[1].shape, (icm::shape{2, 3}));
    const auto reads = storage_->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[0].into);
    EXPECT_EQ(reads[0].range, (storage::byte_range{data + 24, data + 72}));
    EXPECT_EQ(reads[1].range, (storage::byte_range{data + 72, data + 96}));
}

TEST_F(v2_readers, static_rows_past_the_datafile_fail_instead_of_reading_beyond_it)
{
    const nd::type type(nd::dtype::int32, icm::shape{2});
    // The 64 filler bytes are what give the test its force. Row 3 would be bytes 24 to 32 after
    // the header, which still exist in the larger object, so storage alone would not report an
    // error and the reader has to check the row against its count.
    const datafile file = write_inside(array_of<std::int32_t>(icm::shape{3, 2}, 0), type, 16, 64);
    const auto reader = open_static(file, type);
    EXPECT_THROW((void)await(reader->value(3)), morvenic_core::exception);
    // A row of -1 would point 8 bytes in front of the row data, which the object also holds.
    EXPECT_THROW((void)await(reader->value(-1)), morvenic_core::exception);
    // Both rows are turned down before storage is asked for anything.
    EXPECT_TRUE(storage_->reads().empty());
}

TEST_F(v2_readers, rows_without_fixed_width_are_taken_from_the_whole_array)
{
    // Dictionaries stored flat: lengths and texts, not a fixed stride.
    icm::vector<nd::dict> dicts;
    // The texts grow by one digit per row, so no common width exists.
    for (const char* json : {R"({"k":1})", R"({"k":22})", R"({"k":333})"}) {
        dicts.push_back(nd::element_at(dict_scalar(json), 0));
    }
    const nd::type type(nd::dtype::object, icm::shape());
    const datafile file = write(nd::impl::make_vector_array(std::move(dicts)), type);
    // The datafile counts as static although its rows have no stride, so the flag alone does not
    // allow a row's offset to be computed.
    ASSERT_TRUE(file->is_static);
    const auto reader = open_static(file, type);
    EXPECT_EQ(dict_text(await(reader->value(1))), R"({"k":22})");
    EXPECT_EQ(dict_text(await(reader->value(2))), R"({"k":333})");
    EXPECT_EQ(storage_->ranges(), (range_list{{0, 0}}));

    // With a single row all the data belongs to that row; it must still be decoded as a
    // dictionary.
    icm::vector<nd::dict> one;
    one.push_back(nd::element_at(dict_scalar(R"({"k":4})"), 0));
    const datafile single = write(nd::impl::make_vector_array(std::move(one)), type);
    EXPECT_EQ(dict_text(await(open_static(single, type)->value(0))), R"({"k":4})");
}

// ---- dynamic layout ----

TEST_F(v2_readers, dynamic_rows_are_read_one_by_one_after_the_header)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({3, 1, 4, 2});
    const datafile file = write(rows, type);
    ASSERT_FALSE(file->is_static);
    ASSERT_FALSE(file->has_schema);
    const auto reader = open_dynamic(file, type);

    // The first row asked for brings in the header, whose tables tell where the row lies. Later
    // rows find the header already there.
    EXPECT_EQ(bytes_of(await(reader->value(2))), bytes_of(rows[2]));
    EXPECT_EQ(bytes_of(await(reader->value(0))), bytes_of(rows[0]));
    EXPECT_EQ(bytes_of(await(reader->bytes(0))), bytes_of(rows[0]));
    const auto reads = storage_->ranges();
    // Header, row 2, row 0 and row 0 again: the header is kept, but a row read by itself is
    // fetched anew each time.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0], (storage::byte_range{0, file->header_size}));
    // Rows hold 12, 4, 16 and 8 bytes after the header.
    const std::int64_t data = file->header_size;
    // Row 2 starts after 12 + 4 = 16 bytes and is 16 bytes long, so it ends at 32.
    EXPECT_EQ(reads[1], (storage::byte_range{data + 16, data + 32}));
    EXPECT_EQ(reads[2], (storage::byte_range{data, data + 12}));
    EXPECT_EQ(reads[3], reads[2]);

    // Shapes come from the header already read.
    EXPECT_EQ(await(reader->shape(2)).shape(), (icm::shape{4}));
    // Rows differ in shape, so the result has one entry per row and the shape is read off each
    // entry.
    const nd::array shapes = await(reader->all_shapes());
    ASSERT_EQ(shapes.size(), 4u);
    EXPECT_EQ(shapes[1].shape(), (icm::shape{1}));
    EXPECT_EQ(shapes[3].shape(), (icm::shape{2}));
    const nd::array some = await(reader->range_shapes(1, 3));
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[1].shape(), (icm::shape{4}));
    EXPECT_EQ(await(reader->range_shapes(2, 2)).size(), 0u);
    EXPECT_EQ(storage_->ranges().size(), 4u);
    // The header lists four rows, 0 to 3, so row 4 has no entry to answer from.
    EXPECT_THROW((void)await(reader->shape(4)), morvenic_core::exception);
}

TEST_F(v2_readers, dynamic_rows_of_many_dimensions_keep_their_shapes_and_values)
{
    // Up to four extents a row are parsed without an allocation of their
    // own, more through a shared buffer: each row must keep its own.
    const std::vector<std::vector<icm::shape>> tables = {
        {icm::shape{3}, icm::shape{1}},
        {icm::shape{2, 1, 3}, icm::shape{1, 2, 2}},
        {icm::shape{2, 1, 1, 3}, icm::shape{1, 2, 1, 2}},
        {icm::shape{1, 2, 1, 1, 3}, icm::shape{2, 1, 2, 1, 1}, icm::shape{1, 1, 1, 1, 4}},
        {icm::shape{1, 1, 2, 1, 1, 2}, icm::shape{1, 2, 1, 1, 1, 1}},
    };
    // Rows within a table differ in their extents, so rows that shared one list of extents by
    // mistake would report a wrong shape.
    for (const auto& shapes : tables) {
        SCOPED_TRACE(shapes.front().to_string());
        icm::vector<nd::array> rows;
        std::int32_t next = 1;
        for (const auto& shape : shapes) {
            rows.push_back(array_of<std::int32_t>(shape, next));
            // The count goes on by the number of values in the row, so no two rows of a table
            // share a value.
            next += static_cast<std::int32_t>(shape.volume());
        }
        // The second argument is the number of dimensions, which the rows of one table have in
        // common.
        const nd::type type(nd::dtype::int32, shapes.front().size());
        // Builds the array from a copy, because `rows` is still needed for the comparison below.
        const datafile file = write(nd::impl::make_dynamic_array(icm::vector<nd::array>(rows)), type);
        ASSERT_FALSE(file->is_static);
        const auto reader = open_dynamic(file, type);
        const nd::array all = await(reader->all_shapes());
        ASSERT_EQ(all.size(), shapes.size());
        for (std::size_t r = 0; r < shapes.size(); ++r) {
            EXPECT_EQ(all[r].shape(), shapes[r]);
            EXPECT_EQ(await(reader->shape(static_cast<std::int32_t>(r))).shape(), shapes[r]);
            EXPECT_EQ(bytes_of(await(reader->value(static_cast<std::int32_t>(r)))), bytes_of(rows[r]));
        }
    }
}

TEST_F(v2_readers, lone_rows_come_from_the_header_bytes_and_keep_no_header)
{
    struct rows_case {
        const char* name;
        nd::type type;
        nd::array rows;
        std::size_t before;
    };
    // Covers rows with no bytes, texts, rows with more than one dimension, and a datafile that
    // starts at byte 37 of its object, where a forgotten offset would show.
    const std::vector<rows_case> cases = {
        {"ragged lists with empty ones", nd::type(nd::dtype::int32, 1), ragged_int32({3, 0, 4, 1, 0, 2}), 0},
        {"texts", nd::type(nd::dtype::str, icm::shape()), strings({"alpha", "", "gamma ray", "d"}), 0},
        {"rows of several dimensions", nd::type(nd::dtype::int32, 2),
         nd::impl::make_dynamic_array({array_of<std::int32_t>(icm::shape{2, 3}, 1),
                                       array_of<std::int32_t>(icm::shape{1, 2}, 7),
                                       array_of<std::int32_t>(icm::shape{3, 1}, 9)}),
         0},
        {"inside a larger object", nd::type(nd::dtype::int32, 1), ragged_int32({2, 5, 1}), 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const datafile file = c.before == 0 ? write(c.rows, c.type) : write_inside(c.rows, c.type, c.before, 11);
        ASSERT_FALSE(file->is_static);
        const auto reader = open_dynamic(file, c.type);
        const std::int64_t start = static_cast<std::int64_t>(c.before);
        const std::int64_t data = start + file->header_size;
        // The place where the next row should start, worked out from the lengths of the rows
        // before it and not from the header.
        std::int64_t at = data;
        for (std::uint64_t r = 0; r < c.rows.size(); ++r) {
            // Clears the record so that the checks below see the reads of this row alone.
            storage_->forget();
            const nd::array expected = c.rows[r];
            const nd::array got = await(reader->lone_value(static_cast<std::int32_t>(r)));
            EXPECT_EQ(got.shape(), expected.shape()) << r;
            EXPECT_EQ(bytes_of(got), bytes_of(expected)) << r;
            // The header's bytes, then the row's, each time: nothing is kept.
            const std::int64_t length = static_cast<std::int64_t>(bytes_of(expected).size());
            const auto reads = storage_->ranges();
            // The header already tells that an empty row has no bytes, so no second read is made
            // for it.
            ASSERT_EQ(reads.size(), length == 0 ? 1u : 2u) << r;
            EXPECT_EQ(reads[0], (storage::byte_range{start, data})) << r;
            if (length != 0) {
                EXPECT_EQ(reads[1], (storage::byte_range{at, at + length})) << r;
            }
            // In the first case the rows of 3, 0 and 4 values move this from 0 to 12, stay at 12,
            // then go to 28 bytes past the header.
            at += length;
        }
        // Once value() has loaded the header, lone rows read only their bytes.
        EXPECT_EQ(bytes_of(await(reader->value(0))), bytes_of(c.rows[0]));
        storage_->forget();
        const auto last = static_cast<std::int32_t>(c.rows.size() - 1);
        EXPECT_EQ(bytes_of(await(reader->lone_value(last))), bytes_of(c.rows[static_cast<std::size_t>(last)]));
        // A second read here would mean that the header had been fetched again.
        EXPECT_LE(storage_->ranges().size(), 1u);
    }
}

TEST_F(v2_readers, lone_rows_expected_ahead_read_the_header_once_and_then_only_their_bytes)
{
    // Told ahead, the reader loads the header before the first lone row is
    // asked for: that row waits on the load, and every row after it reads
    // its own bytes alone. A header load that failed is not kept: the lone
    // row asked while the storage fails fails with the storage's error, and
    // the next one, once it is back, reads the header again and the row.
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({3, 0, 4, 1, 2});
    const datafile file = write(rows, type);
    const std::int64_t data = file->header_size;
    // Where each row's bytes start in the datafile.
    std::vector<std::int64_t> starts{data};
    // Leaves one more entry than there are rows, so row r covers starts[r] to starts[r + 1]. For
    // this data the entries are 0, 12, 12, 28, 32 and 40 bytes past the header.
    for (std::uint64_t r = 0; r < rows.size(); ++r) {
        starts.push_back(starts.back() + static_cast<std::int64_t>(bytes_of(rows[r]).size()));
    }
    struct ahead_case {
        const char* name;
        bool storage_fails_first;
    };
    for (const auto& c : {ahead_case{"the storage answers", false}, ahead_case{"the storage fails at first", true}}) {
        SCOPED_TRACE(c.name);
        const auto reader = open_dynamic(file, type);
        // The record and the failure switch have to be set before `expect_lone_values`, because
        // that call already starts the header load.
        storage_->forget();
        storage_->fail_reads = c.storage_fails_first;
        reader->expect_lone_values();
        if (c.storage_fails_first) {
            // Waiting for this failure also ends the failed load, so storage can be switched back
            // and the record cleared before the retry.
            EXPECT_EQ(test_support::failure_text<std::runtime_error>(reader->lone_value(2)), "storage is down");
            storage_->fail_reads = false;
            storage_->forget();
        }
        // Both cases meet here with the same two reads. When storage answers, the header read was
        // started by the announcement; after a failure, this call has to start it.
        const nd::array first = await(reader->lone_value(2));
        EXPECT_EQ(bytes_of(first), bytes_of(rows[2]));
        EXPECT_EQ(storage_->ranges(), (range_list{{0, data}, {starts[2], starts[3]}}));
        // Row 1 is left out because it is empty and would make no read; it is checked by itself
        // below.
        for (const std::uint64_t r : {0, 3, 4}) {
            storage_->forget();
            const nd::array got = await(reader->lone_value(static_cast<std::int32_t>(r)));
            EXPECT_EQ(got.shape(), rows[r].shape()) << r;
            EXPECT_EQ(bytes_of(got), bytes_of(rows[r])) << r;
            EXPECT_EQ(storage_->ranges(), (range_list{{starts[r], starts[r + 1]}})) << r;
        }
        // An empty row reads nothing at all.
        storage_->forget();
        EXPECT_EQ(await(reader->lone_value(1)).size(), 0u);
        EXPECT_TRUE(storage_->ranges().empty());
    }
}

TEST_F(v2_readers, lone_rows_of_a_damaged_header_or_outside_it_fail_as_value_does)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({2, 3, 1});
    auto [encoded, info] = impl::encode_chunk_datafile_v2(rows, false);
    const auto header_size = static_cast<std::size_t>(info.header_size);
    // The fixed prefix: version, nested flag, dtype and, from version 3 on,
    // the null flag; the shape count follows.
    std::uint32_t version = 0;
    // Copied out with memcpy, since a byte buffer gives no promise about the alignment of a
    // four-byte number.
    std::memcpy(&version, encoded.data(), 4);
    // Four bytes of version plus one for the flag and one for the dtype make 6; the null flag
    // makes 7. The damages below use this to find the first shape count.
    const std::size_t prefix = version > 2 ? 7 : 6;
    // Each damage stores the datafile's bytes changed by `damage`, under a
    // record that may give another header size; `row` is the row asked for.
    struct damage_case {
        const char* name;
        std::function<void(icm::vector<std::uint8_t>&)> damage;
        std::int64_t recorded_header;
        std::int32_t row;
    };
    // The position can be odd, as with a prefix of 7, so the eight bytes are written with memcpy
    // and not through a pointer to a 64-bit number.
    const auto put_u64 = [](icm::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
        std::memcpy(bytes.data() + at, &v, 8);
    };
    // The header ends in the row offsets, eight bytes each. The row ends here are 8, 20 and 24;
    // one damage moves the last to 2 to the power of 40, another turns 20 into 4, below the 8
    // before it. Both ask for row 0, whose own offsets are intact, so the header has to be checked
    // as a whole and not just for the row wanted.
    const std::vector<damage_case> cases = {
        {"header size inside the row tables", [](auto&) {}, 9, 0},
        {"header size one byte short", [](auto&) {}, info.header_size - 1, 1},
        {"header size past the datafile", [](auto&) {}, info.header_size + 4096, 0},
        {"object cut inside the header", [&](auto& b) { b.resize(header_size / 2); }, info.header_size, 0},
        {"last offset past the row data", [&](auto& b) { put_u64(b, header_size - 8, std::uint64_t{1} << 40); },
         info.header_size, 0},
        {"offsets out of order", [&](auto& b) { put_u64(b, header_size - 16, 4); }, info.header_size, 0},
        {"shape count past the header", [&](auto& b) { put_u64(b, prefix, 1000); }, info.header_size, 0},
        {"a shape's extents past the header", [&](auto& b) { put_u64(b, prefix + 8, 1000); }, info.header_size, 1},
        {"row past the rows", [](auto&) {}, info.header_size, 3},
        {"negative row", [](auto&) {}, info.header_size, -1},
    };
    // Gives each case a path of its own, so no case reads an object left by another.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icm::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
        c.damage(bytes);
        const std::string path = "damaged" + std::to_string(n++);
        storage::resource_meta meta = await(writer_->put(path, base::read_buffer::adopt(std::move(bytes))));
        // The record keeps the undamaged size even when the damage has shortened the object, as it
        // would if bytes were lost after the write.
        meta.size = encoded.size();
        nd::header_info recorded(info.shape, c.recorded_header, false, false);
        const datafile file(std::move(meta), std::move(recorded), chunk_datafile_format_v2{type}, 3);
        std::string lone_error;
        // Each call gets a new reader, so neither can profit from a header the other has loaded,
        // and both errors arise from the same starting point.
        try {
            (void)await(open_dynamic(file, type)->lone_value(c.row));
            ADD_FAILURE() << "a damaged read returned a value";
        } catch (const base::exception& e) {
            lone_error = e.what();
        }
        std::string value_error;
        try {
            (void)await(open_dynamic(file, type)->value(c.row));
            ADD_FAILURE() << "a damaged read returned a value";
        } catch (const base::exception& e) {
            value_error = e.what();
        }
        // Checked separately, because two missing errors would also compare as equal.
        EXPECT_FALSE(lone_error.empty());
        EXPECT_EQ(lone_error, value_error);
    }
    // The intact bytes give every row.
    storage::resource_meta meta = await(writer_->put("intact", base::read_buffer::copy_of(encoded)));
    // `info` is given away only now, since the cases above still took their shape from it.
    const datafile intact(std::move(meta), std::move(info), chunk_datafile_format_v2{type}, 3);
    const auto reader = open_dynamic(intact, type);
    for (std::int32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(bytes_of(await(reader->lone_value(r))), bytes_of(rows[static_cast<std::size_t>(r)]));
    }
}

TEST_F(v2_readers, dynamic_ranges_and_all_rows_use_the_whole_datafile)
{
    const nd::type type(nd::dtype::str, icm::shape());
    const nd::array rows = strings({"alpha", "", "gamma ray", "d"});
    const datafile file = write(rows, type);
    const auto reader = open_dynamic(file, type);

    const nd::array middle = await(reader->range_values(1, 3));
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_EQ(text_of(middle[0]), "");
    EXPECT_EQ(text_of(middle[1]), "gamma ray");
    const nd::array all = await(reader->all_values());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(text_of(all[3]), "d");
    // A single row does not draw on the whole load already held: it reads the header and then its
    // own bytes, which gives the second and third read.
    EXPECT_EQ(text_of(await(reader->value(0))), "alpha");
    // One whole read, then the header and the single row.
    const auto reads = storage_->ranges();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], (storage::whole_object));
}

TEST_F(v2_readers, text_ranges_go_to_an_accepting_allocator_in_one_read)
{
    const nd::type type(nd::dtype::str, icm::shape());
    const nd::array rows = strings({"alpha", "", "gamma ray", "d"});
    const datafile file = write(rows, type);
    const auto reader = open_dynamic(file, type);
    auto allocator = std::make_shared<test_allocator>();
    reader->set_allocator(allocator);

    // The sizes of the texts have to be known before a block can be requested, so the header is
    // read first and the texts follow in one read.
    const nd::array texts = await(reader->range_values(0, 3));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(text_of(texts[0]), "alpha");
    EXPECT_EQ(text_of(texts[1]), "");
    EXPECT_EQ(text_of(texts[2]), "gamma ray");
    ASSERT_EQ(allocator->string_requests.size(), 1u);
    EXPECT_EQ(allocator->string_requests[0].rows, 3u);
    // 5 + 0 + 9 bytes; the empty text takes part as a row of size 0.
    EXPECT_EQ(allocator->string_requests[0].total, 14u);
    EXPECT_EQ(allocator->string_requests[0].sizes, (std::vector<std::uint32_t>{5, 0, 9}));
    const auto reads = storage_->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].range, (storage::byte_range{0, file->header_size}));
    EXPECT_TRUE(reads[1].into);
    // The 14 bytes of all three texts come in at once, straight into the block.
    EXPECT_EQ(reads[1].range.second - reads[1].range.first, 14);

    // Declined: the whole datafile answers.
    allocator->decline = true;
    // The request is made and refused, and the reader falls back to the whole datafile. Entry 1 of
    // this result is row 3.
    const nd::array tail = await(reader->range_values(2, 4));
    EXPECT_EQ(text_of(tail[1]), "d");
    EXPECT_EQ(storage_->reads().back().range, storage::whole_object);
    // Not accepted: no string block is asked for.
    allocator->accept = false;
    (void)await(reader->range_values(0, 1));
    // The accepted and the declined request make two; the last range was turned away before a
    // block was requested.
    EXPECT_EQ(allocator->string_requests.size(), 2u);
}

TEST_F(v2_readers, non_text_ranges_ignore_the_allocator)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({2, 3});
    const datafile file = write(rows, type);
    const auto reader = open_dynamic(file, type);
    auto allocator = std::make_shared<test_allocator>();
    reader->set_allocator(allocator);
    // Rows of unequal length fit neither a fixed block nor a block of texts, so the range is taken
    // from the whole datafile as if no allocator were set.
    EXPECT_EQ(bytes_of(await(reader->range_values(0, 2))[1]), bytes_of(rows[1]));
    EXPECT_TRUE(allocator->string_requests.empty());
    EXPECT_TRUE(allocator->fixed.empty());
    EXPECT_EQ(storage_->ranges(), (range_list{storage::whole_object}));
}

TEST_F(v2_readers, a_broken_header_still_leaves_all_rows_readable)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({2, 3, 1});
    datafile file = write(rows, type);
    // A record whose header size stops inside the row tables.
    nd::header_info info(file->shape, 9, false, false);
    const datafile wrong(storage::resource_meta{file->path, file->bytes, {}, file->checksum}, std::move(info),
                         chunk_datafile_format_v2{type}, 3);
    const auto reader = open_dynamic(wrong, type);
    EXPECT_THROW((void)await(reader->value(0)), format::truncated_buffer);
    // A failed header load is not kept: the next call reads the header again
    // and finds it as broken.
    EXPECT_THROW((void)await(reader->shape(1)), format::truncated_buffer);
    // Two calls, two reads of the same nine bytes: the failure of the first is not handed to the
    // second.
    EXPECT_EQ(storage_->ranges(), (range_list{{0, 9}, {0, 9}}));
    // Succeeds with the same wrong record, because the whole load finds the rows from the bytes
    // themselves and not from the recorded header size.
    EXPECT_EQ(bytes_of(await(reader->all_values())[1]), bytes_of(rows[1]));
}

// ---- struct layout ----

TEST_F(v2_readers, struct_values_come_from_one_whole_load_and_shapes_from_the_header)
{
    const nd::type type = struct_type();
    // The texts have one, two and three letters, so the rows are told apart by width as well as by
    // value.
    const nd::array rows = nd::impl::make_dynamic_array(
        {dict_scalar(R"({"a":1,"b":"x"})"), dict_scalar(R"({"a":2,"b":"yy"})"), dict_scalar(R"({"a":3,"b":"zzz"})")});
    const datafile file = write(rows, type);
    ASSERT_TRUE(file->has_schema);
    ASSERT_FALSE(file->is_static);
    const auto reader = open_struct(file, type);

    // Shapes are asked for before values, to show that the header is enough for them: three calls
    // share one read of it.
    const nd::array shape = await(reader->shape(1));
    EXPECT_EQ(shape.dtype(), nd::dtype::object);
    EXPECT_EQ(shape.shape(), icm::shape());
    EXPECT_EQ(await(reader->all_shapes()).size(), 3u);
    EXPECT_EQ(await(reader->range_shapes(1, 3)).size(), 2u);
    EXPECT_EQ(storage_->ranges(), (range_list{{0, file->header_size}}));

    const nd::dict first = nd::element_at(await(reader->value(0)), 0);
    EXPECT_EQ(first.at("a").value<std::int64_t>(0), 1);
    EXPECT_EQ(text_of(first.at("b")), "x");
    // For this layout `bytes` also gives a dictionary, the same kind of result as `value`.
    const nd::dict third = nd::element_at(await(reader->bytes(2)), 0);
    EXPECT_EQ(text_of(third.at("b")), "zzz");
    const nd::array tail = await(reader->range_values(1, 3));
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(text_of(nd::element_at(tail[0], 0).at("b")), "yy");
    EXPECT_EQ(await(reader->all_values()).size(), 3u);
    // The four value calls together added a single whole read; a row is picked out of that load
    // and not fetched by its range.
    EXPECT_EQ(storage_->ranges(), (range_list{{0, file->header_size}, storage::whole_object}));

    auto allocator = std::make_shared<test_allocator>();
    reader->set_allocator(allocator);
    // An allocator is accepted but not asked for memory, since rows of this layout are not plain
    // runs of bytes.
    EXPECT_EQ(await(reader->range_values(0, 2)).size(), 2u);
    EXPECT_TRUE(allocator->fixed.empty() && allocator->string_requests.empty());
}

// ---- shared behaviour ----

TEST_F(v2_readers, datafiles_inside_a_larger_object_read_only_their_range)
{
    const nd::type fixed(nd::dtype::int32, icm::shape{2});
    const nd::array fixed_rows = array_of<std::int32_t>(icm::shape{3, 2}, 7);
    const datafile packed_static = write_inside(fixed_rows, fixed, 100, 50);
    const auto s = open_static(packed_static, fixed);
    // Positions count from the start of the object, so the 100 filler bytes in front come first.
    const std::int64_t data = 100 + packed_static->header_size;
    EXPECT_EQ(bytes_of(await(s->value(1))), bytes_of(fixed_rows[1]));
    EXPECT_EQ(bytes_of(await(s->all_values())), bytes_of(fixed_rows));
    // Row 1 is 8 to 16 past the header. The load of all rows names the exact range of the
    // datafile, as a read of the whole object would bring in the filler too.
    EXPECT_EQ(storage_->ranges(),
              (range_list{{data + 8, data + 16}, {100, 100 + std::int64_t(packed_static->file_length)}}));

    storage_->forget();
    const nd::type ragged(nd::dtype::int32, 1);
    const nd::array ragged_rows = ragged_int32({1, 4, 2});
    // Replaces the packed object of the first half, which `s` has finished reading by now.
    const datafile packed_dynamic = write_inside(ragged_rows, ragged, 33, 7);
    const auto d = open_dynamic(packed_dynamic, ragged);
    EXPECT_EQ(bytes_of(await(d->value(1))), bytes_of(ragged_rows[1]));
    EXPECT_EQ(await(d->shape(2)).shape(), (icm::shape{2}));
    EXPECT_EQ(bytes_of(await(d->all_values())[2]), bytes_of(ragged_rows[2]));
    const auto reads = storage_->ranges();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], (storage::byte_range{33, 33 + packed_dynamic->header_size}));
    // Row 0 holds one value, 4 bytes, and row 1 holds four, 16 bytes, so row 1 covers 4 to 20 past
    // the header.
    EXPECT_EQ(reads[1],
              (storage::byte_range{33 + packed_dynamic->header_size + 4, 33 + packed_dynamic->header_size + 20}));
    EXPECT_EQ(reads[2], (storage::byte_range{33, 33 + std::int64_t(packed_dynamic->file_length)}));
}

TEST_F(v2_readers, truncated_datafiles_fail_with_an_error)
{
    const nd::type fixed(nd::dtype::int32, icm::shape{4});
    // Keeps no bytes at all: this datafile is written just to learn the header size, which the
    // encoder decides and the next cut needs.
    const datafile cut_static = write_truncated(array_of<std::int32_t>(icm::shape{3, 4}, 0), fixed, 0);
    ASSERT_TRUE(cut_static->is_static);
    // A row takes 16 bytes, so 20 bytes leave row 0 complete and row 1 with four of its 16.
    const std::size_t keep = static_cast<std::size_t>(cut_static->header_size) + 20;
    const datafile s_file = write_truncated(array_of<std::int32_t>(icm::shape{3, 4}, 0), fixed, keep);
    const auto s = open_static(s_file, fixed);
    EXPECT_NO_THROW((void)await(s->value(0)));
    EXPECT_THROW((void)await(s->value(1)), format::truncated_buffer);
    EXPECT_THROW((void)await(s->all_values()), format::truncated_buffer);

    const nd::type ragged(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({2, 5});
    const datafile whole = write(rows, ragged);
    // Row 0 takes 8 bytes and row 1 takes 20; keeping 12 leaves the first complete and the second
    // cut after one value.
    const datafile d_file = write_truncated(rows, ragged, static_cast<std::size_t>(whole->header_size) + 12);
    const auto d = open_dynamic(d_file, ragged);
    EXPECT_EQ(bytes_of(await(d->value(0))), bytes_of(rows[0]));
    EXPECT_THROW((void)await(d->value(1)), format::truncated_buffer);
    EXPECT_THROW((void)await(d->all_values()), format::truncated_buffer);

    // Cut inside the header: the header load fails.
    const datafile h_file = write_truncated(rows, ragged, 10);
    // The record still gives the full header size, while the object ends after ten bytes.
    const auto h = open_dynamic(h_file, ragged);
    EXPECT_THROW((void)await(h->shape(0)), format::truncated_buffer);
}

// A whole local datafile is read in place from the shared mapping of it;
// the reader follows the file once it is cut or written again in place:
// the short file's error, or the rows now written, never a fault.
TEST_F(v2_readers, whole_local_datafiles_read_in_place_follow_the_file_when_it_changes)
{
    const nd::type type(nd::dtype::float32, icm::shape{64});
    // 300 rows of 256 bytes make 76,800 bytes, many memory pages of the usual size, so a cut 100
    // bytes after the header takes whole pages away from the mapping.
    const std::int32_t count = 300;
    const nd::array first = array_of<float>(icm::shape{count, 64}, 0.0f);
    // The first array ends at 19,199 and this one starts at 50,000, so they have no value in
    // common and stale rows cannot pass for new ones.
    const nd::array second = array_of<float>(icm::shape{count, 64}, 50000.0f);
    const auto other = impl::encode_chunk_datafile_v2(second, false).first;
    const test_support::temp_dir dir;
    const auto local = std::make_shared<storage::filesystem_reader>(dir.root());
    std::size_t size = 0;
    std::int64_t header_size = 0;
    // Writes `first` under the given name and opens a static reader on the file. It also sets
    // `size` and `header_size`, which come out the same for each file because the content is the
    // same. Offset and length are both 0, which here stands for the whole file.
    const auto open_local = [&](const std::string& name) {
        auto [bytes, info] = impl::encode_chunk_datafile_v2(first, false);
        size = bytes.size();
        const auto path = dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const datafile file(storage::resource_meta{name, bytes.size(), {}, {}}, std::move(info),
                            chunk_datafile_format_v2{type}, count);
        // An ASSERT would need a function returning void, and this lambda returns a value.
        EXPECT_TRUE(file->is_static);
        header_size = file->header_size;
        return std::make_pair(
            path.string(), std::make_shared<chunk_datafile_reader_v2_static>(local, type, header_of(file),
                                                                             static_cast<std::uint32_t>(count), 0, 0));
    };

    // Threads reading ranges at once share one load, a view of the mapping.
    const auto [cut_path, cut] = open_local("cut");
    std::vector<std::thread> threads;
    // The threads count mismatches and the main thread checks the sum after the joins.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The start stays below 250, so a + 50 stays within the 300 rows. For t = 7 and i
                // = 19 it is 296 % 250 = 46, which gives rows 46 to 95.
                const auto a = (t * 7 + i * 13) % (count - 50);
                const nd::array got = await(cut->range_values(a, a + 50));
                if (bytes_of(got) !=
                    bytes_of(nd::range(first, static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a) + 50))) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Kept on purpose: this array still refers to the mapping and is read again after the file has
    // been cut.
    const nd::array whole = await(cut->all_values());
    // Equal sizes are needed for the rewrite in place further down, which must leave the file's
    // length as it was.
    ASSERT_EQ(other.size(), size);
    // Fetches the mapping for the same path and size from the shared cache. Data that lies within
    // its addresses is a view of the file; a copy would lie elsewhere.
    const auto map = storage::shared_open_files().open(cut_path)->mapping(size);
    ASSERT_NE(map, nullptr);
    const auto* data = nd::eval(whole).data().data();
    EXPECT_TRUE(data >= map->data() && data < map->data() + map->length());
    // Cut, and a read of the rows held faults on the pages cut: the file is
    // read again at once, and found short.
    ASSERT_EQ(::truncate(cut_path.c_str(), static_cast<off_t>(header_size + 100)), 0);
    (void)bytes_of(whole);
    // The rows were loaded before, so an answer from that load would succeed; the error shows that
    // it was dropped. The second range starts 2,560 bytes into the rows, far beyond the 100 that
    // are left.
    EXPECT_THROW((void)await(cut->range_values(0, count)), format::truncated_buffer);
    EXPECT_THROW((void)await(cut->range_values(10, 20)), format::truncated_buffer);

    // Cut with no read of it since: the file's status is asked again in the
    // next round of file checks (a dataset opened, a loop started), which
    // finds it short.
    const auto [quiet_path, quiet] = open_local("quiet");
    // Fills the reader's load first, so that there is something outdated to drop after the cut.
    EXPECT_EQ(bytes_of(await(quiet->range_values(0, count))), bytes_of(first));
    ASSERT_EQ(::truncate(quiet_path.c_str(), static_cast<off_t>(header_size + 100)), 0);
    // Starts the new round of checks. Nothing has touched the missing pages here, so the reader
    // has no other sign that the file is shorter.
    storage::renew_file_checks();
    EXPECT_THROW((void)await(quiet->range_values(0, count)), format::truncated_buffer);

    // Written again in place with other rows: the reads of the next round
    // give them.
    const auto [rewritten_path, rewritten] = open_local("rewritten");
    EXPECT_EQ(bytes_of(await(rewritten->range_values(0, count))), bytes_of(first));
    {
        // Opening for reading and writing keeps the existing content and length, where writing
        // alone would first empty the file. The enclosing block closes the stream, so the bytes
        // are written out before the new round starts.
        std::ofstream out(rewritten_path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
    }
    storage::renew_file_checks();
    EXPECT_EQ(bytes_of(await(rewritten->range_values(0, count))), bytes_of(second));
    EXPECT_EQ(bytes_of(await(rewritten->range_values(5, 9))), bytes_of(nd::range(second, 5, 9)));
}

TEST_F(v2_readers, a_failed_load_is_read_again_by_the_next_call)
{
    // A failed load is not kept: each call while the storage fails reads
    // again and fails, and once the storage is back the next call reads
    // the rows written.
    const nd::type type(nd::dtype::int32, icm::shape{2});
    const nd::array written = array_of<std::int32_t>(icm::shape{2, 2}, 0);
    const datafile file = write(written, type);
    const auto reader = open_static(file, type);
    storage_->fail_reads = true;
    // The message is compared as well, to show that the storage's own error arrives unchanged.
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(reader->all_values()), "storage is down");
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(reader->range_values(0, 1)), "storage is down");
    // One read for each failed call. The range asks for a single row, but it too goes through the
    // whole load.
    EXPECT_EQ(storage_->ranges(), (range_list{storage::whole_object, storage::whole_object}));
    storage_->fail_reads = false;
    const nd::array all = await(reader->all_values());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(bytes_of(all[0]), bytes_of(written[0]));
    EXPECT_EQ(bytes_of(all[1]), bytes_of(written[1]));
    EXPECT_EQ(bytes_of(await(reader->range_values(1, 2))[0]), bytes_of(written[1]));
    // Two failed loads and one that succeeded; the range after it came from the load now held.
    EXPECT_EQ(storage_->ranges().size(), 3u);
    // Direct row reads are not part of the load.
    EXPECT_EQ(bytes_of(await(reader->value(1))), bytes_of(written[1]));
}

TEST_F(v2_readers, two_whole_reads_return_one_array)
{
    const nd::type type(nd::dtype::int32, 1);
    const datafile file = write(ragged_int32({1, 2}), type);
    const auto reader = open_dynamic(file, type);
    // Both calls are made before either is awaited, so the second has to join the first load
    // whether that is still running or already done.
    auto first = reader->all_values();
    auto second = reader->all_values();
    const nd::array a = await(std::move(first));
    const nd::array b = await(std::move(second));
    // Equal holders mean that both callers have the same array, not two arrays with equal content.
    EXPECT_EQ(a.holder(), b.holder());
    EXPECT_EQ(storage_->ranges().size(), 1u);
}

TEST_F(v2_readers, concurrent_first_calls_start_one_load_each)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({2, 1, 3});
    const datafile file = write(rows, type);
    const auto reader = open_dynamic(file, type);
    // Sized in advance so that each thread assigns to its own slot; no lock is needed, and the
    // vector does not move while the threads run.
    std::vector<async::promise<nd::array>> results(16);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // Even threads ask for all rows and odd ones for a shape, which puts eight callers on each
        // of the two loads.
        threads.emplace_back([&, t] { results[t] = t % 2 == 0 ? reader->all_values() : reader->shape(2); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& r : results) {
        (void)await(std::move(r));
    }
    // One whole read and one header read.
    EXPECT_EQ(storage_->ranges().size(), 2u);
}

TEST_F(v2_readers, lone_rows_expected_ahead_from_several_threads_at_once_share_one_header_read)
{
    // Eight threads each say that lone rows will follow and read every row
    // alone, all at once, over a storage that fails the first rounds' reads:
    // each row read either fails with the storage's error or gives the row
    // written, and once the storage is back every row is read with at most
    // one more header read.
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({3, 1, 4, 1, 5, 9, 2, 6});
    const datafile file = write(rows, type);
    const std::int64_t data = file->header_size;
    for (const bool fails_first : {false, true}) {
        SCOPED_TRACE(fails_first ? "the storage fails at first" : "the storage answers");
        const auto reader = open_dynamic(file, type);
        storage_->forget();
        storage_->fail_reads = fails_first;
        constexpr int readers = 8;
        // Holds each thread until all eight have arrived, so that the announcements and first
        // reads come as close together as possible.
        std::latch start(readers);
        std::atomic<int> wrong{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                reader->expect_lone_values();
                for (std::uint64_t i = 0; i < rows.size(); ++i) {
                    // Each thread starts at a different row and wraps around: thread 3 reads 3 to
                    // 7, then 0 to 2. Different rows are thus asked for at the same moment.
                    const std::uint64_t r = (i + static_cast<std::uint64_t>(t)) % rows.size();
                    try {
                        if (bytes_of(await(reader->lone_value(static_cast<std::int32_t>(r)))) != bytes_of(rows[r])) {
                            ++wrong;
                        }
                    } catch (const std::runtime_error& e) {
                        // A failure counts as correct only if it is the storage's own; another
                        // message would mean that the shared load had been left in a bad state.
                        if (std::string(e.what()) != "storage is down") {
                            ++wrong;
                        }
                        ++failed;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        if (!fails_first) {
            EXPECT_EQ(failed.load(), 0);
            std::size_t header_reads = 0;
            for (const auto& range : storage_->ranges()) {
                // Row reads start at `data` or later, so this range can only be a read of the
                // header.
                header_reads += range == storage::byte_range{0, data} ? 1 : 0;
            }
            // Eight announcements and 64 row reads come down to one header read.
            EXPECT_EQ(header_reads, 1u);
            continue;
        }
        // Storage stays down until all threads have joined, so each of the 8 × 8 = 64 row reads
        // has to fail.
        EXPECT_EQ(failed.load(), readers * static_cast<int>(rows.size()));
        storage_->fail_reads = false;
        // Cleared so that the count below covers the recovery alone: the first row reads the
        // header again and the other seven use it.
        storage_->forget();
        for (std::uint64_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(bytes_of(await(reader->lone_value(static_cast<std::int32_t>(r)))), bytes_of(rows[r])) << r;
        }
        std::size_t header_reads = 0;
        for (const auto& range : storage_->ranges()) {
            header_reads += range == storage::byte_range{0, data} ? 1 : 0;
        }
        EXPECT_EQ(header_reads, 1u);
    }
}

TEST_F(v2_readers, item_operations_throw_at_the_call)
{
    const nd::type type(nd::dtype::int32, icm::shape{2});
    const datafile file = write(array_of<std::int32_t>(icm::shape{2, 2}, 0), type);
    // Held through the base type, as the item operations are called on the common reader
    // interface.
    const std::shared_ptr<datafile_reader> reader = open_static(file, type);
    // The result is not awaited, so the exception has to leave the call itself; one delivered
    // through a promise would go unnoticed here.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { (void)reader->sub_value(0, 0); }),
              "sub_value is not implemented");
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { (void)reader->sub_shape(0, 0); }),
              "sub_shape is not implemented");
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { (void)reader->sub_bytes(0, 0); }),
              "sub_bytes is not implemented");
}

TEST_F(v2_readers, a_pending_read_keeps_its_reader_alive)
{
    const nd::type type(nd::dtype::int32, 1);
    const nd::array rows = ragged_int32({3, 2});
    const datafile file = write(rows, type);
    auto reader = open_dynamic(file, type);
    // A weak reference shows whether the reader still exists without keeping it alive.
    std::weak_ptr<chunk_datafile_reader_v2_dynamic> watch = reader;
    auto pending = reader->value(1);
    // Drops the test's own reference, possibly before the row has arrived, so the read itself has
    // to keep the reader until the row is delivered.
    reader.reset();
    EXPECT_EQ(bytes_of(await(std::move(pending))), bytes_of(rows[1]));
    // The last reference goes with the continuation that delivered the row.
    test_support::eventually([&] { return watch.expired(); });
    // Shows the other half of the rule: once the row is delivered nothing may hold the reader any
    // longer, or each read would leak one.
    EXPECT_TRUE(watch.expired());
}

} // namespace
