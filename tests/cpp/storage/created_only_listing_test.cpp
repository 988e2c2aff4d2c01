// Listings of folders whose files are only created and removed: what a
// listing reports of each file is what the file holds now, whatever earlier
// listings of the folder learnt.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/filesystem_reader.hpp"
#include "storage/filesystem_writer.hpp"
#include "storage/local_files.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// What is known of one file, from either side of the comparison. The inode is filled from the disk
// only; listings leave it 0 and it is not compared.
struct stored {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    ino_t inode = 0;
};

class created_only_listing : public ::testing::Test {
public:
    std::string folder() const { return "log/b/"; }

    void create(const std::string& name, std::size_t size)
    {
        await(writer->write_exclusive(folder() + name, bytes(std::string(size, 'x'))));
    }

    // Size, time and inode of every file of the folder, read with stat.
    std::map<std::string, stored> on_disk() const
    {
        std::map<std::string, stored> files;
        const auto root = dir.path() / folder();
        // The iterator below would throw on a folder that does not exist; here that simply means
        // no files.
        if (!fs::exists(root)) {
            return files;
        }
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            struct stat st {};
            // stat follows links, so a link is described by its target's size and time. Entries
            // that cannot be read and directories are left out.
            if (::stat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                continue;
            }
            // Cuts the folder's absolute prefix off and puts the relative one back, so a nested
            // file gets the key "log/b/sub/inner.jsonl", the form in which the listing reports
            // paths.
            const auto rel = e.path().generic_string().substr((dir.path() / folder()).generic_string().size());
            files[folder() + rel] =
                stored{static_cast<std::uint64_t>(st.st_size), storage::impl::mtime_ns(st), st.st_ino};
        }
        return files;
    }

    std::map<std::string, stored> listed()
    {
        std::map<std::string, stored> files;
        std::string previous;
        for (const auto& m : await(reader->list_created_only(folder()))) {
            // The comparison is strict, so a path reported twice fails just as one out of order
            // does.
            EXPECT_LT(previous, m.path) << "listing out of order";
            previous = m.path;
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(m.last_modified.time_since_epoch()).count();
            files[m.path] = stored{m.size, ns, 0};
        }
        return files;
    }

    // Equal counts plus a match for each file on disk leave no room for extra names in the
    // listing. The disk is read before the listing, so nothing may change the folder during the
    // call.
    void expect_listing_matches_disk()
    {
        auto want = on_disk();
        const auto got = listed();
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [path, file] : want) {
            const auto it = got.find(path);
            ASSERT_NE(it, got.end()) << path;
            EXPECT_EQ(it->second.size, file.size) << path;
            EXPECT_EQ(it->second.mtime_ns, file.mtime_ns) << path;
        }
    }

    // Must stay ahead of the reader and writer: members are initialised in this order, and both
    // take their root from it.
    temp_dir dir;
    std::shared_ptr<storage::filesystem_reader> reader = std::make_shared<storage::filesystem_reader>(dir.root());
    std::shared_ptr<storage::filesystem_writer> writer = std::make_shared<storage::filesystem_writer>(dir.root());
};

