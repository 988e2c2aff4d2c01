#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache/filesystem_cache.hpp"
#include "storage/cache/filesystem_cached_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "support/counting_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

using test_support::counting_reader;

class filesystem_cache_test : public testing::Test {
protected:
    void SetUp() override
    {
        store_ = std::make_shared<storage::memory_store>();
        writer_ = std::make_shared<storage::memory_writer>(store_, "remote/");
        counting_ = std::make_shared<counting_reader>(std::make_shared<storage::memory_reader>(store_, "remote/"));
        cached_ = std::make_shared<storage::filesystem_cached_reader>(counting_);
        storage::fs_cache_instance().configure(dir_.path() / "cache", 4000);
    }
    void TearDown() override { storage::fs_cache_instance().reset(); }

    void put(const std::string& path, const std::string& text) { await(writer_->put(path, bytes(text))); }

    temp_dir dir_;
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<counting_reader> counting_;
    std::shared_ptr<storage::filesystem_cached_reader> cached_;
};

TEST(filesystem_cache_names, fnv1a_file_names_and_cacheable_paths)
{
    EXPECT_EQ(storage::fs_cache_file_name(""), "cbf29ce484222325");
    EXPECT_EQ(storage::fs_cache_file_name("a"), "af63dc4c8601ec8c");
    const std::pair<const char*, bool> table[] = {
        {"data/chunk.bin", true},
        {"meta.json", true},
        {"_morvenic_log/0001.jsonl", false},
        {"_morvenic_log/0001.jsonl.lz4", false},
        {"x/_catalog/y", false},
        {"branch/next_base", false},
        {"branch/next_base.old", true},
        {"a.jsonl.bak", true},
    };
    for (const auto& [path, cacheable] : table) {
        EXPECT_EQ(storage::is_cacheable_path(path), cacheable) << path;
    }
}

TEST_F(filesystem_cache_test, miss_fetches_whole_object_then_hits_serve_ranges_locally)
{
    put("obj", "0123456789");
    struct row {
        std::int64_t start;
        std::int64_t end;
        const char* expected;
    };
    // Ranges are clamped to the object: negative start counts as 0, an end
    // past the object as its end, an end below the start is empty.
    const row table[] = {{2, 5, "234"}, {0, 0, "0123456789"}, {-3, 2, "01"},   {8, 100, "89"},
                         {12, 0, ""},   {6, 3, ""},           {4, 0, "456789"}};
    const auto first = await(cached_->get("obj", {2, 5}, {}));
    EXPECT_EQ(text_of(first), "234");
    EXPECT_EQ(counting_->fetches(), 1);
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << t.start << ".." << t.end);
        EXPECT_EQ(text_of(await(cached_->get("obj", {t.start, t.end}, {}))), t.expected);
        std::string into(10, '.');
        await(cached_->download_into("obj", {reinterpret_cast<std::uint8_t*>(into.data()), into.size()},
                                     {t.start, t.end}, {}));
    }
    EXPECT_EQ(counting_->fetches(), 1) << "hits must not reach the remote store";

    // A miss of the whole object hands out the remote buffer itself.
    put("whole", "abc");
    const auto whole = await(cached_->get("whole", storage::whole_object, {}));
    EXPECT_EQ(text_of(whole), "abc");
    EXPECT_EQ(storage::fs_cache_instance().stored_bytes(), 13u);

    // A hit whose file vanished falls back to the remote store.
    fs::remove(dir_.path() / "cache" / storage::fs_cache_file_name(counting_->url() + "obj"));
    EXPECT_EQ(text_of(await(cached_->get("obj", {1, 3}, {}))), "12");
    EXPECT_EQ(counting_->fetches(), 3);
}

TEST_F(filesystem_cache_test, download_into_miss_copies_range_and_stores)
{
    put("d", "abcdefgh");
    std::string into(3, '.');
    await(cached_->download_into("d", {reinterpret_cast<std::uint8_t*>(into.data()), 3}, {5, 0}, {}));
    EXPECT_EQ(into, "fgh");
    std::string again(2, '.');
    await(cached_->download_into("d", {reinterpret_cast<std::uint8_t*>(again.data()), 2}, {1, 3}, {}));
    EXPECT_EQ(again, "bc");
    EXPECT_EQ(counting_->fetches(), 1);
}

