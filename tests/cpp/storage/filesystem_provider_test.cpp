/*
 * Runs the filesystem-backed reader and writer against real files in a temporary directory, where
 * a key is a path below the root. Most tests write through one side, or put files on disk
 * directly, and then compare what the other side returns with what stat, a directory scan or
 * file_etag sees. Calls give results that are awaited, and several tests depend on whether a
 * failure comes from the call itself or from the await. Two tests run threads beside the code
 * under test, to check that objects appear whole and that listings stay consistent while files
 * come and go. The path helpers that turn text into roots and keys are checked on their own,
 * without a directory.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/map_file.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/local_files.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// Gives each test its own empty root, with one reader and one writer over it, so lock files and
// leftovers of one test cannot show up in another's directory scan.
class filesystem_provider : public ::testing::Test {
protected:
    // Puts a file on disk without the writer, so no lock file or rename is involved. An existing
    // file is truncated and rewritten in place, keeping its inode, which the mapped-read test
    // relies on. The temporary stream is destroyed at the end of its statement, so the content is
    // flushed and closed before the method returns.
    void write_file(const std::string& key, std::string_view content)
    {
        const auto full = dir.path() / key;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }

    // Lists one directory level, including lock files and any temporary files, which is how tests
    // notice leftovers. Directory iteration has no defined order, so the names are sorted to make
    // them comparable with a literal list.
    std::vector<std::string> names_in(const fs::path& p)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before reader and writer: members are initialised in declaration order,
    // and both of their initialisers call dir.root().
    temp_dir dir;
    std::shared_ptr<storage::filesystem_reader> reader = std::make_shared<storage::filesystem_reader>(dir.root());
    std::shared_ptr<storage::filesystem_writer> writer = std::make_shared<storage::filesystem_writer>(dir.root());
};

TEST(storage_paths, root_and_key_forms)
{
    struct row {
        const char* input;
        const char* root_form;
        const char* key_form;
    };
    // The two forms treat the ends of the text differently. The root form keeps a leading slash
    // and ends in one unless the input is empty; the key form drops the leading slash and keeps a
    // trailing one only if the input had it. So "//a///b/" becomes the root "/a/b/" and the key
    // "a/b/", while "/" becomes the root "/" and the empty key.
    const row table[] = {
        {"/data//sets/ds", "/data/sets/ds/", "data/sets/ds"},
        {"ds", "ds/", "ds"},
        {"/", "/", ""},
        {"", "", ""},
        {"//a///b/", "/a/b/", "a/b/"},
        {"a//b", "a/b/", "a/b"},
        {"a/b//", "a/b/", "a/b/"},
        {"//", "/", ""},
        {"/a/b", "/a/b/", "a/b"},
        {"a/b/c.jsonl", "a/b/c.jsonl/", "a/b/c.jsonl"},
    };
    for (const auto& r : table) {
        EXPECT_EQ(storage::collapse_double_slashes(r.input), r.root_form) << r.input;
        EXPECT_EQ(storage::normalize_key(r.input), r.key_form) << r.input;
    }
}

TEST_F(filesystem_provider, keys_that_leave_the_root_are_refused)
{
    write_file("inside", "x");
    // The last entry would resolve to the existing file "inside", still below the root, and is
    // refused all the same: a ".." component is enough, wherever the path would end up.
    const std::vector<std::string> bad = {"..", "../outside", "a/../../etc/passwd", "a/..", "x/../inside"};
    for (const auto& key : bad) {
        SCOPED_TRACE(key);
        // Nothing is awaited in these checks, so the refusal has to be thrown by the call itself.
        // A change that moved the key check into the awaited part would fail here.
        EXPECT_THROW(reader->get(key, storage::whole_object, {}), storage::exception);
        EXPECT_THROW(reader->length(key), storage::exception);
        EXPECT_THROW(reader->list(key), storage::exception);
        EXPECT_THROW(reader->subpath(key), storage::exception);
        EXPECT_THROW(writer->put(key, bytes("x")), storage::exception);
        EXPECT_THROW(writer->remove_prefix(key), storage::exception);
        EXPECT_THROW(writer->write_if_match(key, bytes("x"), ""), storage::exception);
    }
    // Names that merely contain dots stay usable.
    await(writer->put("a..b/..c", bytes("ok")));
    EXPECT_EQ(text_of(await(reader->get("a..b/..c", storage::whole_object, {}))), "ok");

    // With an empty root an absolute key would name any file of the host.
    auto rootless = std::make_shared<storage::filesystem_reader>("");
    EXPECT_THROW(rootless->get("/etc/passwd", storage::whole_object, {}), storage::exception);
}

TEST_F(filesystem_provider, reads_past_the_end_yield_the_bytes_that_exist)
{
    write_file("ten", "0123456789");
    struct row {
        std::int64_t start;
        std::int64_t end;
        const char* expected; // null: the read fails
    };
    // An end past the file is cut to its size, so {5, 20} yields the five bytes "56789", and a
    // start exactly at the end yields nothing. The row {10, 0} expects all ten bytes, not an empty
    // tail. A nonzero end below the start and a negative start are errors here, whereas the cached
    // reader's table answers such ranges with an empty or clamped result.
    const row table[] = {
        {0, 10, "0123456789"}, {10, 0, "0123456789"}, {7, 7, ""},      {3, 6, "345"},
        {5, 20, "56789"},      {10, 11, ""},          {6, 3, nullptr}, {-1, 3, nullptr},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        for (std::uint8_t policy : {0, 1}) {
            // Both reads are started outside EXPECT_THROW, so a bad range may only fail once the
            // result is awaited; an exception from the call itself would end the test.
            auto read = reader->get("ten", {r.start, r.end}, {storage::fetch_options::no_preference, policy});
            auto tagged = reader->get_with_etag("ten", {r.start, r.end}, {});
            if (r.expected) {
                EXPECT_EQ(text_of(await(std::move(read))), r.expected);
                EXPECT_EQ(text_of(await(std::move(tagged)).buffer), r.expected);
            } else {
                EXPECT_THROW(await(std::move(read)), storage::reader_error);
                EXPECT_THROW(await(std::move(tagged)), storage::reader_error);
            }
        }
    }
    std::string into(8, '#');
    auto* out = reinterpret_cast<std::uint8_t*>(into.data());
    // Unlike get, download_into does not shorten the range: {5, 13} asks for eight bytes where
    // only five exist. The next call asks for four bytes with room for two. Both must fail before
    // writing anything, which the untouched '#' filling shows.
    EXPECT_THROW(await(reader->download_into("ten", std::span(out, 8), {5, 13}, {})), storage::reader_error);
    EXPECT_THROW(await(reader->download_into("ten", std::span(out, 2), {0, 4}, {})), storage::reader_error);
    EXPECT_EQ(into, "########");
}

TEST_F(filesystem_provider, unreadable_entries_fail_instead_of_reading_zeros)
{
    fs::create_directories(dir.path() / "adir");
    // A directory counts as existing but has no metadata and cannot be read as an object, so a
    // true exists() does not promise that get() or meta() will deliver.
    EXPECT_THROW(await(reader->get("adir", storage::whole_object, {})), storage::reader_error);
    EXPECT_TRUE(await(reader->exists("adir")));
    EXPECT_FALSE(await(reader->meta("adir")).has_value());
}

TEST_F(filesystem_provider, memory_policies)
{
    write_file("f", "mapped bytes");
    EXPECT_EQ(text_of(await(reader->get("f", storage::whole_object, {0, storage::fetch_options::map_policy}))),
              "mapped bytes");
    EXPECT_EQ(
        text_of(await(reader->get("f", storage::whole_object, {0, storage::fetch_options::shared_mapping_policy}))),
        "mapped bytes");
    EXPECT_EQ(failure_text<storage::unknown_memory_policy>(reader->get("f", storage::whole_object, {0, 3})),
              "Unknown memory policy");
    // The policy is just as invalid as in the check above, but the missing key is reported first.
    // The trailing space belongs to the expected message.
    EXPECT_EQ(failure_text<storage::storage_key_not_found>(reader->get("missing", storage::whole_object, {0, 3})),
              "Key not found: missing ");
}

// A mapped whole-file read of a file cut afterwards: its bytes past the cut
// read as zeros, the process lives, and the buffer reports the change; a
// new read maps the file as it is again.
TEST_F(filesystem_provider, a_mapped_read_of_a_file_cut_under_it_reports_the_change)
{
    // The size is 12293 bytes, three blocks of 4096 and a short fourth, so the cuts fall at the
    // very start, inside the first block and exactly on a block boundary. This local string hides
    // the bytes() helper used by the other tests.
    const std::string bytes(3 * 4096 + 5, 'm');
    for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{4096}}) {
        SCOPED_TRACE(cut);
        write_file("f", bytes);
        const auto mapped = await(reader->get("f", storage::whole_object, {0, storage::fetch_options::map_policy}));
        ASSERT_EQ(text_of(mapped), bytes);
        fs::resize_file(dir.path() / "f", cut);
        // Copies the whole buffer and so touches every mapped page, including those now wholly
        // past the end of the file, where an access normally raises SIGBUS. With a cut of 10 the
        // copy must hold ten 'm' characters followed by 12283 zero bytes.
        const auto seen = text_of(mapped);
        EXPECT_EQ(seen.substr(0, cut), bytes.substr(0, cut));
        EXPECT_EQ(seen.substr(cut), std::string(bytes.size() - cut, '\0'));
        EXPECT_THROW(base::require_unchanged(mapped), base::mapped_file_changed);
        // The first mapping is still alive while the file is rewritten in place. The new read must
        // see the full content and must not be reported as changed because of the earlier cut.
        write_file("f", bytes);
        const auto again = await(reader->get("f", storage::whole_object, {0, storage::fetch_options::map_policy}));
        EXPECT_EQ(text_of(again), bytes);
        EXPECT_NO_THROW(base::require_unchanged(again));
    }
}

// A missing key fails as missing whatever range is asked for, the empty
// one included; a present key answers every range as before.
TEST_F(filesystem_provider, every_range_of_a_missing_key_fails_as_missing)
{
    write_file("ten", "0123456789");
    struct range_case {
        const char* name;
        storage::byte_range range;
        const char* present;
    };
    const std::vector<range_case> cases = {
        {"whole", storage::whole_object, "0123456789"},
        {"a range", {2, 5}, "234"},
        {"an empty range", {4, 4}, ""},
        {"a range past the end", {8, 40}, "89"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(await(reader->get("ten", c.range, {}))), c.present);
        EXPECT_EQ(failure_text<storage::storage_key_not_found>(reader->get("gone/ten", c.range, {})),
                  "Key not found: gone/ten ");
    }
    // The range runs backwards, which is an error of its own for a present key, as the next check
    // shows. For a missing key the missing-key error has to win.
    EXPECT_EQ(failure_text<storage::storage_key_not_found>(reader->get("gone/ten", {5, 2}, {})),
              "Key not found: gone/ten ");
    EXPECT_THROW(await(reader->get("ten", {5, 2}, {})), storage::reader_error);
}

TEST_F(filesystem_provider, put_replaces_whole_and_leaves_no_temporary_file)
{
    // The directories a/b do not exist yet, so put has to create them. The etag it returns is
    // empty; a caller who needs one for a conditional write has to ask meta() or get_with_etag().
    const auto meta = await(writer->put("a/b/c.bin", bytes("first version")));
    EXPECT_EQ(meta.path, "a/b/c.bin");
    EXPECT_EQ(meta.size, 13u);
    EXPECT_TRUE(meta.etag.empty());
    // Holds only if the reported time carries no fraction of a second.
    EXPECT_EQ(meta.last_modified, std::chrono::floor<std::chrono::seconds>(meta.last_modified));

    struct stat before {};
    ASSERT_EQ(::stat((dir.path() / "a/b/c.bin").c_str(), &before), 0);
    await(writer->put("a/b/c.bin", bytes("v2")));
    struct stat after {};
    ASSERT_EQ(::stat((dir.path() / "a/b/c.bin").c_str(), &after), 0);
    // Replaced by rename: a new file, never the old one truncated in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(text_of(await(reader->get("a/b/c.bin", storage::whole_object, {}))), "v2");
    // The scan covers the directory of the target itself, so a stray temporary file or a lock file
    // next to c.bin would fail the comparison.
    EXPECT_EQ(names_in(dir.path() / "a/b"), std::vector<std::string>{"c.bin"});
}

TEST_F(filesystem_provider, an_exclusively_written_object_appears_whole_or_not_at_all)
{
    // Another process lists and reads commit files while they are created: a
    // name seen must already hold every byte.
    constexpr int objects = 24;
    // Four mebibytes per object make each write last long enough for the polling thread to have a
    // real chance of meeting a half-written file.
    const std::string payload(4 << 20, 'x');
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread watcher([&] {
        while (!done.load()) {
            for (int i = 0; i < objects; ++i) {
                struct stat st {};
                const auto path = dir.path() / ("c/" + std::to_string(i));
                // A failing stat is fine, since the object may not have been created yet. Only a
                // name that exists with a size other than the full payload counts as partial.
                if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) != payload.size()) {
                    partial.fetch_add(1);
                }
            }
        }
    });
    for (int i = 0; i < objects; ++i) {
        await(writer->write_exclusive("c/" + std::to_string(i), bytes(payload)));
    }
    // Has to come before the join, because the watcher loops until it sees this flag.
    done.store(true);
    watcher.join();
    EXPECT_EQ(partial.load(), 0);
    EXPECT_THROW(await(writer->write_exclusive("c/0", bytes("again"))), storage::storage_key_already_exists);
    EXPECT_EQ(text_of(await(reader->get("c/0", storage::whole_object, {}))).size(), payload.size());
    // No temporary file is left behind, by a write or by a refused one.
    EXPECT_EQ(names_in(dir.path() / "c").size(), std::size_t(objects));
}

TEST_F(filesystem_provider, conditional_writes_keep_lock_files_and_move_time_forward)
{
    await(writer->put("k", bytes("v")));
    // The etag is read back through meta() because put returns an empty one.
    auto etag = await(reader->meta("k"))->etag;
    std::int64_t previous_mtime = -1;
    for (int i = 0; i < 5; ++i) {
        // The same content is written each time, and the etag must still differ from the one
        // before. Each round passes on the etag of the previous write, since a stale one would
        // fail the precondition.
        const auto written = await(writer->write_if_match("k", bytes("v"), etag));
        EXPECT_NE(written.etag, etag);
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "k").c_str(), &st), 0);
        // Combines seconds and nanoseconds into one 64-bit count, so that even writes following
        // each other within the same second must show a strictly later time. The starting value of
        // -1 lets the first round pass.
        const auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        EXPECT_GT(mtime, previous_mtime);
        previous_mtime = mtime;
        etag = written.etag;
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"k", "k.lock"}));
    // Removing the object leaves its lock file in place, as the scan below confirms.
    EXPECT_TRUE(await(writer->remove_if_match("k", etag)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.lock"});

    // A missing key still leaves its directories and lock file behind.
    EXPECT_THROW(await(writer->write_if_match("d/new", bytes("x"), "e")), storage::storage_precondition_failed);
    EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"new.lock"});
}

TEST_F(filesystem_provider, etag_follows_content_and_lock_is_created_by_tagged_read)
{
    write_file("x/f", "abc");
    const auto meta = await(reader->meta("x/f"));
    ASSERT_TRUE(meta);
    // The key is appended directly to dir.root(), which works because the root ends in a slash.
    // The etag from meta(), from a tagged read and from file_etag() must agree, or conditional
    // writes would reject etags handed out by reads.
    EXPECT_EQ(meta->etag, storage::file_etag(dir.root() + "x/f"));
    EXPECT_EQ(await(reader->get_with_etag("x/f", storage::whole_object, {})).etag, meta->etag);
    EXPECT_THROW(await(reader->get_with_etag("x/none", storage::whole_object, {})), storage::storage_key_not_found);
    // The tagged read above failed, yet it has already created the lock file for the missing key.
    // Code that scans these directories has to expect lock files without an object.
    EXPECT_TRUE(fs::exists(dir.path() / "x/none.lock"));
    EXPECT_EQ(storage::file_etag(dir.root() + "x/none"), "");
}

TEST_F(filesystem_provider, listing_names_are_root_relative_and_byte_sorted)
{
    for (const auto* key : {"a/c", "a/b.bin.lock", "a/b.bin", "abc.bin"}) {
        write_file(key, "");
    }
    std::vector<std::string> paths;
    for (const auto& m : await(reader->list("a"))) {
        paths.push_back(m.path);
    }
    // Lock files are listed like any other name. The key "a" means the folder a, not a text
    // prefix, so abc.bin is absent here, "ab" matches nothing, and a key that names a file lists
    // nothing either.
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b.bin", "a/b.bin.lock", "a/c"}));
    EXPECT_TRUE(await(reader->list("ab")).empty());
    EXPECT_TRUE(await(reader->list("abc.bin")).empty());
    EXPECT_EQ(await(reader->list("")).size(), 4u);
}

// A listing past a key returns exactly the entries of the whole listing
// after it, nested ones included, however the bound falls between names.
TEST_F(filesystem_provider, a_listing_past_a_key_keeps_the_entries_after_it)
{
    const std::vector<std::string> keys = {"log/0000000001c00000000.jsonl",     "log/0000000002c00000000.jsonl",
                                           "log/0000000002o00000001.jsonl",     "log/0000000010c00000000.jsonl",
                                           "log/sub/0000000003c00000000.jsonl", "logs/x"};
    for (const auto& key : keys) {
        write_file(key, key);
    }
    struct row {
        const char* start;
        std::vector<std::string> expected;
    };
    // The bound is compared as plain text and is itself excluded. "log/0000000002" sorts before
    // both names that begin with it, so both stay, while the full name in the next row drops out.
    // "log/r" lies after the digits but before "sub", which leaves only the nested entry. "logs/x"
    // never appears, because "log/" is a folder.
    const row rows[] = {
        {"", {keys[0], keys[1], keys[2], keys[3], keys[4]}},
        {"log/0000000002", {keys[1], keys[2], keys[3], keys[4]}},
        {"log/0000000002c00000000.jsonl", {keys[2], keys[3], keys[4]}},
        {"log/0000000003", {keys[3], keys[4]}},
        {"log/r", {keys[4]}},
        {"log/z", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.start);
        std::vector<std::string> paths;
        for (const auto& m : await(reader->list_filtered("log/", r.start))) {
            paths.push_back(m.path);
            // The metadata is the entry's own: its size is its key's length.
            EXPECT_EQ(m.size, m.path.size());
        }
        EXPECT_EQ(paths, r.expected);
    }
}

// Links to files are listed with their target's size; links to folders,
// broken links and empty folders are not listed, and a linked folder is not
// entered; a bound that falls inside a nested folder still reaches the
// entries of that folder past it.
TEST_F(filesystem_provider, listings_follow_file_links_and_skip_linked_folders)
{
    write_file("t/a", "1");
    write_file("t/sub/c", "333");
    write_file("t/sub/deep/b", "22");
    write_file("outside/x", "4444");
    fs::create_directories(dir.path() / "t/empty");
    // A relative link target is resolved from the folder holding the link, so this one leads from
    // t to outside/x. Its listed size must be 4, the length of the target's content, and not 12,
    // the length of the link text.
    fs::create_symlink("../outside/x", dir.path() / "t/link_file");
    fs::create_directory_symlink("../outside", dir.path() / "t/link_dir");
    fs::create_symlink("../nowhere", dir.path() / "t/broken");
    using listed = std::vector<std::pair<std::string, std::uint64_t>>;
    struct row {
        const char* key;
        const char* start;
        listed expected;
    };
    const row rows[] = {
        {"t", "", {{"t/a", 1}, {"t/link_file", 4}, {"t/sub/c", 3}, {"t/sub/deep/b", 2}}},
        {"t/", "t/link", {{"t/link_file", 4}, {"t/sub/c", 3}, {"t/sub/deep/b", 2}}},
        {"t/", "t/sub/d", {{"t/sub/deep/b", 2}}},
        {"t/sub/", "", {{"t/sub/c", 3}, {"t/sub/deep/b", 2}}},
        {"t/sub/deep/b", "", {}},
        {"", "outside/", {{"outside/x", 4}, {"t/a", 1}, {"t/link_file", 4}, {"t/sub/c", 3}, {"t/sub/deep/b", 2}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " past " + r.start);
        listed got;
        for (const auto& m : await(reader->list_filtered(r.key, r.start))) {
            got.emplace_back(m.path, m.size);
        }
        EXPECT_EQ(got, r.expected);
    }
}

// Listings past a key while other threads add and remove files beside the
// ones that stay: each listing holds every staying file past the bound with
// its own size, nothing at or below the bound, in byte order without
// repeats.
TEST_F(filesystem_provider, listings_past_a_key_hold_the_staying_files_while_others_come_and_go)
{
    std::vector<std::string> staying;
    for (int i = 0; i < 300; ++i) {
        // Pads the number to ten digits so that byte order equals numeric order. The size i % 7
        // can later be recomputed from the name alone, which lets the listers check that each
        // entry carries its own metadata.
        const auto key = "log/" + std::string(10 - std::to_string(i).size(), '0') + std::to_string(i) + "c.jsonl";
        write_file(key, std::string(static_cast<std::size_t>(i % 7), 'x'));
        staying.push_back(key);
    }
    write_file("log/nested/0000000500c.jsonl", "nested");
    const std::string bound = "log/0000000150";
    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&, t] {
            for (int round = 0; !done.load(); ++round) {
                // The thread number in front keeps the two threads from removing each other's
                // files. These names also sort past the bound, since "0churn" is above
                // "0000000150" at its second character, so they really do turn up in the listings
                // under test.
                const auto key = "log/" + std::to_string(t) + "churn" + std::to_string(round % 50);
                const auto full = dir.path() / key;
                std::ofstream(full, std::ios::binary) << "churn";
                std::error_code ec;
                fs::remove(full, ec);
            }
        });
    }
    // File 150 belongs to the result: its name continues with "c.jsonl" after the text of the
    // bound and is therefore greater. Files 150 to 299 and the nested one make 151 expected
    // entries.
    std::vector<std::string> expected(staying.begin() + 150, staying.end());
    expected.push_back("log/nested/0000000500c.jsonl");
    std::sort(expected.begin(), expected.end());
    std::vector<std::thread> listers;
    std::atomic<int> faults{0};
    for (int t = 0; t < 3; ++t) {
        listers.emplace_back([&] {
            for (int round = 0; round < 150; ++round) {
                const auto listing = await(reader->list_filtered("log/", bound));
                std::vector<std::string> kept;
                for (std::size_t i = 0; i < listing.size(); ++i) {
                    const auto& m = listing[i];
                    // Checked before the passing files are skipped, so they too must lie past the
                    // bound and in order. Requiring each path to be strictly greater than the one
                    // before also rules out repeats.
                    if (!(m.path > bound) || (i > 0 && !(listing[i - 1].path < m.path))) {
                        faults.fetch_add(1);
                    }
                    if (m.path.find("churn") != std::string::npos) {
                        continue;
                    }
                    const auto slash = m.path.find_last_of('/');
                    const bool nested = m.path.starts_with("log/nested/");
                    // Takes the ten digits after the last slash: "0000000152" gives 152 % 7 = 5.
                    // The nested file needs its own case, because its size is the length of
                    // "nested", 6, while its number 500 would give 3.
                    const auto expected_size = nested ? 6u : std::stoul(m.path.substr(slash + 1, 10)) % 7;
                    if (m.size != expected_size) {
                        faults.fetch_add(1);
                    }
                    kept.push_back(m.path);
                }
                if (kept != expected) {
                    faults.fetch_add(1);
                }
            }
        });
    }
    // The listers are joined first, while files are still being added and removed, so each listing
    // runs under churn. Only then is the flag set that ends the churn threads.
    for (auto& l : listers) {
        l.join();
    }
    done.store(true);
    for (auto& c : churn) {
        c.join();
    }
    EXPECT_EQ(faults.load(), 0);
}

TEST_F(filesystem_provider, location_and_sub_providers)
{
    auto odd = std::make_shared<storage::filesystem_reader>("/data//sets/x");
    EXPECT_EQ(odd->url(), "/data/sets/x/");
    EXPECT_TRUE(odd->options().empty());
    // For local files the signed address is simply the root followed by the key.
    EXPECT_EQ(await(std::make_shared<storage::filesystem_reader>("/d/")->sign_url("a/b")), "/d/a/b");

    // Writer and reader each derive their own sub-provider, and both must resolve "f" to the same
    // file below sub.
    await(writer->subpath("sub")->put("f", bytes("in sub")));
    EXPECT_EQ(text_of(await(reader->subpath("sub")->get("f", storage::whole_object, {}))), "in sub");
    EXPECT_EQ(writer->get_reader()->url(), dir.root());
    EXPECT_EQ(reader->get_writer()->url(), dir.root());
}

TEST_F(filesystem_provider, remove_prefix_of_the_empty_key_removes_the_root)
{
    write_file("a/b", "1");
    // The empty key stands for the root itself, so the directory goes too and not just its
    // content. A caller that builds a prefix has to make sure it is not empty by accident.
    EXPECT_TRUE(await(writer->remove_prefix("")));
    EXPECT_FALSE(fs::exists(dir.path()));
}

} // namespace
