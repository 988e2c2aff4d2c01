/*
 * Checks the on-disk cache from naming to reading: how a URL, commit and tensor key become a
 * directory, which names are refused, which directories count as private, and how files are
 * written, parsed and mapped. Tests that touch files work in a `scratch_root` of their own,
 * removed when the test ends, except the `cache_root` test, which uses the real temporary
 * directory. The path tests only compare names and need nothing on disk. Refusal takes several
 * forms, an empty path, false or an exception, and each test pins the one its function uses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "base/exception.hpp"
#include "base/map_file.hpp"
#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"
#include "vek_api/tensor_cache_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vek_api::impl;

// A fresh private directory standing in for the cache root.
class scratch_root {
public:
    // The process id separates test processes running at once, and the counter separates roots
    // within one process. The mode is set explicitly because the umask decides what
    // `create_directories` leaves, and `make_private_directories` refuses a root open to others.
    scratch_root()
    {
        static std::atomic<int> next{0};
        path_ =
            fs::temp_directory_path() / ("vek-cache-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The `error_code` overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    ~scratch_root()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file that can't be opened also reads as an empty string, so a test expecting empty content
// needs another check that the file exists.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The iteration order is unspecified, so sort the names before comparing a directory that holds
// more than one entry.
std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(tensor_cache_directory, joins_scheme_location_commit_and_key_of_the_normalised_url)
{
    const fs::path root = "/cache/zorva";
    struct row {
        std::string url;
        std::string expected; // below the root; empty: no cache directory
    };
    // Repeated and trailing slashes collapse and the "@v2" suffix is dropped. For https and tw the
    // scheme appears twice, first as the leading directory and again as "https:" or "tw:" from the
    // URL itself. Local paths get no cache directory.
    const std::vector<row> rows{
        {"s3://bucket/a//ds", "s3/bucket/a/ds/c1/embedding"},
        {"mem://ds", "mem/ds/c1/embedding"},
        {"gcs://bucket/ds/", "gcs/bucket/ds/c1/embedding"},
        {"az://account/container/ds@v2", "az/account/container/ds/c1/embedding"},
        {"https://host/data/ds", "https/https:/host/data/ds/c1/embedding"},
        {"tw://org/ds", "tw/tw:/org/ds/c1/embedding"},
        {"", ""},
        {"/local/path/ds", ""},
        {"relative/ds", ""},
        {"file:///local/ds", ""},
        // Stored or given names never leave the root.
        {"s3://bucket/../../etc", ""},
        {"mem://./ds", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        const auto directory = tensor_cache_directory(root, r.url, "c1", "embedding");
        // The empty case is separate because `root / ""` is not an empty path; it would give
        // "/cache/zorva/".
        EXPECT_EQ(directory, r.expected.empty() ? fs::path() : root / r.expected);
    }
}

TEST(tensor_cache_directory, refuses_unsafe_commit_ids_and_tensor_keys)
{
    const fs::path root = "/cache/zorva";
    struct row {
        std::string commit;
        std::string key;
        bool cached;
    };
    // An empty commit is accepted while an empty key is not. The explicit length 3 keeps the
    // embedded NUL in the last key; without it the string would end at "a" and be a valid name.
    const std::vector<row> rows{
        {"c1", "embedding", true},
        {"", "embedding", true},
        {"..", "embedding", false},
        {"c1", "..", false},
        {"c1", "a/b", false},
        {"/abs", "embedding", false},
        {"c1", "", false},
        {"c1", ".", false},
        {"c\\1", "embedding", false},
        {"c1", std::string("a\0b", 3), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.commit + " / " + r.key);
        const auto directory = tensor_cache_directory(root, "s3://bucket/ds", r.commit, r.key);
        EXPECT_EQ(!directory.empty(), r.cached);
        if (!directory.empty()) {
            // A directory outside the root would have a relative path beginning with "..", so a
            // first component of "s3" also shows that the result stayed below it.
            EXPECT_EQ(directory.lexically_relative(root).begin()->string(), "s3");
        }
    }
}

TEST(tensor_cache_directory, different_commits_of_one_url_use_different_directories)
{
    // Two refused, empty results would compare equal, so this also fails if both commits are
    // rejected.
    EXPECT_NE(tensor_cache_directory("/r", "s3://b/ds", "c1", "e"),
              tensor_cache_directory("/r", "s3://b/ds", "c2", "e"));
}

TEST(tensor_cache_paths, names_the_files_of_the_tensor_and_refuses_planted_names)
{
    const tensor_cache_paths paths("/r", "/r/s3/b/ds/c1/e");
    EXPECT_EQ(paths.data(), fs::path("/r/s3/b/ds/c1/e/data"));
    EXPECT_EQ(paths.index_file("hnsw_1"), fs::path("/r/s3/b/ds/c1/e/vdb_indexes/hnsw_1"));
    EXPECT_EQ(paths.index_file("hnsw_1", "part_2"), fs::path("/r/s3/b/ds/c1/e/vdb_indexes/hnsw_1_part_2"));
    EXPECT_EQ(paths.partition_metadata_file("hnsw_1"),
              fs::path("/r/s3/b/ds/c1/e/vdb_indexes/hnsw_1_partition_metadata"));
    EXPECT_EQ(paths.inverted_metadata_file("t"), fs::path("/r/s3/b/ds/c1/e/vdb_indexes/t_inverted_metadata"));
    EXPECT_EQ(paths.inverted_segment_file("t", "seg0"), fs::path("/r/s3/b/ds/c1/e/vdb_indexes/t_inv_seg0"));

    struct row {
        std::string id;
        std::string partition;
    };
    // The rows with the id "ok" plant the bad name in the partition and the others plant it in the
    // id. The message must quote the offending part: {"ok", "p/q"} reports 'p/q'.
    for (const auto& r : std::vector<row>{
             {"..", ""}, {"a/b", ""}, {"/etc", ""}, {"", ""}, {"ok", ".."}, {"ok", "../../x"}, {"ok", "p/q"}}) {
        SCOPED_TRACE(r.id + " " + r.partition);
        try {
            (void)paths.index_file(r.id, r.partition);
            ADD_FAILURE() << "a planted name was accepted";
        } catch (const vek::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid cache file name '" + (r.id == "ok" ? r.partition : r.id) + "'.");
        }
    }
    EXPECT_THROW((void)paths.inverted_segment_file("t", ".."), vek::exception);

    // A default-constructed object stands for no cache: it answers ".." with an empty path where
    // the one above throws, and `prepare` reports false.
    const tensor_cache_paths none;
    EXPECT_TRUE(none.data().empty());
    EXPECT_TRUE(none.index_file("..").empty());
    EXPECT_FALSE(none.prepare("/r/x/y"));
}

TEST(private_directory, accepts_only_an_own_directory_closed_to_others)
{
    scratch_root root;
    const auto dir = root.path() / "d";
    struct row {
        fs::perms mode;
        bool accepted;
    };
    for (const auto& r : std::vector<row>{{fs::perms::owner_all, true},
                                          {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
                                          {fs::perms::all, false},
                                          {fs::perms::owner_all | fs::perms::others_write, false}}) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        fs::create_directories(dir);
        // The mode is replaced after creation because the umask could strip the group or other
        // bits that the refused cases depend on.
        fs::permissions(dir, r.mode, fs::perm_options::replace);
        EXPECT_EQ(check_private_directory(dir), r.accepted);
        fs::remove(dir);
    }

    // A symbolic link to a private directory is not the directory.
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(dir, root.path() / "link");
    EXPECT_FALSE(check_private_directory(root.path() / "link"));
    EXPECT_FALSE(check_private_directory(root.path() / "missing"));

    // Another user's directory.
    if (::geteuid() == 0) {
        // Only root can give a directory away, hence the check of the effective user. The mode is
        // still owner-only here, so the owner alone causes the refusal.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(check_private_directory(dir));
    }
}

TEST(private_directory, makes_missing_levels_private_and_refuses_a_planted_open_one)
{
    scratch_root root;
    const auto deep = root.path() / "s3" / "bucket" / "ds" / "c1" / "e" / "vdb_indexes";
    ASSERT_TRUE(make_private_directories(root.path(), deep));
    // Walks from the deepest directory up to the root, so a level created with a wider mode fails
    // under its own trace.
    for (auto p = deep; p != root.path(); p = p.parent_path()) {
        SCOPED_TRACE(p.string());
        EXPECT_TRUE(check_private_directory(p));
    }
    // A level someone else could write is not used, nor anything below it.
    const auto planted = root.path() / "s3" / "open";
    // The "s3" level is already there and private from the call above, which leaves "open" as the
    // one level that can cause the refusal.
    fs::create_directories(planted);
    fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
    EXPECT_FALSE(make_private_directories(root.path(), planted / "c1" / "e"));
    EXPECT_FALSE(fs::exists(planted / "c1"));
    // Nothing outside the root is made.
    EXPECT_FALSE(make_private_directories(root.path(), root.path().parent_path() / "elsewhere"));
    // A root that is not private is refused itself.
    fs::permissions(root.path(), fs::perms::all, fs::perm_options::replace);
    EXPECT_FALSE(make_private_directories(root.path(), root.path() / "x"));
    fs::permissions(root.path(), fs::perms::owner_all, fs::perm_options::replace);
}

// This runs against the real temporary directory, so it fails on a machine where a "zorva" entry
// there belongs to another user or is open to others.
TEST(cache_root, is_the_private_zorva_directory_of_the_temporary_directory)
{
    const auto& root = cache_root();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root, fs::temp_directory_path() / "zorva");
    EXPECT_TRUE(check_private_directory(root));
}

TEST(write_file, replaces_the_target_whole_with_a_private_file_and_leaves_no_temporary)
{
    scratch_root root;
    const auto target = root.path() / "file";
    struct row {
        std::string bytes;
    };
    // Larger than any block size, then empty, then a small rewrite.
    for (const auto& r : std::vector<row>{{std::string(3 * 1024 * 1024 + 17, 'x')}, {""}, {"abc"}}) {
        SCOPED_TRACE(r.bytes.size());
        write_file(r.bytes, target);
        // The same target is written three times, so an empty file after one of 3145745 bytes
        // shows that no old content survives. The `stat` below proves the file exists, which an
        // empty read alone would not.
        EXPECT_EQ(read_all(target), r.bytes);
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        // The mask removes the file type bits, leaving the permissions to compare.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // A temporary left behind would appear here as a second name.
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"file"});
    }
    const std::string text = "from a buffer";
    write_file(base::read_buffer::copy_of(text), target);
    EXPECT_EQ(read_all(target), text);
}

TEST(write_file, a_missing_directory_fails_silently_and_writes_nothing)
{
    scratch_root root;
    const auto target = root.path() / "missing" / "file";
    EXPECT_NO_THROW(write_file(std::string_view("abc"), target));
    EXPECT_FALSE(fs::exists(target));
    // An empty root shows that neither the missing directory nor a temporary file was created.
    EXPECT_TRUE(names_in(root.path()).empty());
}

// A rename can replace a file in one step only within one filesystem, which a name in the same
// directory ensures. Two calls for one target must differ so that concurrent writers don't share a
// temporary.
TEST(temporary_sibling, is_a_hundred_letters_or_digits_in_the_same_directory)
{
    const auto a = temporary_sibling("/x/y/data");
    const auto b = temporary_sibling("/x/y/data");
    EXPECT_EQ(a.parent_path(), fs::path("/x/y"));
    const auto name = a.filename().string();
    ASSERT_EQ(name.size(), 100u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_NE(a, b);
}

TEST(read_json_file, parses_documents_longer_than_one_piece_and_refuses_bad_ones)
{
    scratch_root root;
    const auto file = root.path() / "doc.json";
    std::string document = "[";
    for (int i = 0; i < 300; ++i) {
        document += (i ? ", " : "") + std::string("{\"name\":\"part_") + std::to_string(i) +
                    "\",\"start\":" + std::to_string(i * 10) + ",\"end\":" + std::to_string(i * 10 + 10) + "}";
    }
    document += "]";
    // Guards the test itself: a shorter document might fit in one piece and leave the joining of
    // pieces untested.
    ASSERT_GT(document.size(), 4096u);
    write_file(document, file);
    const auto value = read_json_file(file);
    ASSERT_TRUE(value.is_array());
    ASSERT_EQ(value.as_array().size(), 300u);
    EXPECT_EQ(value.as_array()[299].as_object().at("name").as_string(), "part_299");

    // One document is cut off, one has mismatched brackets and one is empty; the empty one must
    // fail too, not read as a null value.
    for (const std::string bad : {"[{\"name\":", "{]", ""}) {
        SCOPED_TRACE(bad);
        write_file(bad, file);
        EXPECT_THROW((void)read_json_file(file), boost::system::system_error);
    }
    // A missing file raises the same type as a malformed one, so callers can handle both with one
    // catch.
    EXPECT_THROW((void)read_json_file(root.path() / "missing"), boost::system::system_error);
}

TEST(map_file, maps_the_whole_file_and_an_empty_file_as_an_empty_buffer)
{
    scratch_root root;
    const auto file = root.path() / "f";
    write_file(std::string_view("mapped bytes"), file);
    const auto mapped = base::map_file(file.string());
    EXPECT_EQ(mapped.as_string_view(), "mapped bytes");
    // Removing the file keeps the mapping readable.
    fs::remove(file);
    // On POSIX systems a mapping holds the file's content after its name is gone, so the write
    // below creates a new file and leaves `mapped` alone.
    EXPECT_EQ(mapped.as_string_view(), "mapped bytes");

    write_file(std::string_view(), file);
    const auto empty = base::map_file(file.string());
    // `mmap` rejects a length of zero, so an empty file has to come back as an empty buffer
    // without a mapping.
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    try {
        (void)base::map_file((root.path() / "missing").string());
        ADD_FAILURE();
    } catch (const base::mmap_failed& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + (root.path() / "missing").string() + "' for mmap.");
    }
}

} // namespace
