// The redis cache against a private redis-server.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "redis_server.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/counting_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
using test_support::counting_reader;

// The counting reader reports this url while the objects themselves sit in a memory store. The
// cache keys that the tests look up directly are this prefix followed by the object path, so the
// trailing slash is part of each key.
constexpr const char* remote_url = "s3://bucket/ds/";
constexpr const char* commit_path = "_morvenic_log/main/0000000001c00000000.jsonl";

// One server serves the whole suite, and the cache under test is a single shared instance, so each
// test flushes the server and configures the cache on entry and resets the cache on exit. Tests
// act through the cache or its wrappers, then use client_ to look at the server directly, which
// tells a stored value apart from one the wrapped reader supplied.
class redis_test : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the binary server_ stays null, and SetUp then fails each test instead of
        // skipping it.
        if (redis_server::available()) {
            server_ = std::make_unique<redis_server>();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override
    {
        if (!server_) {
            // A fatal failure in SetUp keeps the test body from running, but TearDown still runs,
            // so the cache reset there must cope with a cache that was not configured.
            FAIL() << redis_server_binary << " is not installed";
        }
        ASSERT_TRUE(server_->ready()) << "redis-server did not start";
        client_ = std::make_unique<redis_client>(server_->port());
        // Several tests reuse keys such as "k", and the server outlives each test, so leftovers
        // would turn expected misses into hits.
        client_->flush();
        storage::redis_cache_configure(cache(), server_->url());
    }
    void TearDown() override { storage::redis_cache_reset(cache()); }

    static storage::redis_cache& cache() { return storage::redis_cache_instance(); }

    // A reader of a remote-looking url over a memory store holding `objects`.
    std::shared_ptr<counting_reader> remote_reader(const std::vector<std::pair<std::string, std::string>>& objects)
    {
        // The counter gives each call a store name of its own, so objects written for one test do
        // not show up in another that uses the same paths.
        static int serial = 0;
        auto store = storage::get_memory_store("redis-test-" + std::to_string(serial++));
        auto writer = std::make_shared<storage::memory_writer>(store, "");
        for (const auto& [path, content] : objects) {
            // Seeding goes through the plain memory writer, so it neither raises the reader's
            // counters nor touches redis.
            await(writer->put(path, bytes(content)));
        }
        return std::make_shared<counting_reader>(writer->get_reader(), remote_url);
    }

    static std::unique_ptr<redis_server> server_;
    std::unique_ptr<redis_client> client_;
};

std::unique_ptr<redis_server> redis_test::server_;

TEST_F(redis_test, operations_store_with_their_time_to_live)
{
    // The explicit length of 7 keeps the embedded NUL; built from the literal alone, the string
    // would end after "bin" and the test would not cover binary values.
    storage::redis_cache_set(cache(), "k1", std::string("bin\0ary", 7));
    std::string out;
    ASSERT_TRUE(storage::redis_cache_get(cache(), "k1", out));
    EXPECT_EQ(out, std::string("bin\0ary", 7));
    const auto ttl = client_->ttl("k1");
    // With no lifetime given, the entry gets 86400 seconds, one day. The lower bound leaves a few
    // minutes for time passing between the write and this check.
    EXPECT_GT(ttl, 86000);
    EXPECT_LE(ttl, 86400);

    storage::redis_cache_set(cache(), "k2", "v2", 10);
    EXPECT_GT(client_->ttl("k2"), 0);
    EXPECT_LE(client_->ttl("k2"), 10);

    EXPECT_FALSE(storage::redis_cache_get(cache(), "absent", out));
    // The absent key sits between two present ones, so the checks below show that results keep the
    // position of their keys and a miss leaves an empty slot.
    const std::vector<std::string> keys{"k1", "absent", "k2"};
    const auto values = storage::redis_cache_mget(cache(), keys);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], std::string("bin\0ary", 7));
    EXPECT_FALSE(values[1]);
    EXPECT_EQ(values[2], "v2");

    // The result counts keys actually removed: three are passed, one is absent, so 2.
    EXPECT_EQ(storage::redis_cache_unlink(cache(), keys), 2);
    EXPECT_FALSE(client_->get("k1"));
    // Redis rejects UNLINK without a key, yet an empty list has to yield a plain 0 here.
    EXPECT_EQ(storage::redis_cache_unlink(cache(), {}), 0);
}