TEST_F(created_only_listing, follows_every_change_of_the_folder)
{
    EXPECT_TRUE(listed().empty()) << "a folder that does not exist lists nothing";
    struct step {
        const char* what;
        std::function<void(created_only_listing&)> change;
    };
    // The steps build on each other and must run in this order. After "a file removed", for
    // example, files 1 and 3 are left with 10 and 30 bytes, and the next two steps change exactly
    // those.
    const std::vector<step> steps = {
        {"first files",
         [](auto& t) {
             t.create("0000000001m00000000.jsonl", 10);
             t.create("0000000002m00000000.jsonl", 20);
         }},
        {"nothing changed", [](auto&) {}},
        {"a file added", [](auto& t) { t.create("0000000003m00000000.jsonl", 30); }},
        {"a file removed", [](auto& t) { await(t.writer->remove(t.folder() + "0000000002m00000000.jsonl")); }},
        {"a file replaced under its name",
         [](auto& t) { await(t.writer->put(t.folder() + "0000000001m00000000.jsonl", bytes(std::string(77, 'y')))); }},
        {"removed and created again under its name",
         [](auto& t) {
             // The name is the same but the file is a new one, 5 bytes instead of 30; an answer
             // remembered by name alone would be wrong.
             await(t.writer->remove(t.folder() + "0000000003m00000000.jsonl"));
             t.create("0000000003m00000000.jsonl", 5);
         }},
        {"a sub-folder appears", [](auto& t) { t.create("sub/inner.jsonl", 3); }},
        {"the sub-folder goes",
         [](auto& t) {
             // fs::remove takes away a directory only when it is empty, so the file inside has to
             // go first.
             await(t.writer->remove(t.folder() + "sub/inner.jsonl"));
             fs::remove(t.dir.path() / t.folder() / "sub");
         }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(*this);
        expect_listing_matches_disk();
        // Asked twice: the second answer comes from what the first learnt.
        expect_listing_matches_disk();
    }
}

TEST_F(created_only_listing, a_link_is_read_at_every_listing)
{
    create("0000000001m00000000.jsonl", 4);
    // The target lies outside the listed folder, so it appears in the listing through its link
    // alone.
    const auto target = dir.path() / "target";
    std::ofstream(target, std::ios::binary) << "abc";
    fs::create_symlink(target, dir.path() / folder() / "0000000002m00000000.jsonl");
    expect_listing_matches_disk();
    // The target grows from 3 to 8 bytes while the folder and the link stay as they are, so
    // nothing in the folder itself hints at the change. The temporary stream closes at the end of
    // the statement, which puts the bytes in the file before the listing.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "abcdefgh";
    expect_listing_matches_disk();
}

TEST_F(created_only_listing, threads_listing_while_files_are_created_and_removed_see_whole_files)
{
    // File i always holds i + 1 bytes, so any size a listing reports can be
    // checked against the name it reports it for.
    constexpr int files = 300;
    // Pads the number to 10 digits: 7 becomes "0000000007m00000000.jsonl", which is 10 + 15 = 25
    // characters. The listing threads rely on that length to recognise finished files.
    auto name = [](int i) {
        auto digits = std::to_string(i);
        return std::string(10 - digits.size(), '0') + digits + "m00000000.jsonl";
    };
    std::atomic<bool> done{false};
    // The threads only count mismatches, and the main thread checks the total once they have
    // ended.
    std::atomic<int> wrong{0};
    std::atomic<int> listings{0};
    std::vector<std::thread> listers;
    for (int t = 0; t < 4; ++t) {
        listers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& m : await(reader->list_created_only(folder()))) {
                    const auto base = m.path.substr(folder().size());
                    if (base.size() != 25) {
                        // A file being written, under its temporary name.
                        continue;
                    }
                    const int i = std::stoi(base.substr(0, 10));
                    // A size that does not fit the name would mean a half-written file or one
                    // file's size reported for another.
                    if (m.size != static_cast<std::uint64_t>(i + 1)) {
                        ++wrong;
                    }
                }
                ++listings;
            }
        });
    }
    for (int i = 0; i < files; ++i) {
        create(name(i), static_cast<std::size_t>(i + 1));
        // Rounds 2, 5, 8 and so on remove the file made one round earlier, so files vanish while
        // listings run. Of the 300 files, 100 go and 200 remain.
        if (i % 3 == 2) {
            await(writer->remove(folder() + name(i - 1)));
        }
    }
    // Must come before the joins: the listing threads loop until they see it.
    done = true;
    for (auto& t : listers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // With no finished listing, the zero above would prove nothing.
    EXPECT_GT(listings.load(), 0);
    expect_listing_matches_disk();
}

} // namespace
