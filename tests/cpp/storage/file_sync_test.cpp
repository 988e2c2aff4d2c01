// The syncs of the local writer: every written file once, before it becomes
// visible; directories batched, the ones of earlier writes before a created
// object, its own after it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/local_files.hpp"
#include "support/sync_recorder.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
using storage::sync_target;
using test_support::sync_recorder;
namespace fs = std::filesystem;

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Index of the first sync matching, or -1.
long position(const std::vector<sync_recorder::sync>& syncs, sync_target target, const std::string& prefix)
{
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        if (syncs[i].target == target && starts_with(syncs[i].path, prefix)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

long count(const std::vector<sync_recorder::sync>& syncs, sync_target target, const std::string& prefix)
{
    return std::count_if(syncs.begin(), syncs.end(),
                         [&](const auto& s) { return s.target == target && starts_with(s.path, prefix); });
}

// Waits until `flushes` flushes of noted directories have begun and not
// returned; false after 20 seconds.
// A hook on the syncs of one directory: its first sync is held until
// `release`, then fails with EIO; the later ones succeed.
class first_sync_held_then_failed {
public:
    explicit first_sync_held_then_failed(std::string directory) : directory_(std::move(directory))
    {
        storage::set_file_sync_hook([this](sync_target target, const std::string& path, int) {
            if (target != sync_target::directory || path != directory_) {
                return 0;
            }
            std::unique_lock lock(mutex_);
            if (++syncs_ > 1) {
                return 0;
            }
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            return EIO;
        });
    }
    first_sync_held_then_failed(const first_sync_held_then_failed&) = delete;
    first_sync_held_then_failed& operator=(const first_sync_held_then_failed&) = delete;

    bool wait_until_held()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int syncs()
    {
        std::lock_guard lock(mutex_);
        return syncs_;
    }

private:
    const std::string directory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    int syncs_ = 0;
};

bool until_flushes_running(std::size_t flushes)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (storage::impl::directory_flushes_running() < flushes) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(local_writer_syncs, files_once_before_their_rename_and_directories_batched_around_a_created_object)
{
    temp_dir dir;
    auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
    const auto root = dir.root();
    await(writer->put("log/counter", bytes("1")));
    sync_recorder recorder({}, [&] { return fs::exists(root + "log/commit"); });
    for (const auto* key : {"data/a/0", "data/a/1", "data/a/2", "data/b/0", "data/b/1"}) {
        await(writer->put(key, bytes(key)));
    }
    const auto etag = storage::file_etag(root + "log/counter");
    await(writer->write_if_match("log/counter", bytes("2"), etag));
    const auto after_writes = recorder.syncs();
    // Files only so far: each temporary file once, nothing of a directory.
    ASSERT_EQ(after_writes.size(), 6u);
    EXPECT_TRUE(std::all_of(after_writes.begin(), after_writes.end(), test_support::is_file_sync));
    EXPECT_EQ(count(after_writes, sync_target::file, root + "data/a/0.tmp."), 1);
    EXPECT_EQ(count(after_writes, sync_target::file, root + "log/counter.tmp."), 1);

    await(writer->write_exclusive("log/commit", bytes("c")));
    const auto syncs = recorder.syncs();
    // The directories made by the writes (log, data, data/a, data/b) add
    // their parents (the root and data) to the ones synced.
    ASSERT_EQ(syncs.size(), 12u);
    const auto dir_a = position(syncs, sync_target::directory, root + "data/a/");
    const auto dir_b = position(syncs, sync_target::directory, root + "data/b/");
    const auto commit = position(syncs, sync_target::file, root + "log/commit");
    const auto log_dir = position(syncs, sync_target::directory, root + "log/");
    EXPECT_EQ(count(syncs, sync_target::directory, root + "data/a/"), 1);
    EXPECT_EQ(count(syncs, sync_target::directory, root + "data/b/"), 1);
    EXPECT_EQ(count(syncs, sync_target::directory, root + "log/"), 1);
    // The earlier names are durable before the created object exists, and
    // its bytes before its name does; the object and the counter renamed
    // beside it share one directory sync, made last.
    EXPECT_GE(dir_a, 6);
    EXPECT_GE(dir_b, 6);
    EXPECT_GE(commit, 6);
    for (const auto at : {dir_a, dir_b, commit}) {
        EXPECT_FALSE(syncs[at].observed) << syncs[at].path;
    }
    EXPECT_TRUE(syncs[log_dir].observed);
    EXPECT_EQ(log_dir, 11);
    EXPECT_EQ(syncs.back().path, root + "log/");

    // Nothing noted is left: the next created object syncs only itself and
    // its directory.
    recorder.clear();
    await(writer->write_exclusive("log/other", bytes("o")));
    const auto alone = recorder.syncs();
    ASSERT_EQ(alone.size(), 2u);
    // The object's bytes are synced under their temporary name, before the
    // object's name is linked to them.
    EXPECT_EQ(alone[0].path.rfind(root + "log/other.tmp.", 0), 0u) << alone[0].path;
    EXPECT_EQ(alone[1].path, root + "log/");
}

TEST(local_writer_syncs, noted_directories_sync_together_each_once_before_the_created_object)
{
    temp_dir dir;
    const auto root = dir.root();
    auto writer = std::make_shared<storage::filesystem_writer>(root);
    constexpr int directories = 40;
    for (int i = 0; i < directories; ++i) {
        await(writer->put("data/" + std::to_string(i) + "/f", bytes("x")));
    }
    // Each directory sync waits (up to a bound) until another one is under
    // way beside it, so a flush that syncs one directory after the other
    // shows as syncs that never overlapped.
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most_in_flight = 0;
    std::vector<sync_recorder::sync> syncs;
    storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
        const bool created = fs::exists(root + "log/commit");
        std::unique_lock lock(mutex);
        syncs.push_back({target, path, created});
        if (target == sync_target::directory && starts_with(path, root + "data/")) {
            ++in_flight;
            most_in_flight = std::max(most_in_flight, in_flight);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return most_in_flight >= 2; });
            --in_flight;
        }
        return 0;
    });
    await(writer->write_exclusive("log/commit", bytes("c")));
    storage::set_file_sync_hook({});

    EXPECT_GE(most_in_flight, 2);
    const auto commit = position(syncs, sync_target::file, root + "log/commit");
    ASSERT_GE(commit, 0);
    for (int i = 0; i < directories; ++i) {
        const auto directory = root + "data/" + std::to_string(i) + "/";
        SCOPED_TRACE(directory);
        EXPECT_EQ(count(syncs, sync_target::directory, directory), 1);
        EXPECT_FALSE(syncs[position(syncs, sync_target::directory, directory)].observed);
    }
    EXPECT_FALSE(syncs[commit].observed);
    // With the parents of the directories made by the puts (the root, data).
    ASSERT_EQ(syncs.size(), static_cast<std::size_t>(directories) + 4);
    EXPECT_EQ(syncs.back().path, root + "log/");
}