TEST_F(redis_test, tombstone_never_replaces_an_index)
{
    const auto key = storage::commit_index_key(remote_url, "_morvenic_log/main/", storage::commit_id_text(3));
    const auto record = storage::make_commit_index_record("0000000003cabcdefgh.jsonl", 10, 20);
    const auto index = storage::encode_commit_index(std::vector{*record});
    storage::redis_cache_set(cache(), key, index);

    // The key already holds an index, so the call must report false and leave the value alone.
    EXPECT_FALSE(storage::redis_cache_set_if_absent(cache(), key, storage::commit_index_tombstone,
                                                    storage::commit_index_tombstone_ttl_seconds));
    EXPECT_EQ(client_->get(key), index) << "an existing commit stays visible";
    // The refused write must not touch the expiry either: a tombstone's lifetime is at most 10
    // seconds, so a value above 86000 can only be the index's own.
    EXPECT_GT(client_->ttl(key), 86000);

    const auto empty_id = storage::commit_index_key(remote_url, "_morvenic_log/main/", storage::commit_id_text(4));
    EXPECT_TRUE(storage::redis_cache_set_if_absent(cache(), empty_id, storage::commit_index_tombstone,
                                                   storage::commit_index_tombstone_ttl_seconds));
    EXPECT_EQ(client_->get(empty_id), "T");
    EXPECT_GT(client_->ttl(empty_id), 0);
    EXPECT_LE(client_->ttl(empty_id), 10);
}

TEST_F(redis_test, a_dropped_connection_is_reconnected_at_once)
{
    storage::redis_cache_set(cache(), "k", "v");
    std::string out;
    // Connect every pooled connection, then have the server drop them all.
    for (std::size_t i = 0; i < storage::redis_pool::size; ++i) {
        // One read per pool slot reaches every connection only if the cache takes them in turn;
        // the loops after the kill and in the fork test depend on the same rotation.
        ASSERT_TRUE(storage::redis_cache_get(cache(), "k", out));
    }
    // SKIPME yes spares the connection that sends the command, so client_ itself stays usable.
    client_->command("CLIENT KILL TYPE normal SKIPME yes");
    for (std::size_t i = 0; i < storage::redis_pool::size; ++i) {
        // Clearing first keeps the "v" from an earlier read from passing as a fresh result.
        out.clear();
        // The first read on each dropped connection must already hit, so reconnecting has to
        // happen inside that call and not cost a miss.
        EXPECT_TRUE(storage::redis_cache_get(cache(), "k", out)) << "connection " << i;
        EXPECT_EQ(out, "v");
    }
}

TEST_F(redis_test, a_forked_child_opens_connections_of_its_own)
{
    storage::redis_cache_set(cache(), "k", "v");
    std::string out;
    for (std::size_t i = 0; i < storage::redis_pool::size; ++i) {
        ASSERT_TRUE(storage::redis_cache_get(cache(), "k", out));
    }
    // Taken while the parent's pool is fully connected, so any increase seen later comes from the
    // child.
    const auto clients_before = client_->connected_clients();
    const pid_t child = ::fork();
    // The child reports only through its exit code. It leaves by _exit, which skips static
    // destructors and so keeps the child's copy of server_ from being torn down while the parent
    // still needs the server.
    if (child == 0) {
        bool hits = true;
        for (std::size_t i = 0; i < storage::redis_pool::size; ++i) {
            std::string value;
            // The read comes first in the expression so that it runs in every round; with hits in
            // front, one failure would short-circuit the rest and leave connections unopened.
            hits = storage::redis_cache_get(cache(), "k", value) && value == "v" && hits;
        }
        redis_client inspector(server_->port());
        // The parent's sockets stay open while it waits, so the child adds one connection per pool
        // slot plus the inspector. With a pool of 4 and 5 clients before, the total must be 10;
        // inherited sockets would give only 6.
        const bool own =
            inspector.connected_clients() == clients_before + static_cast<long long>(storage::redis_pool::size) + 1;
        ::_exit(hits && own ? 0 : 1);
    }
    // On Linux -1 does not decode as a normal exit, so a failed fork or wait also fails the check
    // below.
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child shared its parent's sockets";
    // The parent's own connections must still answer correctly after the child has used and closed
    // its own.
    for (std::size_t i = 0; i < storage::redis_pool::size; ++i) {
        EXPECT_TRUE(storage::redis_cache_get(cache(), "k", out));
    }
}

