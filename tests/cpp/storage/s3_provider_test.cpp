// The S3 reader and writer against a moto_server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "async/when_all.hpp"
#include "s3_client/transport.hpp"
#include "storage/cloud/s3_reader.hpp"
#include "storage/cloud/s3_writer.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/moto_server.hpp"
#include "storage/test_support.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage_test::await;
using storage_test::bytes;
using storage_test::scoped_storage_pool;
using storage_test::text_of;
using test_support::failure_text;

// One moto_server serves the whole suite, and each test gets a bucket of its own, so keys left by
// one test cannot appear in the listings of another.
class s3_provider : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An existing main queue is left in place; one is installed only when the process has none
        // yet.
        if (!async::current_main_queue()) {
            async::main_queue main;
            async::set_current_main_queue(main);
        }
        if (storage_test::moto_server::available()) {
            server_ = new storage_test::moto_server();
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting null is fine, which covers a suite whose server was never created.
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        // A server that is absent or not ready fails the test instead of skipping it. A fatal
        // failure in SetUp also keeps the test body from running.
        if (server_ == nullptr || !server_->ready()) {
            FAIL() << "moto_server (" << storage_test::moto_server_binary << ") could not start on loopback";
        }
        // The pid separates test processes and the counter separates tests within one process.
        bucket_ = "b-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        ASSERT_TRUE(server_->make_bucket(bucket_));
    }

    // The map has no "expiration" entry; tests about refreshing add one. A non-empty endpoint
    // replaces the server's URL.
    storage::credentials_map settings(const std::string& endpoint = "") const
    {
        storage::credentials_map s;
        s["endpoint_url"] = endpoint.empty() ? server_->url() : endpoint;
        s["aws_access_key_id"] = "AKIDLOOPBACK";
        s["aws_secret_access_key"] = "loopback-secret-value";
        s["region_name"] = "us-east-1";
        return s;
    }

    // Hands back the map it was given in a promise that is already fulfilled, so a refresh changes
    // no setting.
    static storage::credentials_refresher same_settings()
    {
        return [](const storage::credentials_map& m, const std::string&) { return async::make_fulfilled_promise(m); };
    }

    std::shared_ptr<storage::s3_writer> writer(const std::string& prefix = "root")
    {
        return storage::make_s3_writer(bucket_ + "/" + prefix, settings(), same_settings());
    }

    static inline storage_test::moto_server* server_ = nullptr;
    static inline int counter_ = 0;
    // Keeps the AWS client from asking the EC2 metadata service for credentials while a test runs.
    test_support::scoped_env no_metadata_{"AWS_EC2_METADATA_DISABLED", "true"};
    std::string bucket_;
};

TEST_F(s3_provider, reads_whole_ranged_and_tail)
{
    auto w = writer();
    const auto meta = await(w->put("a/b", bytes("0123456789")));
    EXPECT_EQ(meta.path, "a/b");
    EXPECT_EQ(meta.size, 10u);
    // The ETag is handed out without the quotes it has in the HTTP header.
    EXPECT_EQ(meta.etag.find('"'), std::string::npos);
    // Cutting to seconds changes nothing, so the time carries no fraction.
    EXPECT_EQ(meta.last_modified, std::chrono::time_point_cast<std::chrono::seconds>(meta.last_modified));
    auto r = w->get_reader();
    struct range_case {
        storage::byte_range range;
        std::string expected;
    };
    // Ranges are half-open and an end of 0 means the end of the object: {2, 5} gives bytes 2 to 4,
    // {7, 0} the last three. An end past the object is clipped, so {8, 100} gives "89", and {4, 4}
    // is empty.
    const range_case cases[] = {
        {{0, 0}, "0123456789"}, {{2, 5}, "234"}, {{7, 0}, "789"}, {{8, 100}, "89"}, {{4, 4}, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text_of(await(r->get("a/b", c.range, {}))), c.expected);
    }
    const auto tagged = await(r->get_with_etag("a/b", {1, 3}, {}));
    EXPECT_EQ(text_of(tagged.buffer), "12");
    EXPECT_EQ(tagged.etag, meta.etag);
    // The failure must have this exception type, and its text must carry the service's error code.
    EXPECT_NE(failure_text<storage::storage_key_not_found>(r->get("missing", {0, 0}, {})).find("code=NoSuchKey"),
              std::string::npos);
    // An empty payload is stored as one carriage return and read as empty.
    EXPECT_EQ(await(w->put("empty", bytes(""))).size, 0u);
    EXPECT_EQ(text_of(await(r->get("empty", {0, 0}, {}))), "");
    // The length is that of the stored object, hence 1, although the put reported the payload size
    // 0.
    EXPECT_EQ(await(r->length("empty")), 1);
}