// A commit syncs the directories of its datafiles while it claims its id:
// those are not synced again before its commit file; a directory whose early
// sync failed is, and one written into after the early sync began is left to
// the commit file's write.
TEST(local_writer_syncs, names_synced_ahead_are_not_synced_again_before_the_created_object)
{
    struct row {
        const char* name;
        bool fail_first_sync_of_a; // the early sync of data/a/ fails once
    };
    const row table[] = {{"the early sync succeeds", false}, {"the early sync of one directory fails", true}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        auto writer = std::make_shared<storage::filesystem_writer>(root);
        await(writer->put("data/a/0", bytes("a")));
        await(writer->put("data/b/0", bytes("b")));
        int failures_left = r.fail_first_sync_of_a ? 1 : 0;
        sync_recorder recorder(
            [&](sync_target target, const std::string& path) {
                return target == sync_target::directory && path == root + "data/a/" && failures_left-- > 0;
            },
            [&] { return fs::exists(root + "log/commit"); });
        auto early = writer->sync_written_names();
        if (r.fail_first_sync_of_a) {
            EXPECT_EQ(failure_text<storage::write_exception>(std::move(early)),
                      "Failed to sync the directories below " + root + ": Input/output error");
        } else {
            await(std::move(early));
        }
        const auto ahead = recorder.syncs();
        EXPECT_EQ(count(ahead, sync_target::directory, root + "data/a/"), 1);
        EXPECT_EQ(count(ahead, sync_target::directory, root + "data/b/"), 1);
        // With the parents of data, data/a and data/b (the root, data).
        EXPECT_EQ(ahead.size(), 4u);
        recorder.clear();
        await(writer->write_exclusive("log/commit", bytes("c")));
        const auto syncs = recorder.syncs();
        const auto commit = position(syncs, sync_target::file, root + "log/commit");
        ASSERT_GE(commit, 0);
        EXPECT_EQ(count(syncs, sync_target::directory, root + "data/b/"), 0);
        EXPECT_EQ(count(syncs, sync_target::directory, root + "data/a/"), r.fail_first_sync_of_a ? 1 : 0);
        if (r.fail_first_sync_of_a) {
            EXPECT_FALSE(syncs[position(syncs, sync_target::directory, root + "data/a/")].observed);
        }
    }
}

