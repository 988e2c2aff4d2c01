/*
 * Checks how the JSON text of a tensor's metadata becomes a vek::tensor_meta: the defaults, the
 * numeric codes of types and compressions, the index headers and the messages logged on the way.
 * read() parses a text into a fresh tensor_meta, so no value carries over from an earlier case.
 * captured_log registers a sink for as long as it lives, and tests compare its entries as a whole
 * list, so an extra, absent or reordered message fails them. It must therefore exist before read()
 * is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "vek/tensor_meta.hpp"

namespace {

// The defaulted comparison covers level, logger and text, which lets whole vectors of entries be
// compared with EXPECT_EQ.
struct logged {
    int level;
    std::string logger;
    std::string text;
    bool operator==(const logged&) const = default;
};

// Collects what is logged while it is installed.
class captured_log {
public:
    // The sink is owned jointly by this object and the registry, so its entries stay readable here
    // while loggers write to it.
    captured_log() : sink_(std::make_shared<sink>()) { base::logger_registry::add(sink_); }
    // Removal goes by name, so this text must stay equal to what sink::name() returns; otherwise
    // the sink would stay registered after the test.
    ~captured_log() { base::logger_registry::remove("tensor_meta_test"); }
    // A copy would share the sink, and the first destructor to run would unregister it for both.
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // Returns a copy made under the lock, so the caller can compare it while logging goes on.
    std::vector<logged> entries() const
    {
        std::lock_guard lock(sink_->mutex);
        return sink_->entries;
    }

private:
    struct sink : base::logger_adapter {
        std::string name() const override { return "tensor_meta_test"; }
        void log(int level, const std::string& logger, const std::string& text) override
        {
            std::lock_guard lock(mutex);
            entries.push_back({level, logger, text});
        }
        mutable std::mutex mutex;
        std::vector<logged> entries;
    };
    std::shared_ptr<sink> sink_;
};

// The tensor's name takes part in the reading: htype "text" is expected to give code 16 for a
// tensor called "text_embedding".
vek::tensor_meta read(const std::string& text, const std::string& name = "t")
{
    vek::tensor_meta meta;
    vek::read_tensor_meta(meta, name, icm::parse_json(text));
    return meta;
}

TEST(tensor_meta, empty_files_give_length_zero_and_defaults)
{
    for (const char* text : {"null", "{}"}) {
        SCOPED_TRACE(text);
        const auto meta = read(text);
        EXPECT_EQ(meta.length, 0);
        // The codes 26 and 17 are also what an explicit null htype and an unknown dtype give in
        // the next test.
        EXPECT_EQ(meta.htype, 26);
        EXPECT_EQ(meta.dtype, 17);
        EXPECT_TRUE(meta.links.empty());
    }
}

TEST(tensor_meta, htypes_dtypes_and_compressions_with_their_warnings)
{
    struct meta_case {
        std::string text;
        std::string name;
        std::uint8_t htype;
        std::uint8_t dtype;
        std::vector<logged> log;
    };
    const auto warn = [](std::string text) { return logged{2, "morvenic", std::move(text)}; };
    // An absent htype gives 26 silently, while an explicit null gives 26 with a warning. Htype
    // names are matched by case, so "Image" is unknown and falls back to 19, the code of
    // "generic"; the dtype "Float32" is accepted with its capital. "bbox.3d" and "bbox3d" are two
    // different htypes, 9 and 13.
    const std::vector<meta_case> cases = {
        {R"({"htype": "image.rgb", "dtype": "uint8"})", "t", 3, 1, {}},
        {R"({"htype": "Image", "dtype": "uint8"})", "t", 19, 1, {warn("unknown htype: Image")}},
        {R"({"htype": null, "dtype": "uint8"})", "t", 26, 1, {warn("null htype")}},
        {R"({"dtype": "uint8"})", "t", 26, 1, {}},
        {R"({"htype": "bbox.3d", "dtype": "uint8"})", "t", 9, 1, {}},
        {R"({"htype": "bbox3d", "dtype": "uint8"})", "t", 13, 1, {}},
        {R"({"htype": "text", "dtype": "str"})", "text_embedding", 16, 11, {}},
        {R"({"htype": "serial", "dtype": "Float32"})", "t", 27, 9, {}},
        {R"({"htype": "json", "dtype": "boolean"})", "t", 22, 0, {}},
        {R"({"htype": "generic", "dtype": "half"})", "t", 19, 17, {warn("unknown datatype: \"half\"")}},
        {R"({"htype": "generic"})", "t", 19, 17, {warn("null datatype")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const captured_log log;
        const auto meta = read(c.text, c.name);
        EXPECT_EQ(meta.htype, c.htype);
        EXPECT_EQ(meta.dtype, c.dtype);
        EXPECT_EQ(log.entries(), c.log);
    }
}

TEST(tensor_meta, fields_of_a_full_file)
{
    const auto meta = read(R"({"version": "2.8.1", "is_link": true, "is_sequence": "yes", "htype": "image",
        "dtype": "uint8", "max_chunk_size": 8000000, "sample_compression": "jpeg", "chunk_compression": null,
        "min_shape": [1, 2, 3], "max_shape": [4294967295, 20, 3], "length": 12,
        "links": {"_a_shape": {}, "_a_info": 5}})");
    EXPECT_EQ(meta.version, "2.8.1");
    EXPECT_TRUE(meta.is_link);
    // The text "yes" is not a JSON boolean; it reads as false and does not fail the read.
    EXPECT_FALSE(meta.is_sequence);
    EXPECT_EQ(meta.max_chunk_size, 8000000);
    EXPECT_EQ(meta.sample_compression, 3);
    EXPECT_EQ(meta.chunk_compression, 0);
    EXPECT_EQ(meta.min_shape, (std::vector<std::uint32_t>{1, 2, 3}));
    // 4294967295 is the largest 32-bit unsigned value, so a dimension must not pass through a
    // signed 32-bit integer.
    EXPECT_EQ(meta.max_shape, (std::vector<std::uint32_t>{4294967295u, 20, 3}));
    EXPECT_EQ(meta.length, 12);
    // The links are the keys of the object in file order; their values, here {} and 5, play no
    // part.
    EXPECT_EQ(meta.links, (std::vector<std::string>{"_a_shape", "_a_info"}));
    // A length given as text counts as absent, whereas the number 5.0 makes the read throw, as the
    // last test shows.
    EXPECT_EQ(read(R"({"length": "5"})").length, 0);
    EXPECT_TRUE(read(R"({"min_shape": []})").min_shape.empty());
    EXPECT_EQ(vek::shape_tensor_name("labels"), "_labels_shape");
    EXPECT_EQ(vek::info_tensor_name("labels"), "_labels_info");
}

TEST(tensor_meta, vector_and_text_indexes_with_the_invalid_ones_skipped)
{
    const captured_log log;
    const auto meta = read(R"({"vdb_indexes": [
        {"id": "v", "type": "hnsw", "distance": "cosine_similarity"},
        {"id": "w", "type": "hnsw", "distance": "l2_norm", "additional_params": {"M": 32}},
        {"id": "bad", "type": "ivf"},
        {"id": "d", "type": "hnsw", "distance": "manhattan"},
        {"id": "t", "type": "inverted_index", "additional_params": {"bloom_filter_size": 500, "segment_size": 2}},
        {"type": "inverted_index"}]})");
    // Six entries go in and four come out: the type "ivf" and the distance "manhattan" are
    // dropped. Later entries move up, so the fifth in the text, "t", is found at position 2.
    ASSERT_EQ(meta.vdb_indexes.size(), 4u);
    const auto& v = meta.vdb_indexes[0];
    EXPECT_EQ(v.id, "v");
    EXPECT_EQ(v.distance, 3);
    EXPECT_EQ(v.partitions, 0);
    EXPECT_EQ(v.M, 16);
    EXPECT_EQ(v.efConstruction, 200);
    const auto& w = meta.vdb_indexes[1];
    EXPECT_EQ(w.distance, 1);
    // "w" has additional_params without a partition count and gets 1, while "v", which has no such
    // object, gets 0.
    EXPECT_EQ(w.partitions, 1);
    EXPECT_EQ(w.M, 32);
    EXPECT_EQ(w.efConstruction, 200);
    const auto& t = meta.vdb_indexes[2];
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(t.bloom_filter_size, 500);
    // The file gives the segment size in units of 1048576, so 2 becomes 2097152. The default
    // checked below, 26214400, is 25 such units.
    EXPECT_EQ(t.segment_size, 2 * 1048576);
    const auto& plain = meta.vdb_indexes[3];
    EXPECT_EQ(plain.id, "");
    EXPECT_EQ(plain.bloom_filter_size, 100000);
    EXPECT_EQ(plain.segment_size, 26214400);
    const logged invalid{1, "morvenic", "invalid index header."};
    // The absent "dtype" is read as null.
    const logged null_dtype{2, "morvenic", "null datatype"};
    EXPECT_EQ(log.entries(), (std::vector<logged>{null_dtype, invalid, invalid}));
}

TEST(tensor_meta, values_of_the_wrong_json_type_fail_the_read)
{
    // A number with a fraction part is refused where an integer is due, even 5.0, and so is a
    // negative dimension. A wrong JSON type inside one index entry fails the whole read, unlike an
    // unknown index type, which is skipped.
    for (const char* text : {R"({"length": 5.0})", R"({"version": 3})", R"({"dtype": 5})",
                             R"({"sample_compression": 1})", R"({"max_chunk_size": 1.5})", R"({"min_shape": [1, -2]})",
                             R"({"max_shape": [1.5]})", R"({"vdb_indexes": [{"id": 4, "type": "hnsw"}]})",
                             R"({"vdb_indexes": [{"type": "hnsw", "additional_params": {"M": 2.5}}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW((void)read(text));
    }
}

} // namespace