TEST_F(s3_provider, meta_exists_and_length_agree_on_every_key_spelling)
{
    auto w = writer("m");
    // Leading and doubled slashes are folded away when the key is built, so this object is found
    // under each spelling below.
    await(w->put("/x//y", bytes("abc")));
    auto r = w->get_reader();
    for (const char* spelling : {"x/y", "/x/y", "x//y"}) {
        SCOPED_TRACE(spelling);
        const auto m = await(r->meta(spelling));
        ASSERT_TRUE(m.has_value());
        // The result repeats the caller's spelling, not the folded key.
        EXPECT_EQ(m->path, spelling);
        EXPECT_EQ(m->size, 3u);
        EXPECT_TRUE(await(r->exists(spelling)));
        EXPECT_EQ(await(r->length(spelling)), 3);
        EXPECT_EQ(text_of(await(r->get(spelling, {0, 0}, {}))), "abc");
    }
    // "x" is only a prefix of a key, and a prefix does not count as an object.
    EXPECT_FALSE(await(r->meta("x")).has_value());
    EXPECT_FALSE(await(r->exists("x/y/z")));
    // A missing object is reported as -1 here, not as an exception.
    EXPECT_EQ(await(r->length("nothing")), -1);
}

TEST_F(s3_provider, download_into_fills_the_destination_exactly_or_fails)
{
    auto w = writer("d");
    await(w->put("k", bytes("0123456789")));
    auto r = w->get_reader();
    // The filler would show up in the comparison if a byte were left unwritten.
    std::vector<std::uint8_t> four(4, 'z');
    await(r->download_into("k", four, {2, 6}, {}));
    EXPECT_EQ(std::string(four.begin(), four.end()), "2345");
    struct short_case {
        const char* name;
        std::size_t size;
        storage::byte_range range;
    };
    // The object has 10 bytes. The first case leaves 10 of 20 bytes unfilled, the second asks for
    // 4 bytes and gets the 2 from offset 8, and the third has 10 bytes for a buffer of 3.
    const short_case cases[] = {{"whole object into a larger buffer", 20, {0, 0}},
                                {"range past the end", 4, {8, 12}},
                                {"body longer than the buffer", 3, {0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> destination(c.size, 'z');
        EXPECT_THROW(await(r->download_into("k", destination, c.range, {})), storage::exception);
    }
    std::vector<std::uint8_t> any(4);
    // A missing key keeps its own exception type, so callers can tell it from a body of the wrong
    // size.
    EXPECT_THROW(await(r->download_into("missing", any, {0, 4}, {})), storage::storage_key_not_found);
}

TEST_F(s3_provider, listing_whole_filtered_paged_and_by_directory)
{
    auto w = writer("l");
    std::vector<async::promise<storage::resource_meta>> puts;
    // The names put "a" next to "ab" and "a.txt" to tell a plain string prefix from a directory.
    for (const char* name : {"a/x", "a/y/z", "ab/y", "a.txt", "sub/x/1", "sub/y/2", "sub/z"}) {
        puts.push_back(w->put(name, bytes(name)));
    }
    await(async::when_all(std::move(puts)));
    auto r = w->get_reader();
    std::vector<std::string> paths;
    for (const auto& m : await(r->list("a"))) {
        paths.push_back(m.path);
    }
    // list() matches by string prefix, so "a.txt" and "ab/y" belong to "a" too. The order is by
    // byte: '.' sorts before '/', and '/' before 'b'. Paths come without the writer's own prefix
    // "l".
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "a/x", "a/y/z", "ab/y"}));
    paths.clear();
    // The second argument is an exclusive starting point: "a/y/z" itself and what sorts before it
    // are left out.
    for (const auto& m : await(r->list_filtered("", "a/y/z"))) {
        paths.push_back(m.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"ab/y", "sub/x/1", "sub/y/2", "sub/z"}));
    const auto dirs = await(r->list_dirs("sub"));
    // Only the directories directly below are listed, without a trailing slash; "sub/z" is an
    // object and does not appear.
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), (std::vector<std::string>{"sub/x", "sub/y"}));
    int pages = 0;
    await(r->list_iter("nothing-here", [&](const storage::meta_list& page) {
        ++pages;
        EXPECT_TRUE(page.empty());
        return true;
    }));
    // A listing without matches still calls back once, with an empty page.
    EXPECT_EQ(pages, 1);
    auto sub = r->subpath("sub");
    EXPECT_EQ(sub->url(), "s3://" + bucket_ + "/l/sub/");
    // Paths of the derived reader are relative to "sub", so the empty prefix covers the three
    // objects under it.
    EXPECT_EQ(await(sub->list("")).size(), 3u);
}