// A directory noted both before and after the mark is synced with the ones
// noted before it; one noted only after it is left for a later flush.
TEST(local_writer_syncs, a_sync_up_to_a_note_takes_the_directories_noted_by_it_and_leaves_the_rest)
{
    temp_dir dir;
    const auto root = dir.root();
    // A directory that is gone counts as synced without a sync.
    for (const auto* name : {"before", "again", "after"}) {
        fs::create_directories(dir.path() / name);
    }
    sync_recorder recorder;
    storage::impl::note_unsynced_directory(root + "before/f");
    storage::impl::note_unsynced_directory(root + "again/f");
    const auto mark = storage::impl::last_directory_note();
    storage::impl::note_unsynced_directory(root + "after/f");
    storage::impl::note_unsynced_directory(root + "again/g");
    EXPECT_EQ(storage::impl::sync_noted_directories(root, {}, mark), 0);
    const auto up_to_mark = recorder.syncs();
    ASSERT_EQ(up_to_mark.size(), 2u);
    EXPECT_EQ(count(up_to_mark, sync_target::directory, root + "before/"), 1);
    EXPECT_EQ(count(up_to_mark, sync_target::directory, root + "again/"), 1);
    recorder.clear();
    EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
    EXPECT_EQ(count(recorder.syncs(), sync_target::directory, root + "after/"), 1);
    // The sync of `again/` covered its later note too.
    EXPECT_EQ(count(recorder.syncs(), sync_target::directory, root + "again/"), 0);
    EXPECT_EQ(count(recorder.syncs(), sync_target::directory, root + "before/"), 0);
}

TEST(local_writer_syncs, memory_storage_makes_none)
{
    sync_recorder recorder;
    auto writer = storage::create_writer("mem://file-sync-none/", {});
    await(writer->put("a/b", bytes("x")));
    await(writer->write_exclusive("a/c", bytes("y")));
    EXPECT_TRUE(recorder.syncs().empty());
}

TEST(local_writer_syncs, a_failed_sync_fails_the_write_and_leaves_no_file)
{
    struct row {
        const char* name;
        sync_target failing;
        const char* failing_path; // below the root
        bool exclusive;           // the write is write_exclusive, else put
        long noted_left;          // syncs of the noted directory by the next created object
    };
    const row table[] = {
        {"put: its temporary file", sync_target::file, "d/k.tmp.", false, 1},
        {"created object: a noted directory", sync_target::directory, "noted/", true, 1},
        {"created object: its file", sync_target::file, "d/k", true, 0},
        {"created object: its directory", sync_target::directory, "d/", true, 0},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        auto writer = std::make_shared<storage::filesystem_writer>(root);
        await(writer->put("noted/earlier", bytes("e")));
        {
            sync_recorder failing([&](sync_target target, const std::string& path) {
                return target == r.failing && starts_with(path, root + r.failing_path);
            });
            auto written = r.exclusive ? writer->write_exclusive("d/k", bytes("v")) : writer->put("d/k", bytes("v"));
            EXPECT_EQ(failure_text<storage::write_exception>(std::move(written)),
                      "Failed to write to " + std::string(r.exclusive ? "d/k" : root + "d/k") + ": Input/output error");
        }
        EXPECT_FALSE(fs::exists(dir.path() / "d/k"));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path() / "d")) {
            left.push_back(e.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << left.front();
        // A directory not synced yet, its failed sync included, stays noted:
        // the next created object syncs it.
        sync_recorder recorder;
        await(writer->write_exclusive("d/k", bytes("v")));
        EXPECT_EQ(count(recorder.syncs(), sync_target::directory, root + "noted/"), r.noted_left);
    }
}

