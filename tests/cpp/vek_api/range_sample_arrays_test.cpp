/*
 * Writes small tensors chunk by chunk, requests ranges of their rows as arrays and compares the
 * elements with what was written. The fixture puts the tensors into an in-memory store and checks
 * the dataset out; a test then opens a tensor and waits for a range request. The holder class of
 * the result shows which kind of lazy array was made. Further tests cover row shapes, elements
 * that outlive their array, the count of registered requests and use from several threads. The
 * last test goes through dataset views opened by URL, where a range with a tiled row is decoded
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/eventually.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/tensor_reader.hpp"
#include "vek_api/open.hpp"
#include "vek_api/polygon_values.hpp"
#include "vek_api/range_sample_arrays.hpp"
#include "vek_api/url_dataset.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;
namespace impl = vek_api::impl;

// The shape is the number of values, so rows of one tensor may differ in length. The bytes are the
// values as they lie in memory, which lets a test compare them directly with what an element
// returns.
sample int32_row(std::vector<std::int32_t> values)
{
    bytes data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    return {{static_cast<std::uint32_t>(values.size())}, data};
}

// The shape is {1} whatever the length of the text: a row counts as one string, and its byte
// length shows in the data alone.
sample text_row(const std::string& text)
{
    return {{1}, text_bytes(text)};
}

// An empty stored sample: no bytes although its shape says it holds some.
sample none_row(std::vector<std::uint32_t> shape)
{
    return {std::move(shape), {}};
}

// A row of a shapes tensor: its values are the extents of a row in another tensor. T sets the
// stored width, so {2, 5} takes 16 bytes as int64 and 8 as uint32.
template <typename T>
sample extents_row(std::vector<T> extents)
{
    bytes data(extents.size() * sizeof(T));
    std::memcpy(data.data(), extents.data(), data.size());
    return {{static_cast<std::uint32_t>(extents.size())}, data};
}

// The rows of one tensor in chunks of the given sizes (ids 1, 2, …).
struct written_tensor {
    std::string key;
    std::string meta; // the members of "tensor_meta.json" after "length"
    std::vector<std::vector<sample>> chunks;

    // Joins the chunks in order, so an index into the result is the row's index in the tensor.
    // Tests use it to look up what a range element must equal.
    std::vector<sample> rows() const
    {
        std::vector<sample> out;
        for (const auto& c : chunks) {
            out.insert(out.end(), c.begin(), c.end());
        }
        return out;
    }
};

// Stores the chunks, the metadata and the chunk index that ties rows to chunks. The length is
// summed from the chunks, so it can't disagree with them.
void put_tensor(const memory_dataset& d, const written_tensor& t)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    std::uint64_t last = 0;
    for (std::size_t c = 0; c < t.chunks.size(); ++c) {
        last += t.chunks[c].size();
        // An entry is a chunk id and the index of the last row in that chunk, inclusive. The
        // chunks of 3, 3 and 1 rows in "nums" give (1, 2), (2, 5) and (3, 6). The first chunk must
        // hold a row, or last - 1 would wrap around.
        entries.emplace_back(c + 1, last - 1);
        d.put(t.key + "/chunks/" + std::to_string(c + 1), former_writer::plain_chunk(t.chunks[c]));
    }
    d.put(t.key + "/tensor_meta.json", R"({"length": )" + std::to_string(last) + ", " + t.meta + "}");
    d.put(t.key + "/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, entries));
}

// Seven int32 rows of one or two values in chunks of 3, 3 and 1; row 4 is
// an empty stored sample.
const written_tensor nums{"nums",
                          R"("htype": "generic", "dtype": "int32", "min_shape": [1], "max_shape": [2])",
                          {{int32_row({10}), int32_row({11, -11}), int32_row({12})},
                           {int32_row({13, 31}), none_row({2}), int32_row({15})},
                           {int32_row({16, 61})}}};

// Row 2 is the empty one and ends the first chunk, so ranges starting at row 1 meet a null and a
// chunk border one after the other.
const written_tensor texts{"texts",
                           R"("htype": "text", "dtype": "str", "min_shape": [1], "max_shape": [1])",
                           {{text_row("alpha"), text_row("b"), none_row({1})}, {text_row("ü-text"), text_row("last")}}};

// The last row begins like an object but doesn't parse. The first four rows are valid JSON: two
// objects, a list and a bare number.
const written_tensor docs{"docs",
                          R"("htype": "json", "dtype": "Any", "min_shape": [1], "max_shape": [1])",
                          {{text_row(R"({"k": 1, "name": "one"})"), text_row("[1, 2, 3]")},
                           {text_row("7"), text_row(R"({"k": 4})"), text_row("{not json")}}};

// Row 2 is text that isn't JSON, placed between readable rows so that a test can check that the
// row after it still reads.
const written_tensor tags{
    "tags",
    R"("htype": "tag", "dtype": "str", "min_shape": [1], "max_shape": [1])",
    {{text_row(R"(["a", "bc"])"), text_row("[5, 6]")}, {text_row("not json ["), text_row(R"(["z"])")}}};

// The third argument is the first coordinate of a row. With starts of 0, 100 and 200 a value names
// both its row and its position: 105 is the sixth number of row 1. Row 2 has no polygons and no
// bytes.
const written_tensor polys{"polys",
                           R"("htype": "polygon", "dtype": "float32", "min_shape": [1, 3, 2], "max_shape": [2, 4, 2])",
                           {{polygon_row({3, 4}, 2, 0.0f), polygon_row({3}, 2, 100.0f)},
                            {sample{{0, 0, 2}, {}}, polygon_row({4}, 2, 200.0f)}}};

// A column whose hidden shapes tensors store 64-bit and 32-bit extents.
const written_tensor wide_shapes{
    "_nums_shape",
    R"("htype": "generic", "dtype": "int64", "min_shape": [1], "max_shape": [3])",
    {{extents_row<std::int64_t>({1}), extents_row<std::int64_t>({2}), extents_row<std::int64_t>({2, 5})},
     {extents_row<std::int64_t>({7, 8, 9}), sample{{0}, {}}, extents_row<std::int64_t>({1}),
      extents_row<std::int64_t>({2})}}};
// Row 2 is {4, 4} in eight bytes, which could also be a single 64-bit extent. The byte length
// alone therefore doesn't settle how wide the stored extents are.
const written_tensor narrow_shapes{
    "_texts_shape",
    R"("htype": "generic", "dtype": "uint32", "min_shape": [1], "max_shape": [5])",
    {{extents_row<std::uint32_t>({1, 2, 3, 4, 5}), extents_row<std::uint32_t>({3}), extents_row<std::uint32_t>({4, 4})},
     {extents_row<std::uint32_t>({1}), extents_row<std::uint32_t>({2, 3, 4, 5})}}};

// The store is filled before the dataset is made from its reader, because the metadata has to be
// there when the checkout looks for it. A test that changes a chunk afterwards does so before its
// first read of that chunk.
struct fixture {
    memory_dataset store{"lazy-ranges"};
    std::shared_ptr<vek::dataset> dataset;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;

    fixture()
    {
        store.put("dataset_meta.json",
                  R"({"tensors": ["nums", "texts", "docs", "tags", "polys", "_nums_shape", "_texts_shape"],)"
                  R"( "hidden_tensors": ["_nums_shape", "_texts_shape"]})");
        // The two shapes tensors are written like ordinary ones; being named in "hidden_tensors"
        // as well is what sets them apart.
        for (const auto* t : {&nums, &texts, &docs, &tags, &polys, &wide_shapes, &narrow_shapes}) {
            put_tensor(store, *t);
        }
        dataset = vek::dataset::make(store.reader());
        checkpoint = checkout(dataset);
    }

    // A failed open is recorded as a test failure here but doesn't stop the test, and the reader
    // is returned all the same.
    std::shared_ptr<const vek::tensor_reader> tensor(const std::string& key) const
    {
        auto [t, e] = open_tensor(checkpoint, key);
        EXPECT_FALSE(e);
        return t;
    }
};

// Rows first up to but not including end. The call blocks until the request settles, and a failed
// load surfaces as an exception from here, which the failure test relies on.
nd::array range_of(const std::shared_ptr<const vek::tensor_reader>& t, std::int64_t first, std::int64_t end)
{
    return wait_for(impl::request_range_array(t, first, end));
}

// Asks for the exact kind of holder behind the array. Values alone can't show this, since a
// decoded array may hold the same numbers as a lazy one.
template <typename Class>
bool holds(const nd::array& a)
{
    return dynamic_cast<const nd::array::concrete_holder_<Class>*>(a.holder()) != nullptr;
}

// The two overloads bring array shapes and written shapes, which have different element types, to
// one type that compares and prints well.
std::vector<std::int64_t> extents(const icm::shape& s)
{
    return {s.begin(), s.end()};
}

std::vector<std::int64_t> extents(const std::vector<std::uint32_t>& s)
{
    return {s.begin(), s.end()};
}

// The string owns its characters, so the result stays valid when the array passed in was a
// temporary element.
std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {bytes.begin(), bytes.end()};
}

// Compares element `got` with the written int32 row.
void expect_int32_row(const nd::array& got, const sample& written)
{
    // An empty stored row reads as a null of shape {0}, not with the shape it was written with:
    // row 4 of "nums" says {2} in its header. The dtype is kept even though there is no value.
    if (written.data.empty()) {
        EXPECT_TRUE(got.is_null_value());
        EXPECT_EQ(extents(got.shape()), (std::vector<std::int64_t>{0}));
        EXPECT_EQ(got.dtype(), nd::dtype::int32);
        return;
    }
    ASSERT_EQ(extents(got.shape()), extents(written.shape));
    const auto bytes = got.data();
    EXPECT_EQ(former_writer::bytes(bytes.begin(), bytes.end()), written.data);
}

TEST(range_sample_arrays, plain_rows_across_chunk_borders_read_back_as_written)
{
    fixture f;
    const auto t = f.tensor("nums");
    const auto written = nums.rows();
    // The chunk borders of "nums" lie before rows 3 and 6. So {2, 4} takes the last row of one
    // chunk and the first of the next, while {3, 6} is exactly the middle chunk.
    struct range_case {
        std::int64_t first;
        std::int64_t end;
    };
    // Within one chunk, across two borders, past a chunk's end, the last row.
    for (const auto& c : std::vector<range_case>{{0, 3}, {1, 7}, {2, 4}, {3, 6}, {6, 7}, {0, 7}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.end));
        const auto a = range_of(t, c.first, c.end);
        ASSERT_TRUE(holds<impl::vek_sample_array>(a));
        EXPECT_EQ(a.dtype(), nd::dtype::int32);
        EXPECT_EQ(a.ndim(), 1);
        // The array has one dimension, its rows. Their lengths differ, which is why it reports
        // itself as dynamic and gives just the number of rows as its shape.
        EXPECT_TRUE(a.is_dynamic());
        EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
        ASSERT_EQ(extents(a.shape()), (std::vector<std::int64_t>{c.end - c.first}));
        for (std::int64_t i = 0; i < c.end - c.first; ++i) {
            SCOPED_TRACE(i);
            // Elements are numbered from the start of the range: element 0 of {2, 4} is row 2 of
            // the tensor.
            expect_int32_row(a[static_cast<std::uint64_t>(i)], written[static_cast<std::size_t>(c.first + i)]);
        }
        // Iteration walks the same rows, in both directions.
        std::int64_t i = 0;
        for (auto it = a.begin(), end = a.end(); !(it == end); ++it, ++i) {
            expect_int32_row(*it, written[static_cast<std::size_t>(c.first + i)]);
        }
        EXPECT_EQ(i, c.end - c.first);
        // The end stands on no row, so the iterator steps back before each read. After as many
        // steps as there are rows it must be at the beginning again.
        auto back = a.end();
        for (i = c.end - c.first - 1; i >= 0; --i) {
            --back;
            expect_int32_row(*back, written[static_cast<std::size_t>(c.first + i)]);
        }
        EXPECT_TRUE(back == a.begin());
        EXPECT_EQ(a.end() - a.begin(), c.end - c.first);
    }
}

TEST(range_sample_arrays, raw_reads_give_the_first_value_of_each_row)
{
    fixture f;
    const auto a = range_of(f.tensor("nums"), 1, 4);
    // The index counts rows, not values. Counted by values, index 1 would be the -11 that follows
    // 11 in the same row, and index 2 would be 12.
    EXPECT_EQ(a.raw_u32(0), 11u);
    EXPECT_EQ(a.raw_u32(1), 12u);
    EXPECT_EQ(a.raw_u32(2), 13u);
}

TEST(range_sample_arrays, an_empty_range_and_the_tensors_end)
{
    fixture f;
    const auto t = f.tensor("nums");
    // Row 3 exists and starts a chunk, yet a range that begins and ends there holds nothing. It
    // must still give an array with equal ends, not an error.
    const auto empty = range_of(t, 3, 3);
    EXPECT_EQ(extents(empty.shape()), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_EQ(empty.end() - empty.begin(), 0);
    // A range ending at the last row: its end stands at the length, on no chunk.
    const auto tail = range_of(t, 5, 7);
    auto it = tail.begin();
    // Two steps from row 5 reach position 7, one past the last row and past the last chunk. The
    // iterator has to stand there without looking for a chunk.
    it += 2;
    EXPECT_TRUE(it == tail.end());
    // Indices outside the range are refused, not read from other chunks.
    EXPECT_THROW((void)tail[2], std::out_of_range);
    EXPECT_THROW((void)empty[0], std::out_of_range);
}

TEST(range_sample_arrays, iterators_of_two_arrays_at_one_row_are_equal)
{
    fixture f;
    const auto t = f.tensor("nums");
    const auto a = range_of(t, 0, 7);
    const auto b = range_of(t, 2, 5);
    // Positions compare by row of the tensor, not by distance from the array's own beginning. Two
    // steps into a and the start of b are both row 2.
    auto from_a = a.begin();
    from_a += 2;
    EXPECT_TRUE(from_a == b.begin());
    EXPECT_EQ(from_a - b.begin(), 0);
    // Now at row 5, which is the end of b but an ordinary row of a. Going back four gives row 1,
    // which lies before b starts.
    from_a += 3;
    EXPECT_TRUE(from_a == b.end());
    from_a -= 4;
    expect_int32_row(*from_a, nums.rows()[1]);
}

TEST(range_sample_arrays, unsupported_operations_fail_with_their_texts)
{
    fixture f;
    const auto a = range_of(f.tensor("nums"), 0, 3);
    // The calls go straight to the holder. The reference is valid as long as a lives, so a must
    // stay in scope until the last case has run.
    const auto& h = *a.holder();
    std::vector<std::uint8_t> out(16);
    icm::bit_vector_view bits;
    struct refusal {
        std::function<void()> call;
        const char* text;
    };
    // Both index types of stride() are listed because they are separate overloads, though they
    // answer with the same text.
    const std::vector<refusal> cases = {
        {[&] { (void)h.data(); }, "data() method is not implemented for this array."},
        {[&] { (void)h.dict_at(0); }, "Can't convert array value to dict."},
        {[&] { (void)h.range(0, 1); }, "range() method is not implemented for this array."},
        {[&] { (void)h.eval(); }, "eval() method is not implemented for this array."},
        {[&] { h.copy_data(out); }, "copy_data(std::span<uint8_t>) method is not implemented for this array."},
        {[&] { (void)h.stride(icm::index_mapping_t<long>::trivial(1)); },
         "stride(icm::index_mapping_t<V>&&) method is not implemented for this array."},
        {[&] { (void)h.stride(icm::index_mapping_t<int>::trivial(1)); },
         "stride(icm::index_mapping_t<V>&&) method is not implemented for this array."},
        {[&] { h.nonzero(bits); }, "nonzero(icm::bit_vector_view) method is not implemented for this array."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            // Reached when the call returns normally. An exception of another type isn't caught
            // here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const nd::invalid_operation& e) {
            EXPECT_EQ(e.message(), std::string("Invalid Operation: ") + c.text);
        }
    }
}

TEST(range_sample_arrays, text_rows_are_strings_and_an_empty_row_is_null)
{
    fixture f;
    // The range starts at row 1, so a[1] is the empty row 2 and a[2] is the first row of the
    // second chunk.
    const auto a = range_of(f.tensor("texts"), 1, 5);
    ASSERT_TRUE(holds<impl::vek_text_sample_array>(a));
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    // Each row is one string, as text values are everywhere, so that a
    // comparison sees the text and not its bytes.
    EXPECT_EQ(text_of(a[0]), "b");
    EXPECT_EQ(a[0].ndim(), 0);
    EXPECT_TRUE(a[1].is_null_value());
    EXPECT_EQ(a[1].dtype(), nd::dtype::str);
    EXPECT_EQ(extents(a[1].shape()), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(text_of(a[2]), "ü-text");
    EXPECT_EQ(a[2].ndim(), 0);
    EXPECT_EQ(text_of(a[3]), "last");
}

TEST(range_sample_arrays, json_rows_are_dictionaries_or_converted_values)
{
    fixture f;
    const auto a = range_of(f.tensor("docs"), 0, 4);
    ASSERT_TRUE(holds<impl::vek_json_sample_array>(a));
    // An object is a single value of the element, so it is taken out at index 0 and its members
    // are then looked up by key.
    const auto first = a[0].value<nd::dict>(0);
    EXPECT_EQ(first.at("k").value<std::int64_t>(0), 1);
    EXPECT_EQ(text_of(first.at("name")), "one");
    // A JSON list becomes an array with one entry per item, whereas the bare number in row 2 is
    // read as a single value.
    const auto list = a[1];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].value<std::int64_t>(0), 3);
    EXPECT_EQ(a[2].value<std::int64_t>(0), 7);
    EXPECT_EQ(a[3].value<nd::dict>(0).at("k").value<std::int64_t>(0), 4);
    // An object's text is parsed only when the dictionary is read.
    const auto unparsed = range_of(f.tensor("docs"), 4, 5)[0];
    EXPECT_EQ(unparsed.dtype(), nd::dtype::object);
    EXPECT_ANY_THROW((void)unparsed.value<nd::dict>(0).keys());
}

TEST(range_sample_arrays, list_rows_are_their_json_and_other_text_is_one_empty_string)
{
    fixture f;
    const auto a = range_of(f.tensor("tags"), 0, 4);
    ASSERT_TRUE(holds<impl::vek_list_sample_array>(a));
    // The dtype belongs to the array as a whole. Single rows may hold other types: row 1 is a list
    // of integers and is read as such.
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    ASSERT_EQ(a[0].size(), 2u);
    EXPECT_EQ(text_of(a[0][0]), "a");
    EXPECT_EQ(text_of(a[0][1]), "bc");
    ASSERT_EQ(a[1].size(), 2u);
    EXPECT_EQ(a[1][1].value<std::int64_t>(0), 6);
    // Text that doesn't parse gives a list of size one, not a null and not an exception, so the
    // caller sees no error for this row.
    const auto unparsed = a[2];
    ASSERT_EQ(unparsed.size(), 1u);
    EXPECT_EQ(unparsed[0].dtype(), nd::dtype::str);
    EXPECT_EQ(text_of(unparsed[0]), "");
    EXPECT_EQ(text_of(a[3][0]), "z");
}

TEST(range_sample_arrays, polygon_rows_view_their_points)
{
    fixture f;
    const auto a = range_of(f.tensor("polys"), 0, 4);
    ASSERT_TRUE(holds<impl::vek_polygon_sample_array>(a));
    EXPECT_EQ(a.dtype(), nd::dtype::float32);
    EXPECT_EQ(a.ndim(), 3);
    const auto two = a[0];
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(extents(two[0].shape()), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(extents(two[1].shape()), (std::vector<std::int64_t>{4, 2}));
    // Polygon 0 takes three points of two coordinates, the values 0 to 5, so polygon 1 begins with
    // 6 and ends with 13.
    EXPECT_FLOAT_EQ(two[1].value<float>(0), 6.0f);
    EXPECT_FLOAT_EQ(two[1].value<float>(7), 13.0f);
    EXPECT_FLOAT_EQ(a[1][0].value<float>(5), 105.0f);
    // The row without polygons keeps three dimensions, with a last extent of 2, so code that reads
    // the coordinate count needs no special case.
    EXPECT_EQ(extents(a[2].shape()), (std::vector<std::int64_t>{0, 0, 2}));
    EXPECT_FLOAT_EQ(a[3][0].value<float>(7), 207.0f);
}

// Each row is a polygon element of its own: three dimensions, a dynamic
// shape unless it holds no polygon, read by index, and a copy stays
// readable once the array and the element it came from are gone.
TEST(range_sample_arrays, polygon_elements_are_read_by_index_and_outlive_their_array)
{
    fixture f;
    // Declared outside the block so that it survives the range array and the element it is copied
    // from. The fixture stays alive here; another test drops the dataset too.
    nd::array copy;
    {
        const auto a = range_of(f.tensor("polys"), 0, 4);
        struct element_case {
            std::uint64_t row;
            bool dynamic;
        };
        for (const auto& c : {element_case{0, true}, element_case{2, false}, element_case{3, true}}) {
            SCOPED_TRACE(c.row);
            const auto e = a[c.row];
            ASSERT_TRUE(holds<impl::polygon_sample>(e));
            EXPECT_EQ(e.mode(), nd::array::storage_mode::shared_holder);
            EXPECT_EQ(e.ndim(), 3);
            EXPECT_EQ(e.dtype(), nd::dtype::float32);
            EXPECT_EQ(e.is_dynamic(), c.dynamic);
            // A polygon row is neither iterated nor read as one block of bytes. Callers go through
            // the index to a single polygon, whose points do form a plain array.
            EXPECT_THROW((void)e.holder()->begin(), nd::invalid_operation);
            EXPECT_THROW((void)e.holder()->data(), nd::invalid_operation);
        }
        // Raw reads count the row's widest polygon (4 points) for each one:
        // position 8 is polygon 1's first coordinate, the 7th value stored.
        const auto two = a[0];
        // Each polygon is given 4 x 2 = 8 positions. Position 8 is the first of polygon 1, and the
        // result is the bit pattern of the float, hence the cast.
        EXPECT_EQ(two.holder()->raw_u32(8), std::bit_cast<std::uint32_t>(6.0f));
        // Position 6 falls to polygon 0, which has just 3 x 2 = 6 values. It is refused instead of
        // running on into polygon 1.
        EXPECT_THROW((void)two.holder()->raw_u32(6), nd::index_out_of_bounds);
        EXPECT_THROW((void)two[2], nd::index_out_of_bounds);
        copy = a[0];
    }
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(extents(copy[1].shape()), (std::vector<std::int64_t>{4, 2}));
    EXPECT_FLOAT_EQ(copy[1].value<float>(7), 13.0f);
}

// In a shapes array the extents of a row are the shape of its element, not the values in it, so
// this reads shape() and never the data.
std::vector<std::vector<std::int64_t>> shapes_of(const nd::array& a)
{
    std::vector<std::vector<std::int64_t>> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        const auto e = a[i];
        out.push_back(extents(e.shape()));
    }
    return out;
}

TEST(range_sample_arrays, shapes_come_from_the_chunk_headers_or_the_hidden_shapes_tensor)
{
    fixture f;
    const auto column = f.tensor("nums");
    // Without a shapes tensor the extents come from the chunk headers. Row 4 then shows the {2} it
    // was stored with, although reading the row itself gives a null of shape {0}.
    const auto own = wait_for(impl::request_range_shapes_array(column, nullptr, 1, 6));
    ASSERT_TRUE(holds<impl::vek_sample_shapes_array>(own));
    EXPECT_EQ(own.dtype(), nd::dtype::int32);
    EXPECT_EQ(shapes_of(own), (std::vector<std::vector<std::int64_t>>{{2}, {1}, {2}, {2}, {1}}));
    // 64-bit extents in an int64 shapes tensor; an empty stored value is {0}.
    const auto wide = wait_for(impl::request_range_shapes_array(column, f.tensor("_nums_shape"), 2, 7));
    // These extents deliberately differ from the real ones of "nums", where row 2 is {1}. Getting
    // {2, 5} shows that the shapes tensor was used and not the headers.
    EXPECT_EQ(shapes_of(wide), (std::vector<std::vector<std::int64_t>>{{2, 5}, {7, 8, 9}, {0}, {1}, {2}}));
    // The result has dtype int32 whatever the width of the shapes tensor, which is int64 here.
    EXPECT_EQ(wide[0].dtype(), nd::dtype::int32);
    // Twenty bytes of 32-bit extents are five of them.
    const auto narrow = wait_for(impl::request_range_shapes_array(f.tensor("texts"), f.tensor("_texts_shape"), 0, 5));
    EXPECT_EQ(shapes_of(narrow),
              (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4, 5}, {3}, {4, 4}, {1}, {2, 3, 4, 5}}));
}

TEST(range_sample_arrays, an_element_outlives_its_array_and_dataset)
{
    // Both elements are assigned inside the block and read after it, when the range arrays, the
    // readers and the whole fixture are gone. They must therefore keep the bytes they need alive
    // themselves.
    nd::array kept_row;
    nd::array kept_text;
    {
        fixture f;
        const auto a = range_of(f.tensor("nums"), 0, 4);
        kept_row = a[3];
        kept_text = range_of(f.tensor("texts"), 3, 5)[0];
    }
    expect_int32_row(kept_row, nums.rows()[3]);
    EXPECT_EQ(text_of(kept_text), "ü-text");
}

using test_support::eventually;

TEST(range_sample_arrays, the_last_copy_revokes_the_range_request_once)
{
    fixture f;
    const auto t = f.tensor("nums");
    const auto before = t->registered_requests();
    // Held by pointer so that each copy can be dropped at a chosen moment. Copying adds no
    // request: three arrays exist below, but the count rises by two.
    auto a = std::make_unique<nd::array>(range_of(t, 1, 6));
    auto copy = std::make_unique<nd::array>(*a);
    const auto other = range_of(t, 1, 6);
    EXPECT_EQ(t->registered_requests(), before + 2);
    a.reset();
    EXPECT_TRUE(eventually([&] { return t->registered_requests() == before + 2; }));
    // This was the last holder of the first request. The count is polled because the revocation
    // need not have happened by the time reset() returns.
    copy.reset();
    // Only this array's request goes; the other array of the same rows keeps its own.
    EXPECT_TRUE(eventually([&] { return t->registered_requests() == before + 1; }));
    expect_int32_row(other[0], nums.rows()[1]);
}

TEST(range_sample_arrays, a_failed_load_fails_the_request_and_leaves_nothing_registered)
{
    fixture f;
    // A chunk of "texts" that cannot be read, and rows beyond the length.
    f.store.put("texts/chunks/2", bytes{1, 2, 3});
    const auto t = f.tensor("texts");
    const auto before = t->registered_requests();
    struct failure_case {
        std::int64_t first;
        std::int64_t end;
        const char* name;
    };
    // Range {1, 5} needs both chunks, so one loads and the other fails. The request must fail as a
    // whole and still give back what it registered, as must {0, 9} on a tensor of five rows.
    for (const auto& c : std::vector<failure_case>{{0, 9, "past the length"}, {1, 5, "a chunk that does not decode"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(range_of(t, c.first, c.end), vek::exception);
        EXPECT_TRUE(eventually([&] { return t->registered_requests() == before; }));
    }
    // The readable chunk still reads.
    EXPECT_EQ(text_of(range_of(t, 0, 2)[0]), "alpha");
}

TEST(range_sample_arrays, several_threads_read_one_array)
{
    fixture f;
    const auto a = range_of(f.tensor("nums"), 0, 7);
    const auto written = nums.rows();
    // The threads just count mismatches, and the count is checked once after they have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 6; ++k) {
        readers.emplace_back([&, k] {
            for (int round = 0; round < 200; ++round) {
                const auto copy = a; // copies share the range holder
                for (std::uint64_t i = 0; i < copy.size(); ++i) {
                    // Each thread starts at another row, so different chunks are read at the same
                    // moment. The range starts at row 0, so the same index fits the written rows.
                    const auto row = copy[(i + static_cast<std::uint64_t>(k)) % copy.size()];
                    const auto& w = written[(i + static_cast<std::size_t>(k)) % copy.size()];
                    const auto bytes = row.data();
                    // The null row needs no exception here: it has no bytes, and neither has the
                    // sample written for it.
                    if (former_writer::bytes(bytes.begin(), bytes.end()) != w.data) {
                        ++wrong;
                    }
                }
                std::int64_t n = 0;
                for (auto it = copy.begin(), end = copy.end(); !(it == end); ++it) {
                    ++n;
                }
                // Walking with iterators is checked beside indexing, since both go through the
                // shared holder at once.
                if (n != 7) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(range_sample_arrays, ranges_requested_read_and_dropped_from_several_threads)
{
    // Each thread registers ranges of one tensor, reads them and drops them,
    // so that loads, reads and revocations of one tensor interleave.
    fixture f;
    const auto t = f.tensor("nums");
    const auto before = t->registered_requests();
    const auto written = nums.rows();
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < 4; ++k) {
        workers.emplace_back([&, k] {
            for (int round = 0; round < 50; ++round) {
                // Starts run from 0 to 5, so a range holds at least two rows. They all share the
                // last chunk, while those from row 3 on leave out the first.
                const std::int64_t first = (round + k) % 6;
                const auto a = wait_for(impl::request_range_array(t, first, 7));
                for (std::uint64_t i = 0; i < a.size(); ++i) {
                    const auto bytes = a[i].data();
                    if (former_writer::bytes(bytes.begin(), bytes.end()) !=
                        written[static_cast<std::size_t>(first) + i].data) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // By now 200 ranges have been requested and dropped. A single one left registered would keep
    // the count above where it began.
    EXPECT_TRUE(eventually([&] { return t->registered_requests() == before; }));
}

TEST(range_sample_arrays, a_columns_range_reads_are_lazy_where_rows_need_no_decoding)
{
    // The same tensors written under a storage URL and opened as a dataset view.
    // Each tensor in a dataset of its own: a dataset is as long as its
    // shortest tensor.
    const url_dataset store("lazy-columns");
    const url_dataset texts_store("lazy-texts");
    const auto& url = store.url;
    for (const auto* t : {&nums, &texts}) {
        const auto put = [&](const std::string& path, const bytes& data) {
            (t == &nums ? store : texts_store).put(path, data);
        };
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
        std::uint64_t last = 0;
        for (std::size_t c = 0; c < t->chunks.size(); ++c) {
            last += t->chunks[c].size();
            entries.emplace_back(c + 1, last - 1);
            put(t->key + "/chunks/" + std::to_string(c + 1), former_writer::plain_chunk(t->chunks[c]));
        }
        put(t->key + "/tensor_meta.json", text_bytes(R"({"length": )" + std::to_string(last) + ", " + t->meta + "}"));
        put(t->key + "/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, entries));
    }
    // A dataset is as long as its shortest tensor: the tiled tensor of
    // three rows lives in a dataset of its own.
    const url_dataset tiled_store("lazy-tiled");
    const auto put_tiled = [&](const std::string& path, const bytes& data) { tiled_store.put(path, data); };
    // "tiled": rows 0 and 2 plain, row 1 a 2x4 sample stored as two 2x2
    // tiles (value 100 + 4i + j at (i, j)), each tile in a chunk of its own.
    put_tiled(
        "tiled/tensor_meta.json",
        text_bytes(R"({"length": 3, "htype": "generic", "dtype": "int32", "min_shape": [2], "max_shape": [2, 4]})"));
    // Row 1 ends two chunks because each of its tiles has its own. The repeated row index in
    // entries 2 and 3 is how the index expresses that.
    put_tiled("tiled/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}, {3, 1}, {4, 2}}));
    // The entry gives the row, its full shape and the shape of a tile: row 1 is 2x4 and cut into
    // 2x2 pieces.
    put_tiled("tiled/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{1, {2, 4}, {2, 2}}}));
    // The argument is the tile's first column. Tile 0 holds 100, 101, 104 and 105, tile 2 holds
    // 102, 103, 106 and 107.
    const auto tile = [](std::int32_t column) {
        std::vector<std::int32_t> v{100 + column, 101 + column, 104 + column, 105 + column};
        bytes data(16);
        std::memcpy(data.data(), v.data(), 16);
        return sample{{2, 2}, data};
    };
    put_tiled("tiled/chunks/1", former_writer::plain_chunk({int32_row({1, 2})}));
    put_tiled("tiled/chunks/2", former_writer::plain_chunk({tile(0)}));
    put_tiled("tiled/chunks/3", former_writer::plain_chunk({tile(2)}));
    put_tiled("tiled/chunks/4", former_writer::plain_chunk({int32_row({3, 4})}));
    store.put("dataset_meta.json", text_bytes(R"({"tensors": ["nums"]})"));
    texts_store.put("dataset_meta.json", text_bytes(R"({"tensors": ["texts"]})"));
    put_tiled("dataset_meta.json", text_bytes(R"({"tensors": ["tiled"]})"));
    // Opened after everything has been written, metadata included. Each dataset lists one tensor,
    // so column 0 is the tensor meant.
    const auto view = wait_for(vek_api::open_dataset(url, {}));
    const auto numbers = view->get_column_view(0);
    const auto rows = wait_for(numbers->request_range(2, 7, {}, nullptr));
    ASSERT_TRUE(holds<impl::vek_sample_array>(rows));
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        expect_int32_row(rows[i], nums.rows()[2 + i]);
    }
    const auto shapes = wait_for(numbers->request_range_shape(0, 7, {}));
    // The view gives the lazy shapes array too. Row 4 is {2} here as well, taken from its stored
    // header.
    ASSERT_TRUE(holds<impl::vek_sample_shapes_array>(shapes));
    EXPECT_EQ(shapes_of(shapes), (std::vector<std::vector<std::int64_t>>{{1}, {2}, {1}, {2}, {2}, {1}, {2}}));
    const auto texts_view = wait_for(vek_api::open_dataset(texts_store.url, {}));
    const auto words = wait_for(texts_view->get_column_view(0)->request_range(0, 5, {}, nullptr));
    ASSERT_TRUE(holds<impl::vek_text_sample_array>(words));
    EXPECT_EQ(text_of(words[0]), "alpha");
    EXPECT_EQ(text_of(words[4]), "last");
    // A range holding a tiled row is decoded, its tiles joined; one without
    // is lazy.
    const auto tiled_view = wait_for(vek_api::open_dataset(tiled_store.url, {}));
    const auto tiled = tiled_view->get_column_view(0);
    const auto joined = wait_for(tiled->request_range(0, 3, {}, nullptr));
    EXPECT_FALSE(holds<impl::vek_sample_array>(joined));
    ASSERT_EQ(extents(joined[1].shape()), (std::vector<std::int64_t>{2, 4}));
    // Joined row by row the values run from 100 to 107. Tiles merely put end to end would give 104
    // at position 2.
    for (std::uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(joined[1].value<std::int32_t>(k), static_cast<std::int32_t>(100 + k));
    }
    // Its shapes: the tiled row's full extents, not a tile's.
    EXPECT_EQ(shapes_of(wait_for(tiled->request_range_shape(0, 3, {}))),
              (std::vector<std::vector<std::int64_t>>{{2}, {2, 4}, {2}}));
    // The same column as before, now without row 1. The choice between lazy and decoded is thus
    // made for each range, not once for the tensor.
    const auto plain = wait_for(tiled->request_range(2, 3, {}, nullptr));
    ASSERT_TRUE(holds<impl::vek_sample_array>(plain));
    expect_int32_row(plain[0], int32_row({3, 4}));
}

} // namespace