TEST_F(filesystem_cache_test, admission_limit_and_uncacheable_paths_bypass)
{
    put("quarter", std::string(1000, 'q'));
    put("too_big", std::string(1001, 'b'));
    put("log/1.jsonl", "line");
    for (int i = 0; i < 2; ++i) {
        await(cached_->get("quarter", {}, {}));
        await(cached_->get("too_big", {}, {}));
        await(cached_->get("log/1.jsonl", {}, {}));
    }
    // quarter: one miss; too_big and the log file: every read is remote.
    EXPECT_EQ(counting_->fetches(), 1 + 2 + 2);
    EXPECT_EQ(storage::fs_cache_instance().stored_bytes(), 1000u);
    EXPECT_TRUE(storage::fs_cache_instance().store("k", "v"));
    EXPECT_TRUE(storage::fs_cache_instance().store("k", "other")) << "a known key is not written again";
    EXPECT_EQ(storage::fs_cache_instance().stored_bytes(), 1001u);
}

TEST_F(filesystem_cache_test, eviction_frees_oldest_to_three_quarters_and_hits_refresh)
{
    auto& cache = storage::fs_cache_instance();
    const auto dir = dir_.path() / "cache";
    for (int i = 0; i < 3; ++i) {
        put("o" + std::to_string(i), std::string(1000, char('a' + i)));
        await(cached_->get("o" + std::to_string(i), {}, {}));
        // Distinct ages, oldest first; key files share the age of their data.
        const auto name = storage::fs_cache_file_name(counting_->url() + "o" + std::to_string(i));
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(10 - i);
        fs::last_write_time(dir / name, when);
        fs::last_write_time(dir / (name + ".key"), when);
    }
    // A hit makes o0 the youngest data file.
    EXPECT_EQ(text_of(await(cached_->get("o0", {0, 1}, {}))), "a");
    put("o3", std::string(1000, 'd'));
    put("o4", std::string(1000, 'e'));
    await(cached_->get("o3", {}, {}));
    await(cached_->get("o4", {}, {}));
    EXPECT_LE(cache.stored_bytes(), 3000u);
    storage::filesystem_cache::entry e;
    EXPECT_FALSE(cache.lookup(counting_->url() + "o1", e)) << "the oldest object goes first";
    EXPECT_TRUE(cache.lookup(counting_->url() + "o0", e));
    EXPECT_TRUE(cache.lookup(counting_->url() + "o4", e));
    EXPECT_FALSE(fs::exists(dir / (storage::fs_cache_file_name(counting_->url() + "o1") + ".key")));
    const int before = counting_->fetches();
    EXPECT_EQ(text_of(await(cached_->get("o0", {999, 0}, {}))), "a");
    EXPECT_EQ(counting_->fetches(), before);
}

TEST_F(filesystem_cache_test, configure_rebuilds_catalog_from_key_files)
{
    put("p", "persisted");
    await(cached_->get("p", {}, {}));
    storage::fs_cache_instance().reset();
    EXPECT_FALSE(storage::fs_cache_instance().enabled());
    storage::fs_cache_instance().configure(dir_.path() / "cache", 4000);
    EXPECT_EQ(storage::fs_cache_instance().stored_bytes(), 9u);
    await(cached_->get("p", {}, {}));
    EXPECT_EQ(counting_->fetches(), 1);
}

// Keys beginning with "collide" all name one data file.
std::string colliding_names(std::string_view key)
{
    return key.starts_with("collide") ? std::string("00000000000000aa") : storage::fs_cache_file_name(key);
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two keys whose hashes collide share a data file: storing the second
// replaces the first one's bytes, so the first key must lose its entry and
// fetch again rather than be served the other object.
TEST(filesystem_cache_collisions, a_key_whose_file_another_key_replaced_is_never_served)
{
    temp_dir dir;
    const auto directory = dir.path() / "collisions";
    storage::filesystem_cache cache(colliding_names);
    cache.configure(directory, 1 << 20);
    storage::filesystem_cache::entry e;

    ASSERT_TRUE(cache.store("collide-1", "first bytes"));
    ASSERT_TRUE(cache.store("other", "unrelated"));
    ASSERT_TRUE(cache.store("collide-2", "second"));
    EXPECT_FALSE(cache.lookup("collide-1", e));
    ASSERT_TRUE(cache.lookup("collide-2", e));
    EXPECT_EQ(e.file_name, "00000000000000aa");
    EXPECT_EQ(e.size, 6u);
    EXPECT_EQ(file_text(directory / e.file_name), "second");
    EXPECT_TRUE(cache.lookup("other", e)) << "keys of other files keep their entries";
    EXPECT_EQ(cache.stored_bytes(), 6u + 9u);

    // Stored again, the first key takes the file back from the second.
    ASSERT_TRUE(cache.store("collide-1", "first bytes"));
    EXPECT_FALSE(cache.lookup("collide-2", e));
    ASSERT_TRUE(cache.lookup("collide-1", e));
    EXPECT_EQ(e.size, 11u);
    EXPECT_EQ(file_text(directory / e.file_name), "first bytes");
    EXPECT_EQ(cache.stored_bytes(), 11u + 9u);

    // A rebuild from the key files agrees with what the file holds.
    cache.configure(directory, 1 << 20);
    EXPECT_TRUE(cache.lookup("collide-1", e));
    EXPECT_FALSE(cache.lookup("collide-2", e));
    EXPECT_EQ(cache.stored_bytes(), 11u + 9u);
}

// Threads store colliding keys over and over while others read what the
// catalog names: whatever entry a reader finds, the file holds that key's
// bytes.
TEST(filesystem_cache_collisions, readers_never_see_another_keys_bytes_while_colliding_keys_are_stored)
{
    temp_dir dir;
    storage::filesystem_cache cache(colliding_names);
    cache.configure(dir.path() / "stress", 1 << 20);
    const auto value_of = [](int k) { return "bytes of key " + std::to_string(k) + std::string(std::size_t(k), '.'); };
    std::atomic<bool> stop{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                const int k = (w * 7 + i) % 6;
                EXPECT_TRUE(cache.store("collide-" + std::to_string(k), value_of(k)));
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                // Readers pause between reads so that stores get the lock.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const int k = (r + i) % 6;
                std::shared_lock lock(cache.mutex());
                const auto* e = cache.find_locked("collide-" + std::to_string(k));
                if (e == nullptr) {
                    continue;
                }
                EXPECT_EQ(file_text(cache.directory_locked() / e->file_name), value_of(k));
                ++checked;
            }
        });
    }
    for (int w = 0; w < 3; ++w) {
        threads[std::size_t(w)].join();
    }
    stop.store(true);
    for (std::size_t t = 3; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_GT(checked.load(), 0);
}