// A directory a write makes is synced in its parent once, with the
// directories noted before the next created object: after a crash it is
// there with the synced files in it. Writes into directories that exist add
// no sync of their parents.
TEST(local_writer_syncs, a_made_directory_is_synced_in_its_parent_once_before_the_created_object)
{
    temp_dir dir;
    const auto root = dir.root();
    auto writer = std::make_shared<storage::filesystem_writer>(root);
    sync_recorder recorder({}, [&] { return fs::exists(root + "log/commit"); });
    await(writer->put("data/a/b/0", bytes("0")));
    // Noted, not synced yet: the put syncs its file alone.
    ASSERT_EQ(recorder.syncs().size(), 1u);
    await(writer->write_exclusive("log/commit", bytes("c")));
    const auto syncs = recorder.syncs();
    // The parents of data, data/a, data/b and log, and the put's own
    // directory, each once, before the created object's name exists.
    for (const auto* parent : {"", "data/", "data/a/", "data/a/b/"}) {
        SCOPED_TRACE(parent);
        long synced = 0;
        for (const auto& sync : syncs) {
            if (sync.target == sync_target::directory && sync.path == root + parent) {
                ++synced;
                EXPECT_FALSE(sync.observed);
            }
        }
        EXPECT_EQ(synced, 1);
    }
    EXPECT_EQ(syncs.back().path, root + "log/");
    EXPECT_TRUE(syncs.back().observed);
    ASSERT_EQ(syncs.size(), 7u);

    // One directory made now, in data/a: only data/a is synced for it.
    recorder.clear();
    await(writer->put("data/a/b/1", bytes("1")));
    await(writer->put("data/a/c/0", bytes("2")));
    await(writer->write_exclusive("log/other", bytes("o")));
    std::vector<std::string> directories;
    for (const auto& sync : recorder.syncs()) {
        if (sync.target == sync_target::directory) {
            directories.push_back(sync.path.substr(root.size()));
        }
    }
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(directories, (std::vector<std::string>{"data/a/", "data/a/b/", "data/a/c/", "log/"}));
}

// A writer whose root does not exist yet makes it with its first write and
// syncs the root's parent at once: no flush of the writer reaches above its
// root. A failed sync of it fails the write and leaves no root behind; the
// next write makes it again.
TEST(local_writer_syncs, a_root_made_by_a_write_is_synced_in_its_parent_before_the_write_returns)
{
    for (const bool fail_once : {false, true}) {
        SCOPED_TRACE(fail_once ? "the parent's sync fails once" : "the parent's sync succeeds");
        temp_dir dir;
        const auto root = dir.root() + "ds/";
        auto writer = std::make_shared<storage::filesystem_writer>(root);
        int failures_left = fail_once ? 1 : 0;
        sync_recorder recorder([&](sync_target target, const std::string& path) {
            return target == sync_target::directory && path == dir.root() && failures_left-- > 0;
        });
        if (fail_once) {
            EXPECT_EQ(failure_text<storage::write_exception>(writer->put("x/f", bytes("f"))),
                      "Failed to sync directory " + dir.root() + ": Input/output error");
            EXPECT_FALSE(fs::exists(dir.path() / "ds"));
            recorder.clear();
        }
        await(writer->put("x/f", bytes("f")));
        const auto syncs = recorder.syncs();
        ASSERT_EQ(syncs.size(), 2u);
        EXPECT_EQ(syncs[0].target, sync_target::directory);
        EXPECT_EQ(syncs[0].path, dir.root());
        EXPECT_EQ(syncs[1].target, sync_target::file);
        EXPECT_TRUE(starts_with(syncs[1].path, root + "x/f.tmp.")) << syncs[1].path;
        // The root's own entries (x) wait for the writer's flush.
        recorder.clear();
        await(writer->sync_written_names());
        std::vector<std::string> directories;
        for (const auto& sync : recorder.syncs()) {
            directories.push_back(sync.path);
        }
        std::sort(directories.begin(), directories.end());
        EXPECT_EQ(directories, (std::vector<std::string>{root, root + "x/"}));
    }
}

