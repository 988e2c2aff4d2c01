/*
 * Checks reading JSON documents and newline-separated JSON through the storage reader interface.
 * Each test puts objects into an in-memory store of its own and reads them back through a counting
 * reader, which records the requested ranges. The line reader is tried on plain and LZ4-compressed
 * objects, and the document reader on plain ones. Bad content has to fail with a parse or codec
 * error, whereas a missing object keeps the error of the store.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4frame.h>

#include "codecs/payload/exception.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "icm/exception.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/json_reads.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/counting_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
using test_support::counting_reader;

// Packs with the project's own codec, in contrast to the standard LZ4 frame made below. The line
// reader has to accept both forms under the same file name ending.
std::string sized_lz4(const std::string& text)
{
    const auto packed = codecs::lz4_compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return std::string(reinterpret_cast<const char*>(packed.data()), packed.size());
}

std::string framed_lz4(const std::string& text)
{
    std::string out(LZ4F_compressFrameBound(text.size(), nullptr), '\0');
    const auto n = LZ4F_compressFrame(out.data(), out.size(), text.data(), text.size(), nullptr);
    // The bound is an upper limit, so the string is cut to the bytes really written; leftover
    // zeros would otherwise follow the frame.
    out.resize(n);
    return out;
}

class json_reads : public testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        // The serial number gives each test a store name of its own, so objects put by one test
        // are not visible to the next.
        writer_ =
            std::make_shared<storage::memory_writer>(storage::get_memory_store("json-" + std::to_string(serial++)), "");
        reader_ = std::make_shared<counting_reader>(writer_->get_reader(), "mem://json/");
    }
    void put(const std::string& path, const std::string& content) { await(writer_->put(path, bytes(content))); }

    std::vector<std::string> lines(const std::string& path)
    {
        std::vector<std::string> texts;
        for (const auto& v : await(storage::read_json_lines(reader_, path, 5))) {
            // Reduces each value to a short text: the number under "n" if there is one, otherwise
            // "{}".
            texts.push_back(v.contains("n") ? std::to_string(v["n"].get_int64()) : "{}");
        }
        return texts;
    }

    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<counting_reader> reader_;
};

TEST_F(json_reads, json_lines_split_at_newlines)
{
    struct row {
        std::string content;
        std::vector<std::string> values;
    };
    // Only text closed by a newline counts as a line. A lone "{}" gives nothing, and the
    // unfinished {"n":3 is dropped without a parse error. A carriage return before the newline is
    // tolerated.
    const std::vector<row> rows = {
        {"", {}},
        {"{}\n", {"{}"}},
        {"{}", {}},
        {"{\"n\":1}\n{\"n\":2}\n", {"1", "2"}},
        {"{\"n\":1}\n{\"n\":2}\n{\"n\":3", {"1", "2"}},
        {"{\"n\":1}\r\n", {"1"}},
    };
    for (const auto& compressed : {false, true}) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto path = "c" + std::to_string(i) + (compressed ? ".jsonl.lz4" : ".jsonl");
            SCOPED_TRACE(path);
            put(path, compressed ? sized_lz4(rows[i].content) : rows[i].content);
            EXPECT_EQ(lines(path), rows[i].values);
        }
    }
    put("framed.jsonl.lz4", framed_lz4("{\"n\":7}\n{\"n\":8}\n"));
    EXPECT_EQ(lines("framed.jsonl.lz4"), (std::vector<std::string>{"7", "8"}));
    // Even a compressed object is fetched in one piece, never by partial ranges.
    for (const auto& r : reader_->ranges()) {
        EXPECT_EQ(r, storage::whole_object);
    }
}

TEST_F(json_reads, bad_json_lines_fail_the_whole_read)
{
    const std::string good = "{\"n\":1}\n{\"n\":2}\n";
    const auto packed = sized_lz4(good);
    struct row {
        const char* path;
        std::string content;
    };
    // A blank line between values is an error, not something to skip. The last row shows that the
    // name decides about unpacking: compressed bytes under a plain name are parsed as JSON and
    // fail.
    const std::vector<row> parse_failures = {
        {"blank.jsonl", "{\"n\":1}\n\n{\"n\":2}\n"},
        {"broken.jsonl", "{\"n\":1}\n{\"n\":\n"},
        {"packed-but-plain-name.jsonl", packed},
    };
    for (const auto& r : parse_failures) {
        put(r.path, r.content);
        EXPECT_EQ(failure_text<icm::exception>(storage::read_json_lines(reader_, r.path, 0)), "Failed to parse JSON")
            << r.path;
    }
    // The reverse case is here too: plain text under an .lz4 name is not passed through. These
    // rows must fail in the codec, hence the different exception type.
    const std::vector<row> corrupt_lz4 = {
        {"truncated.jsonl.lz4", packed.substr(0, packed.size() - 3)},
        {"no-prefix.jsonl.lz4", "ab"},
        {"plain-under-lz4-name.jsonl.lz4", good},
        {"truncated-frame.jsonl.lz4", framed_lz4(good).substr(0, 12)},
    };
    for (const auto& r : corrupt_lz4) {
        put(r.path, r.content);
        EXPECT_FALSE(failure_text<codecs::exception>(storage::read_json_lines(reader_, r.path, 0)).empty()) << r.path;
    }
    failure_text<storage::storage_key_not_found>(storage::read_json_lines(reader_, "missing.jsonl", 0));
}

TEST_F(json_reads, json_documents)
{
    put("doc.json", "{\"name\":\"x\",\"values\":[1,2,3]}");
    const auto doc = await(storage::read_json(reader_, "doc.json", 3));
    EXPECT_EQ(doc["name"].get_string(), "x");
    EXPECT_EQ(doc["values"].size(), 3u);
    // back() is the range of the latest read, the one made for doc.json.
    EXPECT_EQ(reader_->ranges().back(), storage::whole_object);

    // A document must be complete and alone: empty text and anything after the closing brace are
    // errors, whereas an empty object read as lines simply has no values.
    for (const auto* text : {"{\"name\":", "", "{} trailing", "[1,2"}) {
        put("bad.json", text);
        try {
            await(storage::read_json(reader_, "bad.json", 0));
            ADD_FAILURE() << "parsed: " << text;
        } catch (const storage::reader_error& e) {
            // Parameters are held as text, so the code is compared as a string. The resource is
            // empty, so the error does not say which object failed.
            EXPECT_EQ(e.parameters().at("errorCode"), "400") << text;
            EXPECT_EQ(e.parameters().at("resource"), "") << text;
            EXPECT_EQ(e.parameters().at("message"), "Failed to parse JSON") << text;
        }
    }
    // A missing object keeps the provider's error.
    failure_text<storage::storage_key_not_found>(storage::read_json(reader_, "missing.json", 0));
}

} // namespace