TEST_F(s3_provider, conditional_writes_refuse_only_other_writers)
{
    auto w = writer("c");
    const auto first = await(w->write_exclusive("claim", bytes("one")));
    EXPECT_EQ(first.size, 3u);
    // The claim exists by now, so even the writer that made it cannot claim it again with another
    // body. The message ends in a space.
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(w->write_exclusive("claim", bytes("two"))),
              "Object already exists: claim ");
    auto other = writer("c");
    // Equal content makes no difference: the same bytes from a second writer are refused too.
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(other->write_exclusive("claim", bytes("one"))),
              "Object already exists: claim ");
    const auto replaced = await(w->write_if_match("claim", bytes("three"), first.etag));
    EXPECT_NE(replaced.etag, first.etag);
    // The replacement changed the ETag, so the first one no longer matches.
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("claim", bytes("four"), first.etag)),
              "ETag mismatch: claim ");
    // Quotes around the ETag are the caller's choice.
    await(w->write_if_match("claim", bytes("five"), "\"" + replaced.etag + "\""));
    // The refused "four" left no trace, and the last accepted write stands.
    EXPECT_EQ(text_of(await(w->get_reader()->get("claim", {0, 0}, {}))), "five");
    EXPECT_EQ(await(w->write_exclusive("empty-claim", bytes(""))).size, 0u);
}

TEST_F(s3_provider, removals_of_one_a_prefix_and_batches)
{
    auto w = writer("r");
    for (const char* name : {"a", "a/x", "a/y/z", "ab/y", "a.txt", "b"}) {
        await(w->put(name, bytes(name)));
    }
    auto r = w->get_reader();
    EXPECT_TRUE(await(w->remove("b")));
    // Removing a key that does not exist counts as success.
    EXPECT_TRUE(await(w->remove("never-written")));
    // Unlike list("a"), this treats the prefix as a path: it takes "a" and what lies under "a/",
    // and leaves "a.txt" and "ab/y".
    EXPECT_TRUE(await(w->remove_prefix("a")));
    std::vector<std::string> left;
    for (const auto& m : await(r->list(""))) {
        left.push_back(m.path);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "ab/y"}));

    std::vector<std::string> paths;
    // One more than a DeleteObjects request takes, so the removal needs two.
    // The store is one Python process: a thousand puts at once queue up in
    // it past the client's idle limit on a loaded machine, and the retries
    // only add to the queue. Waves of a few dozen keep every request short.
    constexpr int objects = 1001;
    // 1001 objects make 25 full waves and a last one with a single put.
    constexpr int wave = 40;
    for (int start = 0; start < objects; start += wave) {
        std::vector<async::promise<storage::resource_meta>> puts;
        for (int i = start; i < std::min(objects, start + wave); ++i) {
            paths.push_back("batch/" + std::to_string(i));
            puts.push_back(w->put(paths.back(), bytes("x")));
        }
        // Waiting here before the next wave starts is what limits the requests in flight.
        await(async::when_all(std::move(puts)), std::chrono::seconds(60));
    }
    // A name without an object must not turn its flag to false.
    paths.push_back("batch/never-written");
    const auto flags = await(w->remove_batch(paths), std::chrono::seconds(180));
    // There is one flag for each path given, across both requests.
    EXPECT_EQ(flags.size(), paths.size());
    EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](bool f) { return f; }));
    EXPECT_TRUE(await(r->list("batch")).empty());
    // An empty batch gives an empty result.
    EXPECT_TRUE(await(w->remove_batch({})).empty());
}