// A created object's bytes are synced at once even while another flush of
// the noted directories runs (one made ahead of the commit file, say): only
// its name waits for that flush, and for the directories noted since. The
// hook holds the other flush in its sync of early/ until the test lets it go.
TEST(local_writer_syncs, a_created_objects_bytes_are_synced_while_another_flush_runs)
{
    struct row {
        const char* name;
        bool file_sync_fails; // the created object's first sync fails
    };
    const row table[] = {{"its sync succeeds", false}, {"its sync fails", true}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        auto writer = std::make_shared<storage::filesystem_writer>(root);
        await(writer->put("early/a", bytes("a")));
        std::mutex mutex;
        std::condition_variable changed;
        bool flush_running = false;
        bool released = false;
        bool file_synced_while_held = false;
        int failures_left = r.file_sync_fails ? 1 : 0;
        std::vector<sync_recorder::sync> syncs;
        storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
            const bool linked = fs::exists(root + "log/commit");
            std::unique_lock lock(mutex);
            syncs.push_back({target, path, linked});
            if (target == sync_target::directory && path == root + "early/") {
                flush_running = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
                return 0;
            }
            if (target == sync_target::file && starts_with(path, root + "log/commit")) {
                file_synced_while_held = file_synced_while_held || !released;
                changed.notify_all();
                return failures_left-- > 0 ? EIO : 0;
            }
            return 0;
        });
        // The other flush runs on a thread of its own, not on the queue the
        // writes use.
        int ahead_error = -1;
        std::thread ahead([&] { ahead_error = storage::impl::sync_noted_directories(root, {}); });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return flush_running; }));
        }
        await(writer->put("late/b", bytes("b")));
        auto created = writer->write_exclusive("log/commit", bytes("c"));
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return file_synced_while_held; }));
            released = true;
            changed.notify_all();
        }
        ahead.join();
        EXPECT_EQ(ahead_error, 0);
        if (r.file_sync_fails) {
            EXPECT_EQ(failure_text<storage::write_exception>(std::move(created)),
                      "Failed to write to log/commit: Input/output error");
            EXPECT_FALSE(fs::exists(dir.path() / "log/commit"));
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(dir.path() / "log")) {
                left.push_back(e.path().filename().string());
            }
            EXPECT_TRUE(left.empty()) << left.front();
            // The next created object syncs what the failed one left noted.
            await(writer->write_exclusive("log/commit", bytes("c")));
        } else {
            await(std::move(created));
        }
        storage::set_file_sync_hook({});
        EXPECT_TRUE(fs::exists(dir.path() / "log/commit"));
        // The name waits for the directories noted after the other flush
        // took its own: late/ is synced before log/commit exists, log/ after.
        const auto late = position(syncs, sync_target::directory, root + "late/");
        ASSERT_GE(late, 0);
        EXPECT_FALSE(syncs[static_cast<std::size_t>(late)].observed);
        const auto log = std::find_if(syncs.rbegin(), syncs.rend(), [&](const auto& s) {
            return s.target == sync_target::directory && s.path == root + "log/";
        });
        ASSERT_NE(log, syncs.rend());
        EXPECT_TRUE(log->observed);
    }
}

