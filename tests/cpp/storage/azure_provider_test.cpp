/*
 * Runs the Azure blob provider against a real blob emulator: tests write through a provider
 * writer, read back through a reader, and compare contents, listings, etags and error texts. One
 * emulator process serves the suite, while a counter gives each test a fresh container, so no test
 * sees another's blobs. Where a test needs a particular answer, such as a busy service or a batch
 * with a refused delete, a loopback HTTP server plays it back instead. The last two tests cover
 * credentials that expire while a reader is in use.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "http/perform.hpp"
#include "storage/azurite_server.hpp"
#include "storage/cloud/azure_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using storage_test::azurite_server;

// On a fully loaded machine the emulator answers slowly: the waits are
// longer than elsewhere, still bounded well inside the test's time limit.
template <typename T>
T await(async::promise<T> p)
{
    // The promise is taken by value and moved on, so a caller holding a named promise has to give
    // it up with std::move, as the batch test does in its loop.
    return test_support::await(std::move(p), std::chrono::seconds(120));
}
using test_support::failure_text;

base::read_buffer bytes(const std::string& text)
{
    // The view may point into a temporary string that dies at the end of the calling statement,
    // while a put started there can still be pending (the batch test queues 300 of them). Hence a
    // copy and not a borrowed view.
    return base::read_buffer::copy_of(std::string_view(text));
}

std::string text_of(const base::read_buffer& b)
{
    return std::string(b.as_string_view());
}

// One emulator for the suite; each test works in a container of its own.
class azure_provider : public ::testing::Test {
protected:
    // Runs once, before the first test. When the emulator is not available the pointer stays null,
    // and SetUp turns that into a failure of each test.
    static void SetUpTestSuite()
    {
        if (azurite_server::available()) {
            server_ = new azurite_server();
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    // FAIL returns from SetUp, and GoogleTest then skips the test body. Test bodies may therefore
    // use server_ without checking it. The loopback tests go through here too, so they also need
    // the emulator.
    void SetUp() override
    {
        if (server_ == nullptr || !server_->ready()) {
            FAIL() << "the blob emulator (third_party/azurite) could not be started";
        }
        // GoogleTest builds a new fixture object for each test, so the counter has to be static to
        // move on: cont1, cont2 and so forth. The container must exist before the body runs,
        // because the provider calls in the tests do not create it.
        container_ = "cont" + std::to_string(++counter_);
        server_->client().create_container(container_);
    }
    std::string location(const std::string& below = "root") const
    {
        // Gives account/container/prefix without a scheme, for example the account followed by
        // /cont1/root. The dispatch test puts the scheme in front itself.
        return std::string(storage_test::azurite_account) + "/" + container_ + "/" + below;
    }
    std::shared_ptr<storage::writer> writer(const std::string& below = "root") const
    {
        // The empty last argument is the credentials refresher: these writers and readers have no
        // exchange to call.
        return storage::make_azure_writer(location(below), server_->settings(), {});
    }
    std::shared_ptr<storage::reader> reader(const std::string& below = "root") const
    {
        return storage::make_azure_reader(location(below), server_->settings(), {});
    }

    static inline azurite_server* server_ = nullptr;
    static inline int counter_ = 0;
    std::string container_;
};

TEST_F(azure_provider, reads_what_was_put_whole_ranged_and_tail)
{
    const std::string content = "0123456789abcdefghij";
    await(writer()->put("dir/blob.bin", bytes(content)));
    const auto r = reader();
    struct row {
        storage::byte_range range;
        std::string expected;
    };
    // Ranges are half open, and an end of 0 means up to the end of the blob. With 20 bytes of
    // content, {5, 12} gives the 7 bytes 56789ab, {15, 0} the last five, and {7, 7} nothing. {20,
    // 0} starts exactly at the end and is still a valid empty read.
    for (const auto& c : std::vector<row>{{{0, 0}, content},
                                          {{0, 5}, "01234"},
                                          {{5, 12}, "56789ab"},
                                          {{15, 0}, "fghij"},
                                          {{7, 7}, ""},
                                          {{19, 20}, "j"},
                                          {{20, 0}, ""}}) {
        SCOPED_TRACE(std::to_string(c.range.first) + "-" + std::to_string(c.range.second));
        EXPECT_EQ(text_of(await(r->get("dir/blob.bin", c.range, {}))), c.expected);
        // The variant that also returns the etag has to follow the same range rules, so it runs
        // over the same rows.
        const auto tagged = await(r->get_with_etag("dir/blob.bin", c.range, {}));
        EXPECT_EQ(text_of(tagged.buffer), c.expected);
    }
    // A tail that starts beyond the end is an error, not an empty read.
    EXPECT_FALSE(failure_text<storage::storage_other_error>(r->get("dir/blob.bin", {21, 0}, {})).empty());
    // Six bytes, the exact width of {2, 8}. The buffer belongs to the caller and has to outlive
    // the download, which the await on the next line ensures.
    std::vector<std::uint8_t> into(6, 0);
    await(r->download_into("dir/blob.bin", into, {2, 8}, {}));
    EXPECT_EQ(std::string(into.begin(), into.end()), "234567");
    EXPECT_EQ(await(r->length("dir/blob.bin")), 20);
    // A missing blob is an ordinary answer for these queries: length gives -1, meta an empty
    // optional, exists false. Only reading its content is an error, as the rejection test shows.
    EXPECT_EQ(await(r->length("dir/none.bin")), -1);
    const auto m = await(r->meta("dir/blob.bin"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->path, "dir/blob.bin");
    EXPECT_EQ(m->size, 20u);
    EXPECT_FALSE(m->etag.empty());
    EXPECT_FALSE(await(r->meta("dir/none.bin")).has_value());
    EXPECT_TRUE(await(r->exists("dir/blob.bin")));
    EXPECT_FALSE(await(r->exists("dir/none.bin")));
}

TEST_F(azure_provider, short_reads_fail_instead_of_passing_for_whole_ranges)
{
    await(writer()->put("short.bin", bytes("0123456789")));
    const auto r = reader();
    // The range asks for 10 bytes but the blob holds only 5 from offset 5 on. Handing those 5 back
    // would look like success to a caller that trusts the requested size, so the read has to fail.
    EXPECT_NE(failure_text<storage::exception>(r->get("short.bin", {5, 15}, {})).find("Short read"), std::string::npos);
    // Sized for the full range, so the failure can only come from the blob being too short and not
    // from the buffer.
    std::vector<std::uint8_t> into(10);
    EXPECT_NE(failure_text<storage::exception>(r->download_into("short.bin", into, {5, 15}, {})).find("Short read"),
              std::string::npos);
}

TEST_F(azure_provider, lists_flat_relative_to_the_root_and_directories_by_level)
{
    const auto w = writer("data/ds");
    for (const auto* name : {"x/c.bin", "x/sub/d.bin", "x2.bin", "y.bin"}) {
        await(w->put(name, bytes(name)));
    }
    // A blob beside the root must stay outside its listings.
    await(writer("data")->put("other.bin", bytes("o")));
    const auto r = reader("data/ds");
    std::vector<std::string> paths;
    for (const auto& m : await(r->list(""))) {
        paths.push_back(m.path);
    }
    // Paths are relative to data/ds and sorted by byte value: x/sub/d.bin comes before x2.bin
    // because a slash sorts below the digit 2.
    EXPECT_EQ(paths, (std::vector<std::string>{"x/c.bin", "x/sub/d.bin", "x2.bin", "y.bin"}));
    paths.clear();
    for (const auto& m : await(r->list("x"))) {
        paths.push_back(m.path);
    }
    // The argument of list is a plain string prefix, not a directory, so x also matches x2.bin.
    // Compare remove_prefix, which stops at the slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"x/c.bin", "x/sub/d.bin", "x2.bin"}));
    // list_dirs does treat x as a directory and returns the level directly below it, still
    // relative to the root: x/sub, and not the blob x/c.bin.
    const auto dirs = await(r->list_dirs("x"));
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), std::vector<std::string>{"x/sub"});
    // From the root only x shows up. x/sub lies one level deeper, and x2.bin and y.bin are blobs.
    const auto top = await(r->list_dirs(""));
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.end()), std::vector<std::string>{"x"});
    int batches = 0;
    // A prefix that matches nothing still calls back once, with an empty batch. Code that counts
    // batches cannot take one call as proof of a match.
    await(r->list_iter("none/", [&batches](const storage::meta_list& batch) {
        ++batches;
        EXPECT_TRUE(batch.empty());
        return true;
    }));
    EXPECT_EQ(batches, 1);
}

TEST_F(azure_provider, client_listing_follows_continuation_markers)
{
    const auto w = writer("p");
    for (int i = 0; i < 7; ++i) {
        await(w->put("k" + std::to_string(i), bytes("v")));
    }
    const auto client = server_->client();
    azure_blob::list_request request;
    request.prefix = "p/";
    // Seven blobs at three per page make pages of 3, 3 and 1, so the marker has to be followed
    // twice.
    request.max_results = 3;
    std::vector<std::string> names;
    int pages = 0;
    while (true) {
        auto page = client.list(container_, request);
        ++pages;
        for (const auto& b : page.blobs) {
            names.push_back(b.name);
        }
        // An empty marker is the only sign of the last page. The number of blobs on a page says
        // nothing about it.
        if (page.next_marker.empty()) {
            break;
        }
        // The same request is sent again with only the marker changed, so prefix and page size
        // stay the same across pages.
        request.marker = page.next_marker;
    }
    EXPECT_EQ(pages, 3);
    // The client returns full blob names, with p/ in front. Cutting off the root is the provider's
    // work.
    EXPECT_EQ(names, (std::vector<std::string>{"p/k0", "p/k1", "p/k2", "p/k3", "p/k4", "p/k5", "p/k6"}));
}

TEST_F(azure_provider, conditional_writes_keep_the_first_version)
{
    const auto w = writer();
    const auto first = await(w->write_exclusive("lock", bytes("one")));
    EXPECT_FALSE(first.etag.empty());
    // The blob exists by now, so the exclusive write is refused and the content stays at "one".
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(w->write_exclusive("lock", bytes("two"))),
              "Blob already exists: lock ");
    // The etag still names the current version, so this write goes through and produces a new
    // etag. From here on the first etag is stale, which the next check relies on.
    const auto second = await(w->write_if_match("lock", bytes("three"), first.etag));
    EXPECT_NE(second.etag, first.etag);
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("lock", bytes("4"), first.etag)),
              "ETag mismatch: lock ");
    // A conditional write to a blob that does not exist also counts as a mismatch, not as a
    // missing key.
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("none", bytes("4"), first.etag)),
              "ETag mismatch: none ");
    // An empty etag is refused with a message of its own. It must not turn into an unconditional
    // write.
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(w->write_if_match("lock", bytes("4"), "")),
              "ETag required: lock ");
    // Reading back "three" shows that none of the refused writes changed the blob.
    EXPECT_EQ(text_of(await(reader()->get("lock", storage::whole_object, {}))), "three");
}

TEST_F(azure_provider, removes_one_blob_and_reports_a_missing_one)
{
    const auto w = writer();
    await(w->put("gone", bytes("x")));
    EXPECT_TRUE(await(w->remove("gone")));
    EXPECT_FALSE(await(reader()->exists("gone")));
    // Deleting a missing blob is an error here, unlike remove_prefix, which succeeds when nothing
    // matches.
    const auto text = failure_text<storage::storage_key_not_found>(w->remove("gone"));
    // rfind with position 0 looks only at the start of the text, so this is a starts-with test
    // that leaves the service's own message open. The name includes the root: root/gone.
    EXPECT_EQ(text.rfind("[Azure] Key not found:  root/gone ", 0), 0u) << text;
}

TEST_F(azure_provider, remove_prefix_takes_the_path_and_its_subtree_only)
{
    const auto w = writer();
    for (const auto* name : {"a", "a/b", "a/c/d", "ab/x", "a.txt", "b/a"}) {
        await(w->put(name, bytes(name)));
    }
    EXPECT_TRUE(await(w->remove_prefix("a")));
    std::vector<std::string> left;
    for (const auto& m : await(reader()->list(""))) {
        left.push_back(m.path);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "ab/x", "b/a"}));
    // Nothing lies below this path, and that counts as success, so the call can be repeated.
    EXPECT_TRUE(await(w->remove_prefix("missing")));
}

TEST_F(azure_provider, remove_prefix_deletes_more_than_one_batch)
{
    const auto w = writer();
    std::vector<async::promise<storage::resource_meta>> puts;
    // Azure takes at most 256 operations in one blob batch, so 300 blobs need at least two. The
    // puts are started without waiting for each other.
    for (int i = 0; i < 300; ++i) {
        puts.push_back(w->put("many/" + std::to_string(i), bytes("x")));
    }
    for (auto& p : puts) {
        // All puts must be finished before the removal, or a late one could appear after the
        // listing and survive it.
        await(std::move(p));
    }
    // Shares the text many but does not lie below many/, so it must be the one blob left.
    await(w->put("manyx", bytes("kept")));
    EXPECT_TRUE(await(w->remove_prefix("many")));
    const auto left = await(reader()->list(""));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "manyx");
}

TEST_F(azure_provider, rejections_arrive_as_tagged_storage_errors)
{
    await(writer()->put("here", bytes("x")));
    auto wrong = server_->settings();
    // Only the key changes. The endpoint and the blob are real, so what fails is the signature.
    wrong["account_key"] = "d3Jvbmcga2V5IG9mIHRoZSB0ZXN0";
    const auto denied = storage::make_azure_reader(location(), wrong, {});
    // A refused request is an error, never "no such object".
    const auto meta_text = failure_text<storage::storage_other_error>(denied->meta("here"));
    EXPECT_EQ(meta_text.rfind("[Azure]  Error with code", 0), 0u) << meta_text;
    // The blob was written above, so false or -1 would be a plain lie here. All three queries have
    // to raise the refusal instead.
    EXPECT_EQ(failure_text<storage::storage_other_error>(denied->exists("here")).rfind("[Azure] ", 0), 0u);
    EXPECT_EQ(failure_text<storage::storage_other_error>(denied->length("here")).rfind("[Azure] ", 0), 0u);
    EXPECT_EQ(meta_text.find(storage_test::azurite_key), std::string::npos);
    // With the right key a missing blob gives a different class, so callers can tell absence from
    // refusal. The path is relative to the root here, while remove reports it with the root in
    // front.
    const auto missing = failure_text<storage::storage_key_not_found>(reader()->get("nothing", {0, 0}, {}));
    EXPECT_EQ(missing.rfind("[Azure] Key not found:  nothing ", 0), 0u) << missing;
}

TEST_F(azure_provider, busy_service_is_reported_after_retries)
{
    const std::string body =
        "<?xml version=\"1.0\"?><Error><Code>ServerBusy</Code><Message>slow down</Message></Error>";
    // The endpoint setting sends the provider to this server, which answers with 503 and names the
    // code both in the header and in the XML body.
    test_support::loopback_http_server front({{503, body, {{"x-ms-error-code", "ServerBusy"}}}});
    storage::credentials_map settings{{"blob_endpoint", front.url() + "/acct"}, {"account_key", "a2V5"}};
    const auto w = storage::make_azure_writer("acct/c/p", settings, {});
    const auto text = failure_text<storage::storage_other_error>(w->put("x", bytes("y")));
    // The text is made of the code, the full blob name p/x (prefix p plus x) and the service's
    // message, each followed by a space.
    EXPECT_EQ(text, "[Azure]  Error with codeServerBusy p/x slow down ");
}

TEST_F(azure_provider, deletes_refused_inside_a_batch_are_reported_by_path)
{
    const std::string listing =
        "<?xml version=\"1.0\"?><EnumerationResults><Blobs>"
        "<Blob><Name>p/x/a</Name><Properties><Last-Modified>Sat, 19 Dec 2026 23:00:00 GMT</Last-Modified>"
        "<Etag>1</Etag><Content-Length>1</Content-Length></Properties></Blob>"
        "<Blob><Name>p/x/bb</Name><Properties><Last-Modified>Sat, 19 Dec 2026 23:00:00 GMT</Last-Modified>"
        "<Etag>2</Etag><Content-Length>1</Content-Length></Properties></Blob>"
        "</Blobs><NextMarker/></EnumerationResults>";
    // The parts carry no Content-ID, so answers belong to deletes by position: 202 for the first
    // and 403 for the second.
    const std::string answer = "--r\r\nContent-Type: application/http\r\n\r\nHTTP/1.1 202 Accepted\r\n\r\n"
                               "--r\r\nContent-Type: application/http\r\n\r\nHTTP/1.1 403 Forbidden\r\n"
                               "x-ms-error-code: AuthorizationFailure\r\n\r\n--r--\r\n";
    // Two answers in order: the listing that finds the blobs, then the batch. The batch as a whole
    // says 202 although one part failed, so the parts have to be read one by one.
    test_support::loopback_http_server front(
        {{200, listing}, {202, answer, {{"Content-Type", "multipart/mixed; boundary=r"}}}});
    storage::credentials_map settings{{"blob_endpoint", front.url() + "/acct"}, {"account_key", "a2V5"}};
    const auto w = storage::make_azure_writer("acct/c/p", settings, {});
    try {
        await(w->remove_prefix("x"));
        // Without this line a call that wrongly succeeds would skip the catch block and the test
        // would pass.
        ADD_FAILURE() << "succeeded";
    } catch (const storage::writer_error& e) {
        // Longest names go first, so the refused second delete is x/a.
        EXPECT_EQ(e.parameters().at("message"), "Failed to delete blobs: x/a, ");
        EXPECT_EQ(e.parameters().at("errorCode"), "0");
    }
}

TEST_F(azure_provider, transport_failures_do_not_echo_the_signature)
{
    const storage_test::refusing_loopback_port closed;
    // A SAS token travels in the query of the request URL, so an error text that quoted the whole
    // URL would give the signature away.
    storage::credentials_map settings{{"blob_endpoint", "http://127.0.0.1:" + std::to_string(closed.port()) + "/acct"},
                                      {"sas_token", "sv=2021&sig=secretsignature"}};
    const auto r = storage::make_azure_reader("acct/c/p", settings, {});
    const auto text = failure_text<azure_blob::transport_error>(r->meta("x"));
    // The path has to stay in the message to be of use in a log. Only the query must be gone.
    EXPECT_NE(text.find("/acct/c/p/x"), std::string::npos) << text;
    EXPECT_EQ(text.find("secretsignature"), std::string::npos) << text;
}

TEST_F(azure_provider, signed_url_reads_the_one_blob_and_cannot_write)
{
    await(writer()->put("signed.bin", bytes("secret bytes")));
    const auto url = await(reader()->sign_url("signed.bin"));
    // sp lists the permissions of a signed URL, and r stands for reading.
    EXPECT_NE(url.find("sp=r"), std::string::npos);
    EXPECT_EQ(url.find(storage_test::azurite_key), std::string::npos);
    // A bare HTTP request without an authorization header, so success shows that the URL alone
    // carries the right to read.
    http::request get;
    get.url = url;
    get.headers["x-ms-version"] = "2021-12-02";
    const auto read = http::perform(get);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "secret bytes");
    // Same URL and headers as the read that just worked, so a refusal comes from the change to a
    // write.
    http::request put = get;
    put.method = http::method::put;
    // A put without a blob type is rejected as malformed, which is also a 4xx. With the header
    // set, the answer is about the permission.
    put.headers["x-ms-blob-type"] = "BlockBlob";
    put.body = "overwritten";
    EXPECT_EQ(http::perform(put).status / 100, 4);
    // Without a key there is nothing to sign with, and the provider's own
    // signature is not handed out instead.
    storage::credentials_map sas_only{{"blob_endpoint", server_->endpoint()}, {"sas_token", "sv=x&sig=y"}};
    const auto unsigned_reader = storage::make_azure_reader(location(), sas_only, {});
    // Looks for the word key in the text, so the caller learns what is missing.
    EXPECT_NE(failure_text<storage::storage_sign_url_failed>(unsigned_reader->sign_url("signed.bin")).find("key"),
              std::string::npos);
}

TEST_F(azure_provider, dispatch_opens_both_schemes)
{
    storage::install_azure_provider();
    for (const std::string scheme : {"azure://", "az://"}) {
        SCOPED_TRACE(scheme);
        const auto w = storage::create_writer(scheme + location("d"), server_->settings());
        // The content is the scheme itself, so the second pass overwrites the first and its read
        // cannot succeed on the older blob.
        await(w->put("f", bytes(scheme)));
        const auto r = storage::create_reader(scheme + location("d"), server_->settings());
        EXPECT_EQ(text_of(await(r->get("f", storage::whole_object, {}))), scheme);
        EXPECT_EQ(r->url(), "azure://" + location("d"));
        // An empty subpath has to open the same root, without a doubled or missing slash in the
        // blob name.
        EXPECT_EQ(text_of(await(r->subpath("")->get("f", storage::whole_object, {}))), scheme);
    }
}

TEST_F(azure_provider, expiring_credentials_are_exchanged_once_for_concurrent_operations)
{
    await(writer()->put("f", bytes("v")));
    auto settings = server_->settings();
    // Seconds since the epoch, so this lies in 1970 and the first operation finds the credentials
    // long expired.
    settings["expiration"] = "1000";
    std::atomic<int> exchanges{0};
    storage::credentials_refresher exchange = [&exchanges, settings](const storage::credentials_map&,
                                                                     const std::string& mode) {
        EXPECT_EQ(mode, "r");
        ++exchanges;
        // Keeps the exchange running long enough for the other threads to arrive while it is under
        // way. Otherwise they might find fresh credentials and prove nothing about sharing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto fresh = settings;
        // One hour ahead, well outside the margin before expiry in which a refresh is due, so the
        // new credentials do not trigger another exchange.
        fresh["expiration"] = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            3600);
        return async::make_fulfilled_promise(std::move(fresh));
    };
    const auto r = storage::make_azure_reader(location(), settings, exchange);
    std::vector<std::thread> threads;
    std::atomic<int> read{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            if (text_of(await(r->get("f", storage::whole_object, {}))) == "v") {
                ++read;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(read.load(), 8);
    EXPECT_EQ(exchanges.load(), 1);
    // The options have to show the exchanged credentials, not those the reader was built with.
    EXPECT_NE(r->options().at("expiration"), "1000");
    await(r->get("f", storage::whole_object, {}));
    EXPECT_EQ(exchanges.load(), 1);
}

TEST_F(azure_provider, failed_exchange_fails_the_operation_and_cools_down)
{
    auto settings = server_->settings();
    settings["expiration"] = "1000";
    int calls = 0;
    storage::credentials_refresher exchange = [&calls](const storage::credentials_map&, const std::string&) {
        ++calls;
        return async::make_error_promise<storage::credentials_map>(
            std::make_exception_ptr(std::runtime_error("platform down")));
    };
    const auto r = storage::make_azure_reader(location(), settings, exchange);
    // The exchange's own exception reaches the caller unchanged, not wrapped in a storage class.
    EXPECT_EQ(failure_text<std::runtime_error>(r->meta("x")), "platform down");
    // Within the cooldown the old client serves without a new exchange.
    EXPECT_FALSE(await(r->meta("x")).has_value());
    // Still one call after two operations. The old client could answer the second one because only
    // the expiration was outdated; its key still works.
    EXPECT_EQ(calls, 1);
}

} // namespace
