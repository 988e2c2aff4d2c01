/*
 * Runs the storage reader and writer for Google Cloud Storage against a local server and checks
 * what callers can rely on: ranges, listings, conditional writes, deletion, error translation and
 * retries. Tests write through one object and read back through another, so the server's content
 * is what connects them. To provoke failures they first tell the server which method and path to
 * refuse or whose reply to drop, then run the operation and count the requests that arrived. Those
 * counts start again at each reset, while stored objects stay, which is why each test uses its own
 * bucket.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "storage/cloud/gcs_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/gcs_standin_server.hpp"
#include "support/await_promise.hpp"

namespace {

using storage_test::gcs_standin_server;
using test_support::await;
using test_support::failure_text;

base::read_buffer bytes(const std::string& text)
{
    return base::read_buffer::copy_of(std::string_view(text));
}

// Copies the bytes out, so the result stays valid when the buffer is a temporary that ends with
// the calling expression.
std::string text_of(const base::read_buffer& b)
{
    return std::string(b.as_string_view());
}

// Keeps the order of the list, so a comparison with the result checks the sort order as well as
// the names.
std::vector<std::string> paths_of(const storage::meta_list& list)
{
    std::vector<std::string> out;
    for (const auto& m : list) {
        out.push_back(m.path);
    }
    return out;
}

// One stand-in for the suite; each test works in a bucket of its own.
class gcs_provider : public ::testing::Test {
protected:
    // Installing the provider matters to the test that goes through create_writer and
    // create_reader; the others call the GCS factories directly.
    static void SetUpTestSuite()
    {
        storage::install_gcs_provider();
        server_ = new gcs_standin_server();
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure here stops GoogleTest from running the test body, so no test works against a
    // server that never started.
    void SetUp() override
    {
        if (!server_->ready()) {
            FAIL() << "the storage stand-in (tests/python/gcs_standin.py) could not be started";
        }
        server_->control("reset");
        bucket_ = "bkt" + std::to_string(++counter_);
    }
    // Objects land under this root inside the bucket. Failure rules must therefore name the full,
    // URL-encoded object: key k below the default root is matched as /o/root%2Fk.
    std::string location(const std::string& below = "root") const { return bucket_ + "/" + below; }
    // An empty map stands for the server's own settings, so a test passes a map just when it needs
    // different ones. The last argument to the factory is empty as well: no credential exchange
    // takes part in these tests.
    std::shared_ptr<storage::writer> writer(const std::string& below = "root",
                                            storage::credentials_map settings = {}) const
    {
        return storage::make_gcs_writer(location(below), settings.empty() ? server_->settings() : settings, {});
    }
    std::shared_ptr<storage::reader> reader(const std::string& below = "root",
                                            storage::credentials_map settings = {}) const
    {
        return storage::make_gcs_reader(location(below), settings.empty() ? server_->settings() : settings, {});
    }

    static inline gcs_standin_server* server_ = nullptr;
    static inline int counter_ = 0;
    std::string bucket_;
};

TEST_F(gcs_provider, reads_what_was_put_whole_ranged_and_tail)
{
    const std::string content = "0123456789abcdefghij";
    const auto put = await(writer()->put("dir/blob.bin", bytes(content)));
    EXPECT_EQ(put.path, "dir/blob.bin");
    EXPECT_EQ(put.size, 20u);
    EXPECT_FALSE(put.etag.empty());
    const auto r = reader();
    struct row {
        storage::byte_range range;
        std::string expected;
    };
    // A range is a start and an exclusive end, and an end of 0 means up to the end of the object.
    // So {5, 12} gives the seven bytes at 5 to 11, {15, 0} the last five, and {20, 0} starts
    // exactly at the end of the 20 bytes and gives an empty result, not an error.
    for (const auto& c : std::vector<row>{{{0, 0}, content},
                                          {{0, 5}, "01234"},
                                          {{5, 12}, "56789ab"},
                                          {{15, 0}, "fghij"},
                                          {{7, 7}, ""},
                                          {{19, 20}, "j"},
                                          {{20, 0}, ""}}) {
        SCOPED_TRACE(std::to_string(c.range.first) + "-" + std::to_string(c.range.second));
        EXPECT_EQ(text_of(await(r->get("dir/blob.bin", c.range, {}))), c.expected);
        const auto tagged = await(r->get_with_etag("dir/blob.bin", c.range, {}));
        EXPECT_EQ(text_of(tagged.buffer), c.expected);
        // An empty range such as {7, 7} is not held to a tag. {20, 0} is empty too, but its tag
        // has to match.
        if (c.range.first != c.range.second) {
            EXPECT_EQ(tagged.etag, put.etag);
        }
    }
    // The target has exactly the size of the range, 8 - 2 = 6 bytes.
    std::vector<std::uint8_t> into(6, 0);
    await(r->download_into("dir/blob.bin", into, {2, 8}, {}));
    EXPECT_EQ(std::string(into.begin(), into.end()), "234567");
    EXPECT_EQ(await(r->length("dir/blob.bin")), 20);
    // Absence looks different from call to call: length answers -1, meta an empty optional and
    // exists false, while get throws.
    EXPECT_EQ(await(r->length("dir/none.bin")), -1);
    const auto m = await(r->meta("dir/blob.bin"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->path, "dir/blob.bin");
    EXPECT_EQ(m->size, 20u);
    EXPECT_EQ(m->etag, put.etag);
    EXPECT_FALSE(await(r->meta("dir/none.bin")).has_value());
    EXPECT_TRUE(await(r->exists("dir/blob.bin")));
    EXPECT_FALSE(await(r->exists("dir/none.bin")));
    EXPECT_NE(
        failure_text<storage::storage_key_not_found>(r->get("dir/none.bin", {0, 0}, {})).find("[GCS] Key not found:"),
        std::string::npos);
    // Keys are named alike by every operation, doubled slashes or not.
    EXPECT_EQ(text_of(await(r->get("dir//blob.bin", {0, 2}, {}))), "01");
    EXPECT_TRUE(await(r->exists("/dir/blob.bin")));
}

TEST_F(gcs_provider, short_reads_fail_instead_of_passing_for_whole_ranges)
{
    await(writer()->put("short.bin", bytes("0123456789")));
    const auto r = reader();
    // The range asks for ten bytes from offset 5 and the object holds five more. Returning those
    // five would let a caller mistake them for the full range, so the read fails.
    EXPECT_NE(failure_text<storage::exception>(r->get("short.bin", {5, 15}, {})).find("Short read"), std::string::npos);
    std::vector<std::uint8_t> into(10, 'x');
    // Reading into a caller's buffer follows the same rule, which matters more here: the caller
    // would otherwise see a full-sized buffer with a stale second half.
    EXPECT_NE(failure_text<storage::exception>(r->download_into("short.bin", into, {5, 15}, {})).find("Short read"),
              std::string::npos);
    // A tail that starts beyond the end is an error, not an empty read.
    EXPECT_FALSE(failure_text<storage::exception>(r->get("short.bin", {11, 0}, {})).empty());
}

TEST_F(gcs_provider, lists_pages_flat_and_directories_by_level)
{
    // With two entries per page, the six objects below the root cannot arrive in one reply, so a
    // complete listing proves that the reader follows the pages.
    server_->control("config", icm::json::object({{"page_size", 2}}));
    const auto w = writer("data/ds");
    // The names are chosen to collide: "a" is both an object and the parent of "a/b", while "ab/c"
    // and "a.txt" merely begin with the same letter.
    for (const auto* name : {"a", "a/b", "ab/c", "a.txt", "x/sub/d.bin", "y.bin"}) {
        await(w->put(name, bytes(name)));
    }
    // An object beside the root stays outside its listings.
    await(writer("data")->put("other.bin", bytes("o")));
    const auto r = reader("data/ds");
    // The order is by byte value, not by directory: '.' sorts before '/', so "a.txt" comes ahead
    // of "a/b".
    EXPECT_EQ(paths_of(await(r->list(""))),
              (std::vector<std::string>{"a", "a.txt", "a/b", "ab/c", "x/sub/d.bin", "y.bin"}));
    // Listing matches plain leading letters, so "a" brings in "a.txt" and "ab/c" too. Deleting by
    // prefix is stricter and stops at path boundaries.
    EXPECT_EQ(paths_of(await(r->list("a"))), (std::vector<std::string>{"a", "a.txt", "a/b", "ab/c"}));
    // One level is returned, named from the reader's root and not from the argument: "x/sub"
    // rather than "sub".
    const auto dirs = await(r->list_dirs("x"));
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), std::vector<std::string>{"x/sub"});
    const auto top = await(r->list_dirs(""));
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.end()), (std::vector<std::string>{"a", "ab", "x"}));
    int calls = 0;
    // A listing without matches still calls the callback once, with an empty batch, so code that
    // does its finishing work there runs in that case too.
    await(r->list_iter("none/", [&calls](const storage::meta_list& batch) {
        ++calls;
        EXPECT_TRUE(batch.empty());
        return true;
    }));
    EXPECT_EQ(calls, 1);
    // A subpath moves the root, so the names it lists are relative to the new one: "x/sub/d.bin"
    // becomes "sub/d.bin".
    const auto sub = r->subpath("x");
    EXPECT_EQ(sub->url(), "gcs://" + bucket_ + "/data/ds/x");
    EXPECT_EQ(paths_of(await(sub->list(""))), std::vector<std::string>{"sub/d.bin"});
    // The server outlives this test, so the small page size is taken back for the tests that
    // follow.
    server_->control("config", icm::json::object({{"page_size", 1000}}));
}

TEST_F(gcs_provider, list_iter_hands_over_thousands_and_stops_when_told)
{
    // Creates the objects inside the server in one call instead of through 2500 separate writes.
    server_->control("seed", icm::json::object({{"bucket", bucket_}, {"prefix", "root/many/"}, {"count", 2500}}));
    const auto r = reader();
    std::vector<std::size_t> sizes;
    await(r->list_iter("many/", [&sizes](const storage::meta_list& batch) {
        sizes.push_back(batch.size());
        return true;
    }));
    // The 2500 objects come in batches of 1000, 1000 and the remaining 500.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    sizes.clear();
    await(r->list_iter("many/", [&sizes](const storage::meta_list& batch) {
        sizes.push_back(batch.size());
        // Returning false ends the listing, so the first batch is also the last.
        return false;
    }));
    EXPECT_EQ(sizes, std::vector<std::size_t>{1000});
}

TEST_F(gcs_provider, conditional_writes_refuse_others_versions)
{
    const auto w = writer();
    // Creates the object only if the key is still free, which is what makes it usable as a lock;
    // the returned tag identifies this version for later conditional writes.
    const auto first = await(w->write_exclusive("lock", bytes("one")));
    EXPECT_FALSE(first.etag.empty());
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(w->write_exclusive("lock", bytes("two"))),
              "Object already exists: lock ");
    // Succeeds because the tag is still the current one. The write gives the object a new tag, and
    // that turns the first tag into the outdated one used below.
    const auto second = await(w->write_if_match("lock", bytes("three"), first.etag));
    EXPECT_NE(second.etag, first.etag);
    struct row {
        std::string etag;
        std::string message;
    };
    // Each kind of unusable tag has its own message: outdated, missing, and not in the form of a
    // tag. All three are the same exception type, so callers can catch them together.
    for (const auto& c : std::vector<row>{
             {first.etag, "ETag mismatch: lock "}, {"", "ETag required: lock "}, {"abc", "Invalid ETag: lock "}}) {
        SCOPED_TRACE(c.etag);
        EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("lock", bytes("x"), c.etag)),
                  c.message);
    }
    // The tag "17" is well formed, unlike "abc", so the write gets as far as the comparison and
    // fails there because no object exists to match.
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("absent", bytes("x"), "17")),
              "ETag mismatch: absent ");
    // None of the refused writes changed the object; it holds the last accepted content.
    EXPECT_EQ(text_of(await(reader()->get("lock", {0, 0}, {}))), "three");
}

TEST_F(gcs_provider, a_conditional_write_whose_reply_was_lost_is_its_own)
{
    // The client tries again after the lost answer; the condition then fails
    // against the write that landed, which carries this write's token.
    const auto w = writer("root", server_->settings("5"));
    server_->lose_reply("POST", "/upload/");
    const auto first = await(w->write_exclusive("claim", bytes("mine")));
    // The first request stored the object but its reply was dropped, and the second was refused
    // because the key now existed. The writer recognised its own token on the stored object and
    // reported success, where a plain reading of the refusal would have told the owner that
    // someone else held the claim.
    EXPECT_EQ(server_->count("POST", "/upload/"), 2);
    server_->lose_reply("POST", "/upload/");
    // The same recovery for a replacement: after the lost reply the old tag no longer matches,
    // since this very write has changed it.
    const auto second = await(w->write_if_match("claim", bytes("mine again"), first.etag));
    EXPECT_NE(second.etag, first.etag);
    // Another writer's object is still refused.
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(w->write_exclusive("claim", bytes("theirs"))),
              "Object already exists: claim ");
}

TEST_F(gcs_provider, remove_prefix_keeps_siblings_that_only_share_the_letters)
{
    const auto w = writer();
    for (const auto* name : {"a", "a/1", "a/deep/2", "ab/3", "a.txt", "b"}) {
        await(w->put(name, bytes(name)));
    }
    // Takes "a" itself and everything below "a/", that is "a", "a/1" and "a/deep/2". A match on
    // letters alone would also delete "ab/3" and "a.txt".
    EXPECT_TRUE(await(w->remove_prefix("a")));
    EXPECT_EQ(paths_of(await(reader()->list(""))), (std::vector<std::string>{"a.txt", "ab/3", "b"}));
    EXPECT_TRUE(await(w->remove("b")));
    // Removing a key that is already gone counts as success, so a caller can repeat a deletion
    // without checking first.
    EXPECT_TRUE(await(w->remove("b")));
    EXPECT_TRUE(await(w->remove_prefix("nothing")));
    EXPECT_EQ(paths_of(await(reader()->list(""))), (std::vector<std::string>{"a.txt", "ab/3"}));
}

TEST_F(gcs_provider, remove_prefix_reports_a_failed_deletion_and_deletes_the_rest)
{
    const auto w = writer();
    for (const auto* name : {"p/1", "p/2", "p/3"}) {
        await(w->put(name, bytes(name)));
    }
    // Refuses one object out of three, the middle one, so the test can tell whether deletion goes
    // on past a failure.
    server_->fail("DELETE", "/o/root%2Fp%2F2", 403);
    // The failure is reported through the return value and not as an exception; the listing below
    // shows that p/1 and p/3 were deleted all the same.
    EXPECT_FALSE(await(w->remove_prefix("p")));
    EXPECT_EQ(paths_of(await(reader()->list(""))), std::vector<std::string>{"p/2"});
}

TEST_F(gcs_provider, translates_refusals_into_storage_errors)
{
    await(writer()->put("k", bytes("v")));
    const auto r = reader();
    struct row {
        int status;
        std::string leading;
    };
    // Statuses with a dedicated meaning get their own wording, and the others show a numeric code
    // in the gRPC numbering: 412 becomes 9, FAILED_PRECONDITION, and 401 becomes 16,
    // UNAUTHENTICATED.
    for (const auto& c : std::vector<row>{{403, "[GCS] Access denied: k "},
                                          {404, "[GCS] Key not found: k "},
                                          {412, "[GCS] Error with code 9 k "},
                                          {503, "[GCS] Network connection error: k "},
                                          {429, "[GCS] Exceeded per user quota: k "},
                                          {401, "[GCS] Error with code 16 k "}}) {
        SCOPED_TRACE(c.status);
        // `meta` makes one try, so one answer decides it.
        server_->fail("GET", "/o/root%2Fk", c.status);
        std::string text;
        if (c.status == 404) {
            // Absence is no error for `meta`, but it is for a read.
            EXPECT_FALSE(await(r->meta("k")).has_value());
            // The rule set before the branch was used up by the call to meta, so the read needs
            // one of its own.
            server_->fail("GET", "/o/root%2Fk", 404);
            text = failure_text<storage::storage_key_not_found>(r->get("k", {0, 0}, {}));
        } else {
            try {
                (void)await(r->meta("k"));
                ADD_FAILURE() << "meta succeeded";
            } catch (const storage::exception& e) {
                text = e.what();
            }
        }
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a leading text and leaves the rest of the message open.
        EXPECT_EQ(text.rfind(c.leading, 0), 0u) << text;
    }
    // A refused check must not pass for absence: exists throws on 403 instead of answering false,
    // which would invite a caller to create or overwrite the object.
    server_->fail("GET", "/o/root%2Fk", 403);
    EXPECT_FALSE(failure_text<storage::storage_access_denied>(r->exists("k")).empty());
}

TEST_F(gcs_provider, transient_failures_are_tried_seven_times)
{
    const auto w = writer();
    // Six refusals leave the seventh try to succeed, the last one allowed. Seven refusals, further
    // down, use up the tries and surface the error.
    server_->fail("POST", "/upload/", 503, 6);
    EXPECT_EQ(await(w->put("x", bytes("ok"))).size, 2u);
    EXPECT_EQ(server_->count("POST", "/upload/"), 7);
    // Clears the request counts, so the next check sees 7 and not 14.
    server_->control("reset");
    server_->fail("POST", "/upload/", 503, 7);
    EXPECT_FALSE(failure_text<storage::storage_network_connection>(w->put("x", bytes("no"))).empty());
    EXPECT_EQ(server_->count("POST", "/upload/"), 7);
    server_->control("reset");
    server_->fail("POST", "/upload/", 403, 1);
    EXPECT_FALSE(failure_text<storage::storage_access_denied>(w->put("x", bytes("no"))).empty());
    // A denied write is not repeated, since another try would get the same answer; one request is
    // all the server sees.
    EXPECT_EQ(server_->count("POST", "/upload/"), 1);
    server_->control("reset");
    server_->fail("GET", "/o/root%2Fx", 503, 1);
    // Reads are retried as well. The content is still that of the first write, as the refused ones
    // stored nothing and a reset keeps the objects.
    EXPECT_EQ(text_of(await(reader()->get("x", {0, 0}, {}))), "ok");
}

TEST_F(gcs_provider, client_retries_a_slow_down_then_succeeds)
{
    const auto w = writer("root", server_->settings("5"));
    server_->fail("POST", "/upload/", 503, 2);
    EXPECT_EQ(await(w->put("y", bytes("fine"))).size, 4u);
    // Two refusals and one success make three requests.
    EXPECT_EQ(server_->count("POST", "/upload/"), 3);
}

TEST_F(gcs_provider, names_locations_and_subpaths_alike)
{
    const auto w = storage::make_gcs_writer(bucket_ + "/ds", server_->settings(), {});
    EXPECT_EQ(w->url(), "gcs://" + bucket_ + "/ds");
    const auto sub = w->subpath("a");
    await(sub->put("x", bytes("under a")));
    // The doubled slash in the location collapses, so this reader finds the object that was
    // written through the subpath of "ds".
    EXPECT_EQ(
        text_of(await(storage::make_gcs_reader(bucket_ + "//ds/a", server_->settings(), {})->get("x", {0, 0}, {}))),
        "under a");
    const auto r = storage::make_gcs_reader(bucket_ + "//ds", server_->settings(), {});
    EXPECT_EQ(r->url(), "gcs://" + bucket_ + "/ds");
    // No signed address is produced here; the caller gets an empty string, not an exception, and
    // has to check for it.
    EXPECT_EQ(await(r->sign_url("a/x")), "");
    // A reader made directly by the factory cannot produce a writer, whereas a writer can hand out
    // a reader for the same location, as the next check shows.
    EXPECT_THROW(r->get_writer(), std::bad_function_call);
    EXPECT_EQ(text_of(await(w->get_reader()->get("a/x", {0, 0}, {}))), "under a");
}

TEST_F(gcs_provider, schemes_reach_the_provider_through_the_dispatch)
{
    for (const std::string scheme : {"gs://", "gcs://", "gcp://"}) {
        SCOPED_TRACE(scheme);
        const auto w = storage::create_writer(scheme + bucket_ + "/via", server_->settings());
        // Every scheme writes its own name to the same key, so the content read back must come
        // from this pass of the loop and not from an earlier one.
        await(w->put("f", bytes(scheme)));
        EXPECT_EQ(text_of(await(
                      storage::create_reader(scheme + bucket_ + "/via", server_->settings())->get("f", {0, 0}, {}))),
                  scheme);
    }
}

TEST_F(gcs_provider, a_location_carrying_credentials_is_refused_without_echoing_them)
{
    // The three shapes cover a user and password before the bucket, a colon without an at sign,
    // and an at sign without a colon. Either character in the bucket part is enough for refusal.
    for (const std::string root : {"user:secretpw@bkt/ds", "user:secretpw/ds", "bkt@secretpw/ds"}) {
        SCOPED_TRACE(root);
        try {
            (void)storage::make_gcs_reader(root, server_->settings(), {});
            ADD_FAILURE() << "accepted";
        } catch (const storage::gcs_credentials_in_url& e) {
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
        }
    }
}

TEST_F(gcs_provider, many_threads_share_one_writer_and_reader)
{
    const auto w = writer();
    const auto r = reader();
    // Threads add to this instead of asserting on the spot, and the total is checked once after
    // they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto name = "t" + std::to_string(t) + "/" + std::to_string(i);
                await(w->put(name, bytes(name)));
                if (text_of(await(r->get(name, {0, 0}, {}))) != name) {
                    ++wrong;
                }
                // Every thread races for the same claims; one wins each.
                try {
                    // Losing the race is the normal outcome for most threads, so that exception is
                    // swallowed. It has to be caught inside the thread, because an exception that
                    // leaves a thread function ends the process.
                    await(w->write_exclusive("claim" + std::to_string(i), bytes(name)));
                } catch (const storage::storage_key_already_exists&) {
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Eight threads with ten files each make 80 objects, and the ten claims add one apiece however
    // many threads tried for them.
    EXPECT_EQ(await(r->list("")).size(), 90u);
}

} // namespace