// Created objects written on several threads while flushes of the noted
// directories run beside them: every object is stored, and each name comes
// after the syncs of its own bytes and of the directory of the put before it.
TEST(local_writer_syncs, created_objects_beside_running_flushes_all_land_after_their_syncs)
{
    temp_dir dir;
    const auto root = dir.root();
    auto writer = std::make_shared<storage::filesystem_writer>(root);
    std::mutex mutex;
    // The syncs made before the name they are for was linked: of a data
    // directory "data/<name>/" and of the bytes "log/<name>.tmp...".
    std::vector<std::string> before_link;
    storage::set_file_sync_hook([&](sync_target, const std::string& path, int) {
        auto name = path.substr(std::min(path.size(), root.size()));
        if (starts_with(name, "data/")) {
            name = name.substr(5, name.find('/', 5) - 5);
        } else if (starts_with(name, "log/")) {
            name = name.substr(4, name.find(".tmp.") - 4);
        } else {
            return 0;
        }
        if (!fs::exists(root + "log/" + name)) {
            std::lock_guard lock(mutex);
            before_link.push_back(path);
        }
        return 0;
    });
    constexpr int threads = 4;
    constexpr int rounds = 20;
    std::atomic<bool> writing{true};
    std::thread flusher([&] {
        while (writing.load()) {
            EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const auto name = std::to_string(t) + "-" + std::to_string(i);
                await(writer->put("data/" + name + "/f", bytes("d")));
                await(writer->write_exclusive("log/" + name, bytes("c")));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    writing.store(false);
    flusher.join();
    storage::set_file_sync_hook({});
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < rounds; ++i) {
            const auto name = std::to_string(t) + "-" + std::to_string(i);
            SCOPED_TRACE(name);
            EXPECT_TRUE(fs::exists(dir.path() / "log" / name));
            // Its data directory (by a flush beside or by its own) and its
            // bytes (under the temporary name) are synced before its name.
            EXPECT_NE(std::find(before_link.begin(), before_link.end(), root + "data/" + name + "/"),
                      before_link.end());
            EXPECT_NE(
                std::find_if(before_link.begin(), before_link.end(),
                             [&](const std::string& p) { return starts_with(p, root + "log/" + name + ".tmp."); }),
                before_link.end());
        }
    }
}

// A flush fails to sync a directory while other flushes wait for it with
// names of their own noted in that directory: each of them fails too (the
// name of a created object is not linked), and the directory stays noted for
// the next flush to retry.
TEST(local_writer_syncs, a_failed_directory_sync_fails_the_flushes_that_waited_for_it)
{
    struct row {
        const char* name;
        bool created_object; // the waiting flush is a created object's, else a sync of the written names
    };
    const row table[] = {{"a created object", true}, {"a sync of the written names", false}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        auto writer = std::make_shared<storage::filesystem_writer>(root);
        await(writer->put("data/f", bytes("d")));
        std::mutex mutex;
        std::condition_variable changed;
        bool failing_sync_held = false;
        bool waiter_started = false;
        bool released = false;
        int data_syncs = 0;
        storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
            std::unique_lock lock(mutex);
            if (target == sync_target::file && starts_with(path, root + "log/commit")) {
                waiter_started = true;
                changed.notify_all();
            }
            if (target != sync_target::directory || path != root + "data/") {
                return 0;
            }
            if (++data_syncs > 1) {
                return 0;
            }
            failing_sync_held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            return EIO;
        });
        int ahead_error = 0;
        std::thread ahead([&] { ahead_error = storage::impl::sync_noted_directories(root, {}); });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return failing_sync_held; }));
        }
        std::optional<async::promise<storage::resource_meta>> created;
        std::optional<async::promise<void>> names;
        if (r.created_object) {
            created = writer->write_exclusive("log/commit", bytes("c"));
        } else {
            names = writer->sync_written_names();
        }
        {
            std::unique_lock lock(mutex);
            if (r.created_object) {
                // Its bytes are synced at once beside the running flush.
                EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiter_started; }));
            } else {
                // It runs on the general queue: it waits once its flush began.
                lock.unlock();
                EXPECT_TRUE(until_flushes_running(2));
                lock.lock();
            }
            released = true;
            changed.notify_all();
        }
        ahead.join();
        EXPECT_EQ(ahead_error, EIO);
        const auto failure = r.created_object ? "Failed to write to log/commit: Input/output error"
                                              : "Failed to sync the directories below " + root + ": Input/output error";
        EXPECT_EQ(created ? failure_text<storage::write_exception>(std::move(*created))
                          : failure_text<storage::write_exception>(std::move(*names)),
                  failure);
        EXPECT_FALSE(fs::exists(dir.path() / "log/commit"));
        // The directory is synced again, by the waiting flush or the next.
        EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        storage::set_file_sync_hook({});
        std::lock_guard lock(mutex);
        EXPECT_EQ(data_syncs, 2);
    }
}

// Created objects written on several threads beside flushes, while some
// directory syncs fail: an object is stored only if no sync of the directory
// of its data failed after its own flush began (marked by its bytes' sync,
// made at the flush's start when another one runs, else after it took the
// directories); one that failed is not stored.
TEST(local_writer_syncs, created_objects_beside_failing_flushes_are_stored_only_if_no_sync_they_waited_for_failed)
{
    temp_dir dir;
    const auto root = dir.root();
    auto writer = std::make_shared<storage::filesystem_writer>(root);
    std::mutex mutex;
    // In the order of the syncs: the last failure of each data directory,
    // and the sync of each object's bytes.
    std::uint64_t order = 0;
    std::map<std::string, std::uint64_t> last_failure;
    std::map<std::string, std::uint64_t> bytes_synced;
    storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
        std::lock_guard lock(mutex);
        const auto at = ++order;
        if (target == sync_target::file && starts_with(path, root + "log/")) {
            const auto name = path.substr(root.size() + 4, path.find(".tmp.") - root.size() - 4);
            bytes_synced.try_emplace(name, at);
            return 0;
        }
        if (target != sync_target::directory || !starts_with(path, root + "data/") || path == root + "data/") {
            return 0;
        }
        if (at % 3 != 0) {
            return 0;
        }
        last_failure[path.substr(root.size() + 5, path.size() - root.size() - 6)] = at;
        return EIO;
    });
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::atomic<bool> writing{true};
    std::thread flusher([&] {
        while (writing.load()) {
            static_cast<void>(storage::impl::sync_noted_directories(root, {}));
        }
    });
    std::mutex outcomes_mutex;
    std::map<std::string, bool> stored;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const auto name = std::to_string(t) + "-" + std::to_string(i);
                await(writer->put("data/" + name + "/f", bytes("d")));
                bool ok = true;
                try {
                    await(writer->write_exclusive("log/" + name, bytes("c")));
                } catch (const storage::write_exception&) {
                    ok = false;
                }
                std::lock_guard lock(outcomes_mutex);
                stored[name] = ok;
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    writing.store(false);
    flusher.join();
    storage::set_file_sync_hook({});
    int stored_count = 0;
    for (const auto& [name, ok] : stored) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::exists(dir.path() / "log" / name), ok);
        if (ok) {
            ++stored_count;
            ASSERT_TRUE(bytes_synced.contains(name));
            if (last_failure.contains(name)) {
                EXPECT_LT(last_failure[name], bytes_synced[name]);
            }
        }
    }
    // Both outcomes came about.
    EXPECT_GT(stored_count, 0);
    EXPECT_LT(stored_count, threads * rounds);
}

