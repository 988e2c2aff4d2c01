/*
 * Checks the hints kept in redis beside the storage: mirrored commit files, the next id of a
 * branch and the commit index. One test starts a redis-server on a free port and runs the other as
 * a child process whose environment points to it. The child makes commits, then asks for the hints
 * in turn, at times with the storage copy taken away so that only redis can answer. Its steps
 * share one log and one server and build on each other, so their order matters. The parent stops
 * the server once the child has ended.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "forwarding_storage.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/commit/next_base.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

// Runs only inside the child that the test below starts, with a redis
// server behind MORVENIC_REDIS_URL.
TEST(child_process, redis_hints)
{
    // In a normal run of the suite this test skips itself, as it was given no server to talk to.
    if (morvlog_test::child_role() != "redis") {
        GTEST_SKIP() << "child role";
    }
    morvlog_test::install_registry();
    auto store = std::make_shared<storage::memory_store>();
    auto writer = std::make_shared<storage::memory_writer>(store, "ds/");
    const auto url = writer->url();
    ASSERT_TRUE(morvlog::impl::redis_cache_applies(*writer));
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<add_block>(0));
    auto log = await(morvlog::morvlog::create(writer, std::move(ops), std::nullopt));
    // Creation mirrors the meta branch's counter after its first commit.
    EXPECT_EQ(morvlog::impl::mirrored_next_base(url, morvlog::meta_branch_id), std::optional<std::uint32_t>(2));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    for (int i = 1; i <= 3; ++i) {
        auto t = log->begin_transaction(main);
        t->operations.push_back(std::make_unique<add_block>(i));
        await(log->commit(t));
    }
    // Every stored commit file is mirrored: its bytes under the root URL and
    // its path, its metadata under that key and "_meta"; the redis read
    // cache then answers both without storage.
    {
        const std::string path = "_morvenic_log/b1/0000000002m00000000.jsonl";
        const auto stored = await(writer->get_reader()->get(path, {0, 0}, {}));
        const std::string stored_text(reinterpret_cast<const char*>(stored.data()), stored.size());
        std::string mirrored;
        ASSERT_TRUE(storage::redis_cache_get(storage::redis_cache_instance(), url + path, mirrored));
        EXPECT_EQ(mirrored, stored_text);
        std::string meta_value;
        ASSERT_TRUE(storage::redis_cache_get(storage::redis_cache_instance(), url + path + "_meta", meta_value));
        const auto meta = storage::decode_cached_meta(meta_value);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->size, stored.size());
        auto cached = std::make_shared<storage::redis_cached_reader>(
            std::make_shared<morvlog_test::forwarding_reader>(writer->get_reader(), url));
        // With the file gone from storage, both the bytes and the metadata below can come only
        // from redis.
        await(writer->remove(path));
        const auto served = await(cached->get(path, {0, 0}, {}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(served.data()), served.size()), stored_text);
        const auto served_meta = await(cached->meta(path));
        ASSERT_TRUE(served_meta.has_value());
        EXPECT_EQ(served_meta->size, stored.size());
        // Puts the file back, since the folder listing further down must find three files again.
        await(writer->write_exclusive(path, stored));
    }

    // Claims mirror the next base; writes enter the commit index.
    EXPECT_EQ(morvlog::impl::mirrored_next_base(url, "b1"), std::optional<std::uint32_t>(4));
    // The end of the range is not included: 1 to 4 asks for ids 1, 2 and 3, which matches a next
    // base of 4.
    const auto answer = morvlog::impl::read_commit_index(*writer, "b1", 1, 4);
    EXPECT_FALSE(answer.first_missing);
    EXPECT_EQ(answer.files.size(), 3u);

    // A listing the index covers reads no storage; one id short, and the
    // folder is listed and the gap marked.
    auto counted = std::make_shared<morvlog_test::forwarding_reader>(writer->get_reader(), url);
    EXPECT_EQ(await(morvlog::impl::list_commit_files(counted, "b1", 1, 4)).size(), 3u);
    EXPECT_TRUE(counted->listed_paths().empty());
    // Ids 4 and 5 are not in the index, so the folder is read once. The same question below adds
    // no second listing, as the gap is marked by then.
    EXPECT_EQ(await(morvlog::impl::list_commit_files(counted, "b1", 1, 6)).size(), 3u);
    EXPECT_EQ(counted->listed_paths().size(), 1u);
    EXPECT_EQ(await(morvlog::impl::list_commit_files(counted, "b1", 1, 6)).size(), 3u);
    EXPECT_EQ(counted->listed_paths().size(), 1u);

    // An index record whose name is no commit file name is never a path.
    storage::commit_index_record bogus{'c', "/../../x", false, 1, 1};
    // Written straight under the key of id 7, because no commit would produce such a name. The
    // reader has to drop the record and report 7 as missing, as if there were no entry.
    storage::redis_cache_set(storage::redis_cache_instance(),
                             storage::commit_index_key(url, morvlog::branch_log_prefix("b1"), "0000000007"),
                             storage::encode_commit_index(std::vector{bogus}));
    const auto with_bogus = morvlog::impl::read_commit_index(*writer, "b1", 7, 8);
    EXPECT_EQ(with_bogus.first_missing, std::optional<std::uint32_t>(7));
    EXPECT_TRUE(with_bogus.files.empty());

    // A mirrored next base is answered without reading the counter.
    morvlog::impl::cache_next_base(url, "b9", 43);
    // Nothing here stores a counter for b9, so 43 can only be the mirrored value.
    EXPECT_EQ(await(morvlog::impl::read_next_base(writer->get_reader(), "b9")), std::optional<std::uint32_t>(43));
    // A fresh log object sees every commit through the index.
    auto fresh = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(writer));
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    EXPECT_EQ(await(fresh->load_snapshot(branch))->commits.size(), 3u);

    // A branch-id change refreshes the index entries of the meta commits it
    // rewrote, so that other processes, which list the meta branch through
    // the index, see their new times.
    const auto meta_path = morvlog::commit_file::make("_meta", 2, 0, 'c').path;
    // Commit 2 of the meta branch is written by hand, so the counter and its mirror must be moved
    // to 3 by hand as well. The mirror is answered without reading the counter, so an old 2 there
    // would win over the stored 3.
    await(writer->put(meta_path, base::read_buffer::copy_of(std::string(
                                     "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"main\",\"id\":\"m1\"}}\n"))));
    await(writer->put(morvlog::next_base_path("_meta"), base::read_buffer::adopt(morvlog::encode_cas_counter(3))));
    morvlog::impl::cache_next_base(url, morvlog::meta_branch_id, 3);
    ASSERT_EQ(await(morvlog::impl::list_commit_files(writer->get_reader(), "_meta", 1, 3)).size(), 2u);
    const auto indexed = morvlog::impl::read_commit_index(*writer, "_meta", 2, 3);
    ASSERT_EQ(indexed.files.size(), 1u);
    // The index keeps whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The wait of 1.1 seconds always crosses into a new whole second, so the rewritten commit
    // shows a larger time even in whole seconds. The name main and the id m1 match the
    // createBranch operation written above, which is why commit 2 is rewritten.
    await(log->change_branch_id("main", "m1", "m2"));
    const auto reindexed = morvlog::impl::read_commit_index(*writer, "_meta", 2, 3);
    ASSERT_EQ(reindexed.files.size(), 1u);
    EXPECT_GT(reindexed.files[0].last_modified.value(), indexed.files[0].last_modified.value());
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket has to be closed before the port is returned, or the server could not bind to it.
int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

bool accepts(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(s);
    return ok;
}

TEST(commit_index, redis_holds_the_next_base_and_the_commit_index)
{
    if (::access("/usr/bin/redis-server", X_OK) != 0) {
        FAIL() << "/usr/bin/redis-server is not installed";
    }
    const int port = free_port();
    std::string exe = "/usr/bin/redis-server";
    std::string port_arg = std::to_string(port);
    std::string opt_port = "--port", opt_save = "--save", empty, opt_aof = "--appendonly", no = "no";
    char* argv[] = {exe.data(),   opt_port.data(), port_arg.data(), opt_save.data(),
                    empty.data(), opt_aof.data(),  no.data(),       nullptr};
    pid_t server = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A result of 0 means that the server process was started, not that it accepts connections
    // yet; the loop below waits for that, for at most 5 seconds.
    ASSERT_EQ(posix_spawn(&server, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    morvlog_test::temp_dir dir;
    auto c = morvlog_test::start_child(
        "child_process.redis_hints",
        {{"MORVLOG_TEST_CHILD", "redis"}, {"MORVENIC_REDIS_URL", "redis://127.0.0.1:" + std::to_string(port)}},
        dir.root() + "out.txt");
    // The child needs the server to the end, so it is waited for before the server is stopped and
    // reaped.
    const auto [status, output] = morvlog_test::wait_child(c);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 is not proof enough: a child that skipped its test would return it too, so the
    // output must show one passed test.
    EXPECT_TRUE(morvlog_test::passed_one(output)) << output;
}

} // namespace