TEST_F(s3_provider, signed_url_reads_the_one_object)
{
    auto w = writer("s");
    // Written and signed under different spellings: the URL must hold the folded key "s/doc/k".
    await(w->put("/doc//k", bytes("signed body")));
    const auto url = await(w->get_reader()->sign_url("doc/k"));
    EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
    // The secret only goes into computing the signature and must not appear in the URL.
    EXPECT_EQ(url.find("loopback-secret-value"), std::string::npos);
    EXPECT_NE(url.find("/s/doc/k?"), std::string::npos) << url;
    // A bare request with no credentials of its own, so access rests on the signature in the query
    // string.
    s3_client::http_request r;
    r.url = url;
    const auto reply = s3_client::perform(r, {});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "signed body");
}

TEST_F(s3_provider, expired_credentials_are_refreshed_once_for_concurrent_operations)
{
    auto stale = settings();
    // Seconds since the epoch as text, ten seconds in the past, so the first operation has to
    // refresh.
    stale["expiration"] = std::to_string(std::time(nullptr) - 10);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto fresh = settings();
    fresh["expiration"] = std::to_string(std::time(nullptr) + 3600);
    // The counter and the fresh settings are captured by value, which keeps them valid on whatever
    // thread the refresher runs.
    storage::credentials_refresher refresher = [calls, fresh](const storage::credentials_map&,
                                                              const std::string& mode) {
        // A writer asks for credentials with mode "w".
        EXPECT_EQ(mode, "w");
        calls->fetch_add(1);
        return async::run_on_bg_queue(storage::general_work_queue(), [fresh] {
            // The delay keeps the refresh running while the other puts arrive; they must join it,
            // or the count would exceed 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return fresh;
        });
    };
    auto w = storage::make_s3_writer(bucket_ + "/x", stale, refresher);
    std::vector<async::promise<storage::resource_meta>> puts;
    for (int i = 0; i < 4; ++i) {
        puts.push_back(w->put("k" + std::to_string(i), bytes("v")));
    }
    await(async::when_all(std::move(puts)));
    EXPECT_EQ(calls->load(), 1);
    await(w->put("later", bytes("v")));
    // The new expiration is an hour ahead, so a later put finds nothing to refresh.
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(w->options().at("expiration"), fresh.at("expiration"));
}