// A failed directory sync, whether the hook reports it or throws (as it
// may for want of memory), puts the directory back whole: the next flush
// syncs it again, by a flush or by a sync of that directory alone.
TEST(local_writer_syncs, a_directory_whose_sync_failed_is_synced_by_the_next_flush)
{
    struct row {
        const char* name;
        bool throws; // the hook throws, else returns EIO
        bool alone;  // the failing sync is of the directory alone, else a flush
    };
    const row table[] = {{"a flush, EIO", false, false},
                         {"a flush, out of memory in the hook", true, false},
                         {"the directory alone, EIO", false, true},
                         {"the directory alone, out of memory in the hook", true, true}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        fs::create_directories(dir.path() / "d");
        std::atomic<int> syncs{0};
        storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
            if (target != sync_target::directory || path != root + "d/" || ++syncs > 1) {
                return 0;
            }
            if (r.throws) {
                throw std::bad_alloc();
            }
            return EIO;
        });
        storage::impl::note_unsynced_directory(root + "d/f");
        const int failed = r.alone ? storage::impl::sync_noted_directory(root + "d/")
                                   : storage::impl::sync_noted_directories(root, {});
        EXPECT_EQ(failed, EIO);
        EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        EXPECT_EQ(syncs.load(), 2);
        // Synced now: nothing is left for a later flush.
        EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        storage::set_file_sync_hook({});
        EXPECT_EQ(syncs.load(), 2);
    }
}

// A flush waits for another one that fails to sync a directory it has notes
// in; it fails too, also when it was asked for the notes up to a mark and the
// directory was noted again after the mark, before the failing sync took it.
TEST(local_writer_syncs, a_flush_up_to_a_note_fails_with_a_sync_it_waited_for)
{
    struct row {
        const char* name;
        bool up_to_mark; // the waiting flush is for the notes up to a mark, else all
    };
    const row table[] = {{"every note", false}, {"up to a note, noted again after it", true}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        fs::create_directories(dir.path() / "d");
        first_sync_held_then_failed failing(root + "d/");
        storage::impl::note_unsynced_directory(root + "d/f");
        const auto mark =
            r.up_to_mark ? storage::impl::last_directory_note() : std::numeric_limits<std::uint64_t>::max();
        storage::impl::note_unsynced_directory(root + "d/g");
        int ahead_error = 0;
        std::thread ahead([&] { ahead_error = storage::impl::sync_noted_directories(root, {}); });
        ASSERT_TRUE(failing.wait_until_held());
        int waiting_error = 0;
        std::thread waiting([&] { waiting_error = storage::impl::sync_noted_directories(root, {}, mark); });
        EXPECT_TRUE(until_flushes_running(2));
        failing.release();
        ahead.join();
        waiting.join();
        EXPECT_EQ(ahead_error, EIO);
        EXPECT_EQ(waiting_error, EIO);
        // The waiting flush synced the directory again, or the next one does.
        EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        storage::set_file_sync_hook({});
        EXPECT_EQ(failing.syncs(), 2);
    }
}