TEST_F(redis_test, scan_finds_a_branch_keys)
{
    for (const auto* k : {"s3://b/_morvenic_log/main/1", "s3://b/_morvenic_log/main/2", "s3://b/_morvenic_log/dev/1"}) {
        storage::redis_cache_set(cache(), k, "x");
    }
    // The fillers make the keyspace far larger than one SCAN reply usually covers, so the matches
    // are found reliably only if the cursor is followed to the end.
    for (int i = 0; i < 1500; ++i) {
        storage::redis_cache_set(cache(), "filler" + std::to_string(i), "x");
    }
    auto keys = storage::redis_cache_scan(cache(), "s3://b/_morvenic_log/main/*");
    // SCAN returns keys in no particular order. It may also repeat a key, and the exact comparison
    // below would reject a duplicate.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"s3://b/_morvenic_log/main/1", "s3://b/_morvenic_log/main/2"}));
}

TEST_F(redis_test, whole_and_range_reads_are_cached_under_their_keys)
{
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    auto inner = remote_reader({{commit_path, content}});
    auto cached = std::make_shared<storage::redis_cached_reader>(inner);
    struct row {
        storage::byte_range range;
        std::string key;
        std::string expected;
    };
    const std::string base = std::string(remote_url) + commit_path;
    // Ranges are half-open: {10, 20} covers 10 bytes, "abcdefghij". The whole object comes first
    // and is cached by the time the ranges are read, yet each range must still miss once, so
    // ranges are not cut from the cached whole.
    const std::vector<row> rows = {
        {storage::whole_object, base, content},
        {{10, 20}, base + "_range_10_20", content.substr(10, 10)},
        {{0, 20}, base + "_range_0_20", content.substr(0, 20)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        const int before = inner->gets;
        EXPECT_EQ(text_of(await(cached->get(commit_path, r.range, {}))), r.expected);
        EXPECT_EQ(inner->gets, before + 1) << "a miss reads the wrapped reader";
        EXPECT_EQ(client_->get(r.key), r.expected);
        EXPECT_GT(client_->ttl(r.key), 86000);
        EXPECT_EQ(text_of(await(cached->get(commit_path, r.range, {}))), r.expected);
        EXPECT_EQ(inner->gets, before + 1) << "a hit does not";
    }
}

TEST_F(redis_test, only_commit_files_are_cached_and_errors_never)
{
    auto inner = remote_reader({{"chunks/0001", "chunk"}});
    auto cached = std::make_shared<storage::redis_cached_reader>(inner);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(await(cached->get("chunks/0001", storage::whole_object, {}))), "chunk");
    }
    // Both reads reached the wrapped reader, so the non-commit path was not served from the cache.
    EXPECT_EQ(inner->gets, 2);
    EXPECT_FALSE(client_->get(std::string(remote_url) + "chunks/0001"));

    failure_text<storage::storage_key_not_found>(cached->get("missing.jsonl", storage::whole_object, {}));
    EXPECT_FALSE(client_->get(std::string(remote_url) + "missing.jsonl"));
    failure_text<storage::storage_key_not_found>(cached->get("missing.jsonl", storage::whole_object, {}));
    // Two chunk reads plus two failed reads make 4: the second failure was asked for again, not
    // remembered.
    EXPECT_EQ(inner->gets, 4);
}

TEST_F(redis_test, meta_is_cached_but_absence_is_not)
{
    auto inner = remote_reader({{commit_path, "{}\n"}});
    auto cached = std::make_shared<storage::redis_cached_reader>(inner);
    const auto key = std::string(remote_url) + commit_path + "_meta";

    const auto first = await(cached->meta(commit_path));
    ASSERT_TRUE(first);
    EXPECT_EQ(inner->metas, 1);
    ASSERT_TRUE(client_->get(key));
    const auto second = await(cached->meta(commit_path));
    EXPECT_EQ(inner->metas, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, first->path);
    EXPECT_EQ(second->size, 3u);
    EXPECT_EQ(second->etag, first->etag);

    // A damaged value is a miss and is replaced by the next fill.
    client_->set(key, std::string(19, 'x'));
    // The 19 filler bytes do not decode, so the call falls through to the wrapped reader, which
    // raises metas to 2, and still returns a result.
    EXPECT_TRUE(await(cached->meta(commit_path)));
    EXPECT_EQ(inner->metas, 2);
    EXPECT_EQ(storage::decode_cached_meta(client_->get(key).value())->size, 3u);

    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(await(cached->meta("_morvenic_log/main/0000000009cnothere.jsonl")));
    }
    // Two more lookups on top of the earlier 2: an absent object is asked for each time, so a
    // commit that appears later is not hidden by a cached absence.
    EXPECT_EQ(inner->metas, 4);
}