// Two processes store the same keys into one small directory at the same
// time, evicting each other's files, while a third watches: every data file
// that can be seen holds its object's whole bytes, and no temporary file
// remains.
TEST(filesystem_cache_processes, two_processes_share_one_directory)
{
    temp_dir dir;
    const auto cache_dir = dir.path() / "shared";
    fs::create_directories(cache_dir);
    constexpr int objects = 60;
    constexpr std::uint64_t budget = 64 * 1024;
    auto content_of = [](int i) { return std::string(200 + i * 37, char('a' + i % 26)); };
    std::map<std::string, std::string> expected_by_file;
    for (int i = 0; i < objects; ++i) {
        expected_by_file[storage::fs_cache_file_name("key" + std::to_string(i))] = content_of(i);
    }
    const auto stop_file = dir.path() / "stop";

    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        int bad = 0;
        const auto deadline = std::chrono::steady_clock::now() + bounded;
        while (!fs::exists(stop_file) && bad == 0 && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
                const auto found = expected_by_file.find(it->path().filename().string());
                if (found == expected_by_file.end()) {
                    continue;
                }
                std::ifstream in(it->path(), std::ios::binary);
                if (!in) {
                    continue; // evicted meanwhile
                }
                const std::string got((std::istreambuf_iterator<char>(in)), {});
                bad += got != found->second;
            }
        }
        ::_exit(bad == 0 ? 0 : 1);
    }
    auto run = [&] {
        storage::filesystem_cache mine;
        mine.configure(cache_dir, budget);
        for (int round = 0; round < 40; ++round) {
            for (int i = 0; i < objects; ++i) {
                mine.store("key" + std::to_string((i * 7 + round) % objects), content_of((i * 7 + round) % objects));
            }
            // Forget what this process stored so that the next round writes
            // again, as after a restart.
            mine.reset();
            mine.configure(cache_dir, budget);
        }
    };
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        try {
            run();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    // The watcher stops however this process leaves the test.
    struct stop_guard {
        fs::path file;
        ~stop_guard() { std::ofstream(file) << "stop"; }
    } stop{stop_file};
    EXPECT_NO_THROW(run());
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    std::ofstream(stop_file) << "stop";
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a partly written data file was visible";

    storage::filesystem_cache fresh;
    fresh.configure(cache_dir, budget);
    // Neither process counts the files the other stored since its last scan,
    // so together they may leave more than one budget behind, never much more
    // than one budget each.
    EXPECT_LE(fresh.stored_bytes(), 2 * budget);
    for (const auto& e : fs::directory_iterator(cache_dir)) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
    int served = 0;
    for (int i = 0; i < objects; ++i) {
        storage::filesystem_cache::entry e;
        if (!fresh.lookup("key" + std::to_string(i), e)) {
            continue;
        }
        std::ifstream in(cache_dir / e.file_name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, content_of(i)) << i;
        ++served;
    }
    EXPECT_GT(served, 0);
}

} // namespace