// Nothing listens at the endpoint: the read has the client's own retries
// and then fails, rather than seven attempts of them (about 42 s).
TEST_F(s3_provider, a_read_from_a_service_that_is_down_fails_after_one_retry_budget)
{
    // Lives to the end of the test, so the port cannot be taken by a server during the read.
    const storage_test::refusing_loopback_port closed;
    const auto down = "http://127.0.0.1:" + std::to_string(closed.port());
    auto r = storage::make_s3_reader(bucket_ + "/x", settings(down), same_settings());
    const auto started = std::chrono::steady_clock::now();
    const auto text = failure_text<storage::storage_network_connection>(r->get("k", {0, 0}, {}));
    // rfind with position 0 tests for a prefix, since the rest of the message is not fixed here.
    EXPECT_EQ(text.rfind("[S3] Network connection error: action=GetObject resource=k ", 0), 0u) << text;
    // Seven rounds of retries take about 42 s, so one takes about 6 s; 20 s lies clearly between
    // the two.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// With two storage workers and expired credentials, many reads at once must
// all finish: the reads that wait for the refresh occupy no worker, so the
// refresher's own work, queued on the same pool, always gets one.
TEST_F(s3_provider, expired_credentials_with_two_storage_workers_every_concurrent_read_finishes)
{
    // Stored with credentials that need no refresh, before the pool shrinks, so the reads below
    // are the first to wait for one.
    await(writer("pool")->put("k", bytes("value")));
    scoped_storage_pool two_workers(2);
    auto stale = settings();
    stale["expiration"] = std::to_string(std::time(nullptr) - 10);
    auto fresh = settings();
    fresh["expiration"] = std::to_string(std::time(nullptr) + 3600);
    auto calls = std::make_shared<std::atomic<int>>(0);
    storage::credentials_refresher refresher = [calls, fresh](const storage::credentials_map&, const std::string&) {
        calls->fetch_add(1);
        // Queued on the storage pool on purpose. If waiting reads held both workers, this task
        // would never start and the reads would wait forever.
        return async::run_on_bg_queue(storage::storage_work_queue(), [fresh] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return fresh;
        });
    };
    auto r = storage::make_s3_reader(bucket_ + "/pool", stale, refresher);
    std::vector<std::future<base::read_buffer>> reads;
    // Ten reads are far more than the two workers.
    for (int i = 0; i < 10; ++i) {
        reads.push_back(async::to_std_future(r->get("k", {0, 0}, {})));
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        // The bounded wait turns a deadlock into a failure instead of a test run that never ends.
        ASSERT_EQ(reads[i].wait_for(storage_test::bounded), std::future_status::ready) << "the read hangs";
        EXPECT_EQ(text_of(reads[i].get()), "value");
    }
    EXPECT_EQ(calls->load(), 1);
}

// A rebuild that waits for a credentials program must not hold the client
// lock: deriving a reader, which copies the clients under it, ends while the
// program still runs. The program answers only once the test lets it.
TEST_F(s3_provider, slow_credential_program_does_not_hold_the_client_lock)
{
    test_support::temp_dir dir;
    const auto script = dir.path() / "aws";
    const auto started = dir.path() / "started";
    const auto go = dir.path() / "go";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\ntouch '" << started.string() << "'\nwhile [ ! -e '" << go.string()
            << "' ]; do sleep 0.01; done\necho '{\"AccessKeyId\":\"AKIDSLOW\",\"SecretAccessKey\":\"s\"}'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The directory comes first, so "aws" resolves to the script; the old PATH stays behind it
    // because the script itself needs touch and sleep.
    test_support::scoped_env path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    // Both variables name a file that does not exist, so profiles of the machine running the test
    // cannot supply keys.
    test_support::scoped_env config("AWS_CONFIG_FILE", (dir.path() / "none").string());
    test_support::scoped_env files("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "none").string());
    auto stale = settings();
    stale["expiration"] = std::to_string(std::time(nullptr) - 10);
    storage::credentials_refresher refresher = [this](const storage::credentials_map&, const std::string&) {
        // New settings without keys: the profile of AWS_PROFILE, which only
        // the command-line tool resolves.
        auto fresh = settings();
        fresh.erase("aws_access_key_id");
        fresh.erase("aws_secret_access_key");
        fresh["expiration"] = std::to_string(std::time(nullptr) + 3600);
        return async::make_fulfilled_promise(std::move(fresh));
    };
    auto w = storage::make_s3_writer(bucket_ + "/slow", stale, refresher);
    test_support::scoped_env profile("AWS_PROFILE", "slow");
    auto put = w->put("k", bytes("v"));
    // The rebuild runs the program.
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(started); }));
    // Runs on its own thread, so that a reader stuck on the lock would not stop the test from
    // releasing the script.
    auto deriving = std::async(std::launch::async, [&] { return w->get_reader(); });
    // The outcome is only stored here. Leaving the test before "go" exists would block, because
    // the future from std::async waits for its thread when destroyed.
    const bool derived_meanwhile = deriving.wait_for(storage_test::bounded) == std::future_status::ready;
    // The put waits for the program.
    EXPECT_FALSE(put.is_ready());
    // Opening the stream creates the file, and that releases the script.
    std::ofstream{go};
    auto reader = deriving.get();
    EXPECT_TRUE(derived_meanwhile) << "deriving a reader waited for the credentials program";
    EXPECT_EQ(await(std::move(put)).size, 1u);
    EXPECT_EQ(text_of(await(reader->get("k", {0, 0}, {}))), "v");
}

