/*
 * Checks opening a dataset of the former storage format and reading it through the column
 * interface. A dataset is written file by file into memory and opened by its url, and its columns
 * are then checked for class, rows, shapes, metadata, credentials key, resolution levels and
 * sample info. The order of the tensors list in dataset_meta.json decides the column numbers used
 * here, and the hidden tensors get no column of their own. A few tests need no dataset and call
 * the decoding helpers directly with hand-made entries and bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/dataset.hpp"
#include "vek_api/downsampled_tensor.hpp"
#include "vek_api/exception.hpp"
#include "vek_api/open.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/url_dataset.hpp"

namespace {

using namespace std::chrono_literals;
using former_fixtures::text_bytes;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

// Stores the value's own bytes with shape {1}. The type must be as wide as the dtype in the
// tensor's metadata, since nothing here compares the two: int64 needs std::int64_t.
template <typename T>
sample scalar(T value)
{
    bytes data(sizeof(T));
    std::memcpy(data.data(), &value, sizeof(T));
    return {{1}, data};
}

sample vector_of(std::uint32_t dim, float seed)
{
    bytes data(dim * 4);
    for (std::uint32_t k = 0; k < dim; ++k) {
        // Element k is seed + k/8, which a float holds exactly for these small seeds: seed 3 and k
        // 2 give 3.25, the value the range test expects.
        const float v = seed + static_cast<float>(k) / 8;
        std::memcpy(data.data() + 4 * k, &v, 4);
    }
    return {{dim}, data};
}

// An in-memory dataset location written through the storage dispatch.
struct memory_dataset : former_fixtures::url_dataset {
    memory_dataset() : url_dataset("api") {}

    // One tensor of the first commit in one plain chunk.
    void put_tensor(const std::string& key, const std::string& meta, const std::vector<sample>& samples) const
    {
        put(key + "/tensor_meta.json", text_bytes(meta));
        // The index holds one entry, a chunk id and its last row, so four samples end at row 3.
        // samples must not be empty, as size() - 1 would wrap around. The id 0x2a is also the
        // chunk's file name in hex, and both places have to agree.
        put(key + "/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, samples.size() - 1}}));
        put(key + "/chunks/2a", former_writer::plain_chunk(samples));
    }
};

std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return std::string(bytes.begin(), bytes.end());
}

std::shared_ptr<heimdall::dataset_view> open(const std::string& url)
{
    return wait_for(vek_api::open_dataset(url, {}));
}

std::string failure_of(const std::string& url)
{
    try {
        open(url);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(opened)";
}

// The one shape is written as both min_shape and max_shape, so a tensor with rows of differing
// shapes needs its metadata written by hand. extra goes in right before the closing brace and must
// start with its own comma.
std::string meta_json(const std::string& htype, const std::string& dtype, const std::string& shape, std::size_t length,
                      const std::string& extra = "")
{
    return R"({"htype": ")" + htype + R"(", "dtype": ")" + dtype + R"(", "length": )" + std::to_string(length) +
           R"(, "min_shape": )" + shape + R"(, "max_shape": )" + shape +
           R"(, "sample_compression": null, "chunk_compression": null, "version": "2.8.1")" + extra + "}";
}

// Five tensors of every class the factory chooses, four rows each.
memory_dataset write_kinds()
{
    memory_dataset d;
    d.put("dataset_meta.json",
          text_bytes(R"({"tensors": ["ids", "vectors", "caption", "sizes", "clip_embedding"], "hidden_tensors": []})"));
    d.put_tensor("ids", meta_json("generic", "int64", "[1]", 4),
                 {scalar<std::int64_t>(5), scalar<std::int64_t>(-6), scalar<std::int64_t>(7), scalar<std::int64_t>(0)});
    d.put_tensor("vectors", meta_json("embedding", "float32", "[3]", 4),
                 {vector_of(3, 0), vector_of(3, 1), vector_of(3, 2), vector_of(3, 3)});
    // Row 2 is stored with no bytes although its shape says 1; the reading test relies on it for
    // the null value.
    d.put_tensor("caption", meta_json("text", "str", "[1]", 4),
                 {{{1}, text_bytes("a")}, {{1}, text_bytes("bc")}, {{1}, text_bytes("")}, {{1}, text_bytes("def")}});
    // Shapes differ between min and max: not static.
    d.put_tensor("sizes", R"({"htype": "generic", "dtype": "int32", "length": 4, "min_shape": [1], "max_shape": [2],
        "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})",
                 {scalar<std::int32_t>(1), {{2}, bytes(8, 1)}, scalar<std::int32_t>(3), scalar<std::int32_t>(4)});
    // A generic tensor whose name says embedding is one.
    d.put_tensor("clip_embedding", meta_json("generic", "float32", "[2]", 4),
                 {vector_of(2, 0), vector_of(2, 1), vector_of(2, 2), vector_of(2, 3)});
    return d;
}

TEST(former_dataset, every_visible_tensor_becomes_a_column_of_its_class)
{
    const auto d = write_kinds();
    const auto view = open(d.url);
    ASSERT_EQ(view->columns_count(), 5);
    EXPECT_EQ(view->to_json().dump(), "{}");
    EXPECT_EQ(view->size(), 4);
    struct expectation {
        const char* name;
        bool is_static;
        bool is_embedding;
        bool is_text;
    };
    // caption is not static although its min and max shapes agree, and both embeddings count as
    // static too, so the classes are not exclusive.
    const std::vector<expectation> table = {
        {"ids", true, false, false},    {"vectors", true, true, false},        {"caption", false, false, true},
        {"sizes", false, false, false}, {"clip_embedding", true, true, false},
    };
    for (std::size_t k = 0; k < table.size(); ++k) {
        SCOPED_TRACE(table[k].name);
        const auto c = view->get_column_view(static_cast<std::int32_t>(k));
        EXPECT_EQ(c->name(), table[k].name);
        EXPECT_EQ(dynamic_cast<vek_api::static_tensor*>(c.get()) != nullptr, table[k].is_static);
        EXPECT_EQ(dynamic_cast<vek_api::embedding_tensor*>(c.get()) != nullptr, table[k].is_embedding);
        EXPECT_EQ(dynamic_cast<vek_api::text_tensor*>(c.get()) != nullptr, table[k].is_text);
        EXPECT_EQ(c->size(), 4);
        EXPECT_FALSE(c->is_sequence());
        EXPECT_EQ(c->chunk_boundaries(), std::vector<std::int64_t>{4});
        // No "max_chunk_size" in the metadata.
        EXPECT_EQ(c->max_chunk_size(), 8388608);
        EXPECT_THROW(c->sequence_length(0), vek_api::exception);
    }
    EXPECT_EQ(view->get_column_view(2)->type().kind(), morvenic_core::type_kind::text);
}

TEST(former_dataset, rows_ranges_and_shapes_read_back_as_written)
{
    const auto d = write_kinds();
    const auto view = open(d.url);
    const auto ids = view->get_column_view(0);
    // The end is exclusive: 1 to 4 reads rows 1, 2 and 3, which hold -6, 7 and 0. The rows are
    // stacked along a new first axis, which gives {3, 1}.
    const auto range = wait_for(ids->request_range(1, 4, {}, nullptr));
    ASSERT_EQ(range.shape(), (icm::shape{3, 1}));
    EXPECT_EQ(range[0].value<std::int64_t>(0), -6);
    EXPECT_EQ(range[2].value<std::int64_t>(0), 0);
    // A negative row counts from the end.
    EXPECT_EQ(wait_for(ids->request_sample(-4, {})).value<std::int64_t>(0), 5);
    // No wait is involved: the range check throws from the call itself and not through the
    // promise.
    EXPECT_THROW(ids->request_sample(4, {}), std::out_of_range);

    const auto vectors = wait_for(view->get_column_view(1)->request_range(0, 4, {}, nullptr));
    ASSERT_EQ(vectors.shape(), (icm::shape{4, 3}));
    EXPECT_FLOAT_EQ(vectors[3].value<float>(2), 3.25f);

    const auto sizes = view->get_column_view(3);
    const auto second = wait_for(sizes->request_sample(1, {}));
    EXPECT_EQ(second.shape(), (icm::shape{2}));
    // Each element's shape is its row's shape.
    const auto shapes = wait_for(sizes->request_range_shape(0, 4, {}));
    // The answer is carried by the shapes of the returned elements, not by their values: row 1 was
    // stored with two numbers, row 2 with one.
    EXPECT_EQ(shapes[1].shape(), (icm::shape{2}));
    EXPECT_EQ(shapes[2].shape(), (icm::shape{1}));
    EXPECT_EQ(wait_for(sizes->request_sample_shape(1, {})).shape(), (icm::shape{2}));
    // A static column answers from its stored shape without reading.
    EXPECT_EQ(wait_for(view->get_column_view(1)->request_range_shape(1, 4, {})).shape(), (icm::shape{3, 3}));

    const auto caption = wait_for(view->get_column_view(2)->request_range(0, 4, {}, nullptr));
    EXPECT_EQ(text_of(caption[1]), "bc");
    // An empty stored sample reads as the null value, not as an error.
    EXPECT_TRUE(caption[2].is_null_value());
}

TEST(former_dataset, a_column_outlives_its_dataset_view)
{
    const auto d = write_kinds();
    auto view = open(d.url);
    const auto ids = view->get_column_view(0);
    // From here the column alone has to keep alive whatever its reads need.
    view.reset();
    EXPECT_EQ(wait_for(ids->request_sample(2, {})).value<std::int64_t>(0), 7);
}

TEST(former_dataset, a_commit_without_tensors_has_no_columns)
{
    memory_dataset d;
    d.put("dataset_meta.json", text_bytes(R"({"tensors": [], "hidden_tensors": []})"));
    const auto view = open(d.url);
    EXPECT_EQ(view->columns_count(), 0);
    EXPECT_EQ(view->size(), 0);
}

TEST(former_dataset, refusals_keep_their_texts)
{
    const auto d = write_kinds();
    EXPECT_EQ(failure_of(d.url + "@no-such-branch"),
              "Invalid version control state, branch or commit has empty history.");
    // Adding this one file turns the same dataset into one that is refused as V4, so the branch
    // check above has to run first.
    d.put("_morvenic_log/_meta/0000000001c00000000.jsonl", text_bytes("{}\n"));
    EXPECT_EQ(failure_of(d.url), "Morvenic V4 datasets are not supported in our App yet.");
}

TEST(former_dataset, the_http_opener_refuses_other_schemes)
{
    for (const std::string url : {"s3://bucket/ds", "mem://x", "/tmp/ds", "HTTP://upper/ds"}) {
        SCOPED_TRACE(url);
        try {
            wait_for(vek_api::create_http_dataset(url, {}));
            ADD_FAILURE() << "opened";
        } catch (const vek_api::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported url scheme for url " + url + ".");
        }
    }
}

TEST(former_dataset, sequence_lengths_repeat_each_entry_up_to_its_last_row)
{
    struct lengths_case {
        const char* name;
        std::vector<vek::sequence_entry> entries;
        std::vector<std::int64_t> lengths;
    };
    // An entry is a length and the last row it covers. {3, 1} gives rows 0 and 1 length 3. The
    // next covers rows 2 and 3, and only the low 32 bits of its first number count: 5, not the 6
    // placed above them.
    const std::vector<lengths_case> cases = {
        {"two entries", {{3, 1}, {5 | (std::uint64_t{6} << 32), 3}}, {3, 3, 5, 5}},
        {"one row", {{7, 0}}, {7}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vek::sequence_encoder encoder;
        encoder.entries = c.entries;
        EXPECT_EQ(vek_api::sequence_lengths(encoder), c.lengths);
    }
    // A last row far past the tensor's rows (a damaged index) yields the
    // tensor's rows only.
    vek::sequence_encoder damaged;
    damaged.entries = {{2, 0}, {4, 0xfffffff0u}};
    // With a limit of 3, row 0 gets 2 and rows 1 and 2 get 4. Without it, the second entry would
    // ask for more than four billion lengths.
    EXPECT_EQ(vek_api::sequence_lengths(damaged, 3), (std::vector<std::int64_t>{2, 4, 4}));
}

} // namespace

namespace {

// The byte count alone cannot give the extents: 16 bytes are four 32-bit numbers or two 64-bit
// ones. The dtype decides the width, and the signed types are read like the unsigned ones of the
// same width.
TEST(former_dataset, shapes_tensor_extents_follow_its_dtype_width)
{
    struct extents_case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        nd::dtype dtype;
        std::vector<std::int64_t> extents;
    };
    const auto u32s = [](std::vector<std::uint32_t> v) {
        std::vector<std::uint8_t> out(v.size() * 4);
        std::memcpy(out.data(), v.data(), out.size());
        return out;
    };
    const auto u64s = [](std::vector<std::uint64_t> v) {
        std::vector<std::uint8_t> out(v.size() * 8);
        std::memcpy(out.data(), v.data(), out.size());
        return out;
    };
    // 16 bytes of extents and 4 more make 20. 20 / 8 is 2, so 7 and 9 are read and the last four
    // bytes must not turn into a third extent.
    auto twenty_of_u64 = u64s({7, 9});
    twenty_of_u64.insert(twenty_of_u64.end(), {1, 2, 3, 4});
    // Input too short for one extent, empty input included, yields the single extent 0 and not an
    // empty list.
    const std::vector<extents_case> cases = {
        {"20 bytes of 32-bit extents are five", u32s({1, 2, 3, 4, 5}), nd::dtype::uint32, {1, 2, 3, 4, 5}},
        {"16 bytes of 32-bit extents are four", u32s({6, 7, 8, 9}), nd::dtype::int32, {6, 7, 8, 9}},
        {"16 bytes of 64-bit extents are two", u64s({640, 480}), nd::dtype::uint64, {640, 480}},
        {"20 bytes of 64-bit extents: two, the rest unread", twenty_of_u64, nd::dtype::int64, {7, 9}},
        {"12 bytes of 32-bit extents are three", u32s({3, 2, 1}), nd::dtype::uint32, {3, 2, 1}},
        {"shorter than one extent", {1, 2, 3}, nd::dtype::uint32, {0}},
        {"empty", {}, nd::dtype::uint64, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek_api::stored_extents(c.bytes, nd::to_code(c.dtype)), c.extents);
    }
}

} // namespace

namespace {

TEST(former_dataset, a_link_column_names_the_credentials_key_of_its_first_row)
{
    struct key_case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        std::string key;
    };
    // An entry is a key number and the last row it covers. Numbers count from 1, so 2 is the
    // second key, beta, for rows 0 to 3, and 0 is left to mean no key. A number past the two keys
    // gives an empty key and no error.
    const std::vector<key_case> cases = {
        {"second key covers row 0", {{2, 3}, {1, 9}}, "beta"},
        {"key number 0 is none", {{0, 9}}, ""},
        {"a number beyond the keys is none", {{7, 9}}, ""},
        {"no entries", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_dataset d;
        d.put("linked_creds.json", text_bytes(R"({"creds_keys": ["alpha", "beta"]})"));
        d.put("dataset_meta.json", text_bytes(R"({"tensors": ["files"], "hidden_tensors": []})"));
        d.put("files/tensor_meta.json", text_bytes(R"({"htype": "image", "dtype": "uint8", "length": 10,
            "is_link": true, "sample_compression": "jpeg", "chunk_compression": null, "version": "2.8.1"})"));
        // The index lists ten rows in chunk 2a, but the test writes no chunk file, so creds_key
        // has to answer without reading a chunk.
        d.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, 9}}));
        d.put("files/creds_index/unsharded", former_writer::creds_index("2.8.1", c.entries));
        const auto view = open(d.url);
        const auto files = view->get_column_view(0);
        EXPECT_FALSE(files->is_chunked());
        EXPECT_EQ(wait_for(files->creds_key()), c.key);
        // A range of link shapes is refused at once.
        EXPECT_THROW(wait_for(files->request_range_shape(0, 2, {})), vek::link_tensor_shape_request_error);
    }
}

} // namespace

namespace {

TEST(former_dataset, column_metadata_is_the_tensor_info)
{
    auto d = write_kinds();
    d.put("ids/tensor_info.json", text_bytes(R"({"class_names": ["cat", "dog"], "note": "n"})"));
    d.put("vectors/tensor_info.json", text_bytes("{}"));
    d.put("caption/tensor_info.json", text_bytes("[]"));
    d.put("sizes/tensor_info.json", text_bytes("{not json"));
    const auto view = open(d.url);
    const auto keys = view->get_column_view(0)->metadata().keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), (std::vector<std::string>{"class_names", "note"}));
    // An empty object, an empty array, an unreadable file and no file at all
    // are no metadata; none of them fails the open.
    for (std::int32_t k = 1; k < 5; ++k) {
        // Column 1 has the empty object, 2 the empty array, 3 the unreadable file and 4 no file.
        SCOPED_TRACE(k);
        EXPECT_TRUE(view->get_column_view(k)->metadata().keys().empty());
    }
}

} // namespace

namespace {

// A row of h x 2 bytes, all `value`.
sample plane(std::uint32_t h, std::uint8_t value)
{
    return {{h, 2}, bytes(h * 2, value)};
}

TEST(former_dataset, resolution_levels_become_one_column_that_reads_the_fitting_level)
{
    memory_dataset d;
    d.put("dataset_meta.json", text_bytes(R"({"tensors": ["img", "_img_downsampled_2", "_img_downsampled_4"],
        "hidden_tensors": ["_img_downsampled_2", "_img_downsampled_4"]})"));
    // Both rows of a level have the same fill, so a value read back tells which level it came
    // from, whichever row was asked for.
    const auto level = [&](const std::string& key, std::uint32_t h, std::uint8_t value, const std::string& links) {
        d.put_tensor(key, meta_json("generic", "uint8", "[" + std::to_string(h) + ", 2]", 2, R"(, "links": )" + links),
                     {plane(h, value), plane(h, value)});
    };
    // _img_shape is linked too but is not in the dataset; it must not turn into a level.
    level("img", 1024, 10, R"({"_img_shape": {}, "_img_downsampled_2": {}})");
    level("_img_downsampled_2", 512, 20, R"({"_img_downsampled_4": {}})");
    // A link back to the first level must not loop.
    level("_img_downsampled_4", 256, 40, R"({"_img_downsampled_2": {}})");
    const auto view = open(d.url);
    ASSERT_EQ(view->columns_count(), 1);
    const auto column = view->get_column_view(0);
    const auto* levels = dynamic_cast<vek_api::downsampled_tensor*>(column.get());
    ASSERT_NE(levels, nullptr);
    // Factors are heights relative to the first level: 512 / 1024 is 0.5 and 256 / 1024 is 0.25.
    EXPECT_EQ(levels->factors(), (std::vector<float>{1.0f, 0.5f, 0.25f}));
    struct size_case {
        std::int64_t size;
        std::uint8_t value; // the level's fill
    };
    // 300 reads the 256-row level and 600 the 512-row one, so the choice does not go up to the
    // next larger level. 5000 is beyond all levels and gets the full resolution; 10 is below all
    // of them and gets the smallest.
    for (const auto& c : std::vector<size_case>{{300, 40}, {600, 20}, {1024, 10}, {5000, 10}, {10, 40}}) {
        SCOPED_TRACE(c.size);
        const std::vector<std::int64_t> sizes{c.size};
        const auto value = wait_for(column->request_sample(-1, sizes, {}));
        EXPECT_EQ(value.value<std::uint8_t>(0), c.value);
    }
    // Without sizes, and for every plain read, the full resolution.
    EXPECT_EQ(wait_for(column->request_sample(0, {})).shape(), (icm::shape{1024, 2}));
    EXPECT_EQ(column->size(), 2);
    EXPECT_THROW(column->request_sample(2, {}), std::out_of_range);
}

TEST(former_dataset, level_factors_fall_back_to_fifths)
{
    vek::tensor_meta full, missing, half, link;
    full.max_shape = {1000, 3};
    half.max_shape = {500, 3};
    link.is_link = true;
    link.max_shape = {1000, 3};
    // missing has no shape, so the second level falls back to 0.2, while the third is measured,
    // 500 / 1000. In the next check the first level is a link and nothing is measured, although
    // the shapes are filled in: the factors drop to a fifth per step, 1, 0.2, 0.04. The vectors
    // are compared exactly, so a fallback computed with other rounding can fail.
    EXPECT_EQ(vek_api::level_factors({&full, &missing, &half}), (std::vector<float>{1.0f, 0.2f, 0.5f}));
    EXPECT_EQ(vek_api::level_factors({&link, &half, &half}), (std::vector<float>{1.0f, 0.2f, 0.04f}));
}

} // namespace

namespace {

// The info tensor is named in the links of img and is hidden, so it gets no column and plain
// becomes column 1. Its row r holds the document for row r of img, which is why both have three
// rows.
TEST(former_dataset, sample_info_is_the_hidden_info_tensors_document_per_row)
{
    memory_dataset d;
    d.put("dataset_meta.json", text_bytes(R"({"tensors": ["img", "_img_info", "plain"],
        "hidden_tensors": ["_img_info"]})"));
    d.put_tensor("img", meta_json("generic", "uint8", "[2]", 3, R"(, "links": {"_img_info": {}})"),
                 {{{2}, bytes(2, 1)}, {{2}, bytes(2, 2)}, {{2}, bytes(2, 3)}});
    d.put_tensor("_img_info", R"({"htype": "json", "dtype": "Any", "length": 3, "version": "2.8.1"})",
                 {{{1}, text_bytes(R"({"w": 1})")}, {{1}, text_bytes(R"({"w": 2})")}, {{1}, text_bytes("{}")}});
    d.put_tensor("plain", meta_json("generic", "uint8", "[1]", 3),
                 {scalar<std::uint8_t>(9), scalar<std::uint8_t>(8), scalar<std::uint8_t>(7)});
    const auto view = open(d.url);
    ASSERT_EQ(view->columns_count(), 2);
    const auto holder = view->get_column_view(0)->sample_info();
    ASSERT_NE(holder, nullptr);
    const auto infos = wait_for(holder->request_sample_info_range(0, 3, {}));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].find("w")->get_int64(), 1);
    EXPECT_EQ(infos[1].find("w")->get_int64(), 2);
    // Row -1 is the last one, whose document is {}, so the key is absent rather than null.
    EXPECT_EQ(wait_for(holder->request_sample_info(-1, {})).find("w"), std::nullopt);
    // A tensor without an info tensor has the empty document for every row.
    EXPECT_TRUE(wait_for(view->get_column_view(1)->sample_info()->request_sample_info(0, {})).is_null_or_empty());
}

} // namespace
