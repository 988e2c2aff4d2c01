/*
 * Checks the io_uring file writer by looking at the directory tree it leaves behind. Puts,
 * removals and conditional writes go through the writer's promises, and the results are read back
 * with ordinary file streams, so the check does not depend on the ring. Several tests start many
 * operations before waiting on the first, to cover completion under load and the order kept for a
 * single key. The fixture skips when io_uring cannot be set up, while the location test needs no
 * ring and runs without it.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/local/io_uring_reader.hpp"
#include "storage/local/io_uring_writer.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so this alone cannot tell a missing file
// from an empty one.
std::string file_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no defined order, so sorting is what makes the comparison with a
    // fixed list possible.
    std::sort(names.begin(), names.end());
    return names;
}

class io_uring_writer : public testing::Test {
protected:
    void SetUp() override
    {
        if (!storage::io_uring_available()) {
            GTEST_SKIP() << "io_uring cannot be set up here";
        }
        writer = std::make_shared<storage::io_uring_filesystem_writer>(dir.root());
        // Makes sure the ring is really in use; otherwise the tests could pass without exercising
        // it.
        ASSERT_TRUE(writer->uses_ring());
    }

    temp_dir dir;
    std::shared_ptr<storage::io_uring_filesystem_writer> writer;
};

TEST_F(io_uring_writer, puts_land_whole_under_their_normalised_keys)
{
    struct row {
        std::string key;
        std::string file;
        std::string content;
    };
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Adding i / 4096 shifts the pattern by one per block: byte 0 is 0 and byte 4096 is 1.
        // Neighbouring blocks that were swapped or written twice therefore show up in the 3 MiB
        // content.
        large[i] = static_cast<char>(i * 7 + i / 4096);
    }
    const std::vector<row> rows = {
        {"a//b//c", "a/b/c", "first"},
        {"/a/b/d", "a/b/d", "second"},
        {"//x", "x", "third"},
        {"empty", "empty", ""},
        {"deep/er/large.bin", "deep/er/large.bin", large},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        const auto meta = await(writer->put(r.key, bytes(r.content)));
        // The key is reported as the caller gave it: "a//b//c" comes back unchanged although the
        // file is a/b/c.
        EXPECT_EQ(meta.path, r.key);
        EXPECT_EQ(meta.size, r.content.size());
        EXPECT_TRUE(meta.etag.empty());
        EXPECT_EQ(file_text(dir.path() / r.file), r.content);
    }
    // Directories are listed as well as files. This also proves that "empty" was created, which
    // the content comparison cannot.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/d", "deep", "deep/er",
                                                          "deep/er/large.bin", "empty", "x"}))
        << "no temporary file is left behind";
}

TEST_F(io_uring_writer, many_concurrent_puts_all_complete)
{
    std::vector<async::promise<storage::resource_meta>> puts;
    for (int i = 0; i < 200; ++i) {
        // The 200 promises are collected first so that the puts overlap; they also share a parent
        // directory that does not exist beforehand.
        puts.push_back(writer->put("many/" + std::to_string(i), bytes("value " + std::to_string(i))));
    }
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(await(std::move(puts[i])).size, ("value " + std::to_string(i)).size());
        EXPECT_EQ(file_text(dir.path() / "many" / std::to_string(i)), "value " + std::to_string(i));
    }
}

TEST_F(io_uring_writer, operations_on_one_key_take_effect_in_call_order)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Five operations are issued before the first wait. Each removal must report true, which
        // is possible only if the put before it has taken effect, and the final content must come
        // from the last put.
        auto first = writer->put("k", bytes("A"));
        auto removed = writer->remove("k");
        auto second = writer->put("k", bytes("B"));
        auto removed_again = writer->remove("k");
        auto last = writer->put("k", bytes("C" + std::to_string(round)));
        await(std::move(first));
        EXPECT_TRUE(await(std::move(removed)));
        await(std::move(second));
        EXPECT_TRUE(await(std::move(removed_again)));
        await(std::move(last));
        EXPECT_EQ(file_text(dir.path() / "k"), "C" + std::to_string(round));
    }
    // A conditional write waits for the put before it.
    auto put = writer->put("k", bytes("D"));
    auto exclusive = writer->write_exclusive("k", bytes("E"));
    await(std::move(put));
    // The exclusive write has to find the key present, although its put had not been waited for
    // when it was issued.
    failure_text<storage::storage_key_already_exists>(std::move(exclusive));
    EXPECT_EQ(file_text(dir.path() / "k"), "D");
}

TEST_F(io_uring_writer, removals)
{
    // Removing something absent gives false and not an error, even when the parent directories are
    // absent too.
    EXPECT_FALSE(await(writer->remove("missing")));
    EXPECT_FALSE(await(writer->remove("no/such/dir/file")));
    await(writer->put("dir/file", bytes("x")));
    // The directory still holds a file, so this is a real failure and must not be reported as
    // false.
    EXPECT_NE(failure_text<std::runtime_error>(writer->remove("dir")).find("Remove failed: "), std::string::npos);
    EXPECT_TRUE(await(writer->remove("dir/file")));
    EXPECT_FALSE(fs::exists(dir.path() / "dir" / "file"));
}

TEST_F(io_uring_writer, keys_stay_under_the_root)
{
    // "a/.." does not leave the root but resolves to the root itself, and it is refused as well.
    for (const auto* key : {"../escape", "a/../../escape", "a/.."}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(writer->put(key, bytes("x")), storage::exception);
        EXPECT_THROW(writer->remove(key), storage::exception);
        EXPECT_THROW(writer->write_if_match(key, bytes("x"), ""), storage::exception);
    }
    // Both escaping keys would resolve to this one path beside the root.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

TEST(io_uring_writer_location, url_and_subpath)
{
    auto w = std::make_shared<storage::io_uring_filesystem_writer>("data//set");
    EXPECT_EQ(w->url(), "data/set/");
    EXPECT_EQ(w->subpath("x")->url(), "data/set/x/");
    // A writer for a subpath must keep the io_uring type and not fall back to another writer.
    EXPECT_NE(dynamic_cast<storage::io_uring_filesystem_writer*>(w->subpath("x").get()), nullptr);
}

} // namespace