// While a flush hangs on a sync, a directory's syncs fail again and again:
// one record of them is kept, not one per failure, and it still fails the
// flush that waited with notes of that directory.
TEST(local_writer_syncs, the_failures_of_one_directory_beside_a_hung_flush_are_kept_once)
{
    temp_dir dir;
    const auto root = dir.root();
    fs::create_directories(dir.path() / "hung");
    fs::create_directories(dir.path() / "d");
    std::mutex mutex;
    std::condition_variable changed;
    bool hung = false;
    bool released = false;
    storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
        if (target != sync_target::directory) {
            return 0;
        }
        std::unique_lock lock(mutex);
        if (path == root + "d/") {
            return released ? 0 : EIO;
        }
        if (path == root + "hung/" && !released) {
            hung = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return 0;
    });
    const auto kept_before = storage::impl::directory_failures_kept();
    storage::impl::note_unsynced_directory(root + "hung/f");
    int hung_error = -1;
    std::thread hanging([&] { hung_error = storage::impl::sync_noted_directories(root + "hung/", {}); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return hung; }));
    }
    storage::impl::note_unsynced_directory(root + "d/f");
    int waiting_error = 0;
    std::thread waiting([&] { waiting_error = storage::impl::sync_noted_directories(root + "d/", {}); });
    EXPECT_TRUE(until_flushes_running(2));
    constexpr int failures = 50;
    for (int i = 0; i < failures; ++i) {
        storage::impl::note_unsynced_directory(root + "d/g" + std::to_string(i));
        EXPECT_EQ(storage::impl::sync_noted_directory(root + "d/"), EIO);
    }
    EXPECT_EQ(storage::impl::directory_failures_kept(), kept_before + 1);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    hanging.join();
    waiting.join();
    EXPECT_EQ(hung_error, 0);
    EXPECT_EQ(waiting_error, EIO);
    EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
    storage::set_file_sync_hook({});
    EXPECT_EQ(storage::impl::directory_failures_kept(), kept_before);
}

// A directory is synced alone (a created object's) while a flush with notes
// in it looks at the set and finds it taken: the flush waits for that sync
// and fails with it, whether it has directories of its own to sync or not.
TEST(local_writer_syncs, a_flush_waits_for_a_sync_of_one_directory_beside_it_and_fails_with_it)
{
    struct row {
        const char* name;
        bool own_directory; // the flush has another directory to sync itself
    };
    const row table[] = {{"nothing else to sync", false}, {"a directory of its own", true}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto root = dir.root();
        fs::create_directories(dir.path() / "d");
        fs::create_directories(dir.path() / "e");
        first_sync_held_then_failed failing(root + "d/");
        storage::impl::note_unsynced_directory(root + "d/f");
        if (r.own_directory) {
            storage::impl::note_unsynced_directory(root + "e/f");
        }
        int alone_error = 0;
        std::thread alone([&] { alone_error = storage::impl::sync_noted_directory(root + "d/"); });
        ASSERT_TRUE(failing.wait_until_held());
        std::atomic<bool> flushed{false};
        int flush_error = 0;
        std::thread flush([&] {
            flush_error = storage::impl::sync_noted_directories(root, {});
            flushed.store(true);
        });
        EXPECT_TRUE(until_flushes_running(2));
        // It waits for the sync it found running.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(flushed.load());
        failing.release();
        alone.join();
        flush.join();
        EXPECT_EQ(alone_error, EIO);
        EXPECT_EQ(flush_error, EIO);
        EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
        storage::set_file_sync_hook({});
        EXPECT_EQ(failing.syncs(), 2);
    }
}

// A flush that leaves by a throw after it took its directories (here the
// other sync it runs beside them throws) puts them back: the next flush
// syncs each of them, and a flush after that finds nothing left.
TEST(local_writer_syncs, the_directories_of_a_flush_left_by_a_throw_are_synced_by_the_next_flush)
{
    temp_dir dir;
    const auto root = dir.root();
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    std::mutex mutex;
    std::map<std::string, int> synced;
    storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
        if (target == sync_target::directory && starts_with(path, root)) {
            std::lock_guard lock(mutex);
            ++synced[path];
        }
        return 0;
    });
    storage::impl::note_unsynced_directory(root + "a/f");
    storage::impl::note_unsynced_directory(root + "b/g");
    EXPECT_THROW(storage::impl::sync_noted_directories_alongside(root, {}, [] { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(storage::impl::directory_flushes_running(), 0U);
    {
        std::lock_guard lock(mutex);
        synced.clear();
    }
    EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
    {
        std::lock_guard lock(mutex);
        const std::map<std::string, int> expected{{root + "a/", 1}, {root + "b/", 1}};
        EXPECT_EQ(synced, expected);
        synced.clear();
    }
    EXPECT_EQ(storage::impl::sync_noted_directories(root, {}), 0);
    storage::set_file_sync_hook({});
    std::lock_guard lock(mutex);
    EXPECT_TRUE(synced.empty());
}

} // namespace