TEST_F(s3_provider, failed_refresh_fails_its_operation_then_cools_down)
{
    auto stale = settings();
    stale["expiration"] = std::to_string(std::time(nullptr) - 10);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The return type is spelled out because the body only throws, and a lambda without a return
    // would be deduced as void.
    storage::credentials_refresher refresher = [calls](const storage::credentials_map&,
                                                       const std::string&) -> async::promise<storage::credentials_map> {
        calls->fetch_add(1);
        throw storage::storage_other_error("platform refused");
    };
    auto w = storage::make_s3_writer(bucket_ + "/x", stale, refresher);
    // The refresher's own exception reaches the operation that triggered it, with type and text
    // kept.
    EXPECT_EQ(failure_text<storage::storage_other_error>(w->put("k", bytes("v"))), "platform refused ");
    // Within the cooldown the operation goes ahead on the current client.
    EXPECT_EQ(await(w->put("k", bytes("v"))).size, 1u);
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(s3_provider, fork_hooks_drop_clients_and_the_next_operation_rebuilds_them)
{
    auto w = writer("f");
    auto r = w->get_reader();
    await(w->put("k", bytes("before")));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // No process is forked: the hooks are called by hand. Each object's token comes from its
        // own prepare() and is moved into the matching child() or parent().
        auto wtoken = w->prepare();
        auto rtoken = r->prepare();
        // The writer takes the child's path and the reader the parent's, so both ways back from
        // prepare() are covered.
        w->child(std::move(wtoken));
        r->parent(std::move(rtoken));
        // Both objects must work again in each round, with no call in between to restore them.
        EXPECT_EQ(text_of(await(r->get("k", {0, 0}, {}))), "before");
        await(w->put("k", bytes("before")));
    }
}

// Many threads share one writer and its readers while every operation finds
// the credentials stale and the fork hooks drop the clients now and then.
TEST_F(s3_provider, concurrent_operations_refreshes_and_fork_hooks)
{
    auto stale = settings();
    stale["expiration"] = std::to_string(std::time(nullptr) - 10);
    // Returns the expired map unchanged, so the credentials never become fresh and later
    // operations find them stale again.
    storage::credentials_refresher refresher = [](const storage::credentials_map& m, const std::string&) {
        return async::make_fulfilled_promise(m);
    };
    auto w = storage::make_s3_writer(bucket_ + "/stress", stale, refresher);
    auto r = w->get_reader();
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::atomic<int> wrong{0};
    // Drops the writer's clients about every 5 ms while requests are under way.
    std::thread forker([&] {
        while (!stop.load()) {
            auto token = w->prepare();
            w->child(std::move(token));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> workers;
    // Six threads with 15 round trips each make 90 in all.
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Each key is used once and is also the body, so a reply mixed up with another
                // request shows as a wrong value.
                const auto key = "t" + std::to_string(t) + "/" + std::to_string(i);
                // Only a network error may end a round quietly. Any other exception would leave
                // the thread function and terminate the process.
                try {
                    await(w->put(key, bytes(key)));
                    const auto back = text_of(await(r->get(key, {0, 0}, {})));
                    (back == key ? ok : wrong).fetch_add(1);
                    (void)w->options();
                } catch (const storage::storage_network_connection&) {
                    // The fork hooks stopped the client under a request.
                }
            }
        });
    }
    // The workers are joined before stop is set, so the hooks keep firing until the last operation
    // has ended.
    for (auto& t : workers) {
        t.join();
    }
    stop = true;
    forker.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without this check the test would pass even if each round had ended in a network error.
    EXPECT_GT(ok.load(), 0);
}

} // namespace