TEST_F(redis_test, wrapper_forwards_once_the_cache_is_off)
{
    auto inner = remote_reader({{commit_path, "{}\n"}});
    auto cached = std::make_shared<storage::redis_cached_reader>(inner);
    // The wrapper was built while the cache was on, so it has to notice the change on each call.
    // TearDown resets again, which means a repeated reset must be harmless.
    storage::redis_cache_reset(cache());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(await(cached->get(commit_path, storage::whole_object, {}))), "{}\n");
    }
    EXPECT_EQ(inner->gets, 2);
    EXPECT_FALSE(client_->get(std::string(remote_url) + commit_path));
}

TEST_F(redis_test, cached_writer_wraps_its_readers_and_writes_around_the_cache)
{
    auto store = storage::get_memory_store("redis-writer-test");
    auto plain = std::make_shared<storage::memory_writer>(store, "ds");
    auto w = std::make_shared<storage::redis_cached_writer>(plain);
    await(w->put(commit_path, bytes("{\"a\":1}\n")));
    EXPECT_FALSE(client_->get(plain->url() + commit_path)) << "writes never fill the cache";
    auto r = w->get_reader();
    ASSERT_NE(dynamic_cast<storage::redis_cached_reader*>(r.get()), nullptr);
    EXPECT_EQ(text_of(await(r->get(commit_path, storage::whole_object, {}))), "{\"a\":1}\n");
    EXPECT_NE(dynamic_cast<storage::redis_cached_writer*>(w->subpath("sub").get()), nullptr);

    const auto etag = await(r->meta(commit_path))->etag;
    // A stale etag must be refused without changing the object, since the next write still
    // succeeds with the etag read before it.
    failure_text<storage::storage_precondition_failed>(w->write_if_match(commit_path, bytes("x"), "stale"));
    await(w->write_if_match(commit_path, bytes("{}\n"), etag));
    failure_text<storage::storage_key_already_exists>(w->write_exclusive(commit_path, bytes("y")));

    // With the cache off, the same writer hands out unwrapped readers and sub-writers; the choice
    // is made at each call, not when the writer is built.
    storage::redis_cache_reset(cache());
    EXPECT_EQ(dynamic_cast<storage::redis_cached_writer*>(w->subpath("sub").get()), nullptr);
    EXPECT_EQ(dynamic_cast<storage::redis_cached_reader*>(w->get_reader().get()), nullptr);
}

// Collects the cache's log lines.
class log_sink final : public base::logger_adapter {
public:
    std::string name() const override { return "redis-test-sink"; }
    void log(int, const std::string& logger, const std::string& message) override
    {
        std::lock_guard lock(mutex);
        // Other loggers also reach the registered sink, so only lines from this logger are kept.
        if (logger == "morvenic.storage") {
            lines.push_back(message);
        }
    }
    std::size_t count_containing(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// This uses a cache object of its own and no fixture, so it runs without a redis-server and leaves
// the shared instance alone.
TEST(redis_unreachable, misses_and_retries_each_connection_at_most_every_five_seconds)
{
    auto sink = std::make_shared<log_sink>();
    base::logger_registry::add(sink);
    storage::redis_cache cache;
    const refusing_loopback_port closed;
    storage::redis_cache_configure(cache, "redis://127.0.0.1:" + std::to_string(closed.port()));
    std::string out;
    // Twelve rounds of a get and a set make 24 operations, enough to come back to connections that
    // have already failed, provided the pool has fewer than 24.
    for (int i = 0; i < 12; ++i) {
        EXPECT_FALSE(storage::redis_cache_get(cache, "k", out));
        storage::redis_cache_set(cache, "k", "v");
    }
    // The exact count fails both if a connection is never tried and if one is retried early. It
    // also assumes the loop finishes within five seconds.
    EXPECT_EQ(sink->count_containing("redis_cache: reconnect failed to 127.0.0.1:"), storage::redis_pool::size)
        << "one attempt per connection, then nothing within five seconds";
    base::logger_registry::remove(sink->name());
    storage::redis_cache_reset(cache);
}

} // namespace
