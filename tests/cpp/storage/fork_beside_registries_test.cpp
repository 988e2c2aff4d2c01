// Forks while other threads use the storage layer's process-wide registries:
// each child still opens, reads and writes through them.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache/cached_reader.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "storage/linked/platform_client.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/fork_beside.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

std::string stored_text(storage::memory_store& store, const std::string& key)
{
    return store.read([&](const storage::memory_store::map_type& map) {
        const auto it = map.find(key);
        return it == map.end() ? std::string("<missing>") : std::string(it->second.second.as_string_view());
    });
}

// The parent's threads keep rewriting one object and reading another
// while it forks. A child finds the store by name again, reads what the
// parent wrote before the fork and writes and reads an object of its own.
TEST(fork_beside_registries, children_forked_beside_memory_store_reads_and_writes_read_and_write_it)
{
    const std::string name = "fork-beside-store";
    const auto store = storage::get_memory_store(name);
    auto writer = std::make_shared<storage::memory_writer>(store, "ds");
    await(writer->put("fixed", bytes("written before the forks")));
    std::atomic<int> turn{0};
    std::atomic<int> wrong{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            const int i = turn.fetch_add(1, std::memory_order_relaxed);
            if (i % 2 == 0) {
                await(writer->put("busy", bytes(std::to_string(i))));
                // Opening by name takes the registry's lock.
                (void)storage::get_memory_store(name);
            } else if (stored_text(*store, "ds/fixed") != "written before the forks") {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [&] {
            const auto found = storage::get_memory_store(name);
            if (found != store || stored_text(*found, "ds/fixed") != "written before the forks") {
                return false;
            }
            auto own = std::make_shared<storage::memory_writer>(found, "ds");
            await(own->put("child", bytes("the child's")));
            auto reader = std::make_shared<storage::memory_reader>(found, "ds");
            return stored_text(*found, "ds/child") == "the child's" &&
                   await(reader->length("fixed")) ==
                       static_cast<std::int64_t>(std::string("written before the forks").size());
        });
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(wrong.load(), 0);
}

struct registry_case {
    const char* name;
    // What the parent's threads do in a loop, and what a child does once;
    // both check what they got.
    std::function<bool()> use;
};

// Each case takes a registry's lock on the open, read or commit path.
TEST(fork_beside_registries, children_forked_beside_registry_users_take_the_registries)
{
    temp_dir dir;
    const auto synced = (dir.path() / "a").string() + "/";
    std::filesystem::create_directories(synced);
    const auto several = (dir.path() / "several").string() + "/";
    for (const auto* name : {"b", "c", "d"}) {
        std::filesystem::create_directories(several + name);
    }
    const char* env_token = std::getenv("TALLOWMERE_TOKEN");
    const std::string expected_token = env_token == nullptr ? "" : env_token;
    const auto store = storage::get_memory_store("fork-beside-cached");
    await(std::make_shared<storage::memory_writer>(store, "ds")->put("meta", bytes("12345")));
    const auto cached = std::make_shared<storage::cached_reader>(std::make_shared<storage::memory_reader>(store, "ds"));
    storage::create_global_cache(1 << 20);
    // The meta read fills the cache; later reads are hits under its lock.
    ASSERT_EQ(await(cached->meta("meta"))->size, 5U);

    const std::vector<registry_case> cases = {
        {"cloud provider constructors", [] { return storage::cloud_providers().http_reader != nullptr; }},
        {"platform client", [&] { return storage::current_platform_token() == expected_token; }},
        {"link factories", [] { return client::links_factory_for_token("token") != nullptr; }},
        {"file syncs",
         [&] {
             storage::impl::note_unsynced_directory(synced + "file");
             return storage::impl::sync_noted_directories(synced, "") == 0;
         }},
        // Several directories: synced at once on the threads kept for it
        // in the parent, one after the other in a child, which has none of
        // them.
        {"file syncs on the kept threads",
         [&] {
             for (const auto* name : {"b/", "c/", "d/"}) {
                 storage::impl::note_unsynced_directory(several + name + "file");
             }
             return storage::impl::sync_noted_directories(several, "") == 0;
         }},
        {"global read caches",
         [&] {
             const auto meta = await(cached->meta("meta"));
             return meta && meta->size == 5U;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> wrong{0};
        const auto outcome = test_support::fork_beside(
            [&] {
                if (!c.use()) {
                    wrong.fetch_add(1, std::memory_order_relaxed);
                }
            },
            c.use, 30);
        EXPECT_EQ(outcome.children, 30);
        EXPECT_EQ(outcome.failed, 0);
        EXPECT_EQ(wrong.load(), 0);
    }
    storage::create_global_cache(0);
}

} // namespace
