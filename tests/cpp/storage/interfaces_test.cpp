// The default operations of the reader and writer interfaces, the streamed
// listing iterator and the error texts.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/list_iterator.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// A reader whose answers the test scripts: lengths by path and a listing
// made of given pages, delivered from a thread of its own.
class scripted_reader final : public storage::reader {
public:
    // Given back by length() whatever the path is. The default of -1 stands for an object that
    // does not exist, while 0 is an existing empty one.
    std::int64_t size = -1;
    std::vector<storage::meta_list> pages;
    // When set, the listing fails after its pages have been handed over, not instead of them.
    bool fail_listing = false;

    async::promise<std::int64_t> length(const std::string&) override { return async::make_fulfilled_promise(size); }
    // Pages go to the callback one by one on a detached thread, and the returned promise settles
    // after the last one. A callback that returns false stops the delivery early, but the promise
    // is still settled below, so whoever waits on it is released.
    async::promise<void> list_iter(const std::string&, storage::list_callback callback) override
    {
        auto [producer, consumer] = async::make_promise_handle<void>();
        // The pages and the flag are captured by copy, because the detached thread may outlive
        // this reader and a test may change the fields while it runs.
        std::thread([producer = producer, callback, pages = pages, fail = fail_listing] {
            for (const auto& page : pages) {
                if (!callback(page)) {
                    break;
                }
            }
            if (fail) {
                producer.set_exception(std::make_exception_ptr(storage::exception("listing broke")));
            } else {
                producer.set_value();
            }
        }).detach();
        return std::move(consumer);
    }
    // This override and the similar ones below only satisfy the abstract interface. list, meta and
    // exists are left alone, so calls to them reach the defaults of storage::reader.
    async::promise<storage::dir_list> list_dirs(const std::string&) override { return {}; }
    async::promise<base::read_buffer> get(const std::string&, storage::byte_range, storage::fetch_options) override
    {
        return {};
    }
    async::promise<void> download_into(const std::string&, std::span<std::uint8_t>, storage::byte_range,
                                       storage::fetch_options) const override
    {
        return {};
    }
    async::promise<storage::download_result> get_with_etag(const std::string&, storage::byte_range,
                                                           storage::fetch_options) override
    {
        return {};
    }
    std::shared_ptr<storage::reader> subpath(const std::string&) override { return nullptr; }
    async::promise<std::string> sign_url(const std::string&) override { return {}; }
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }
    storage::settings_map options() const override { return {}; }
    std::string url() const override { return "scripted://"; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }
};

storage::meta_list page_of(std::initializer_list<const char*> names)
{
    storage::meta_list page;
    for (const auto* n : names) {
        // Only the path carries information; the size is 0 and the other members are
        // value-initialised. An empty name list gives a page without entries, which is still a
        // page.
        page.push_back({n, 0, {}, {}});
    }
    return page;
}

TEST(storage_errors, composed_texts_and_parameters)
{
    const storage::reader_error e("some/path", 501, "not_implemented");
    // Texts are compared to the last character, so the space after the final part belongs to the
    // expected result.
    EXPECT_STREQ(e.what(), "Storage reader error: resource: some/path message: not_implemented ");
    EXPECT_EQ(e.parameters().at("errorCode"), "501");
    EXPECT_EQ(e.parameters().at("resource"), "some/path");
    EXPECT_STREQ(storage::writer_error("r", 500, "m").what(), "Storage reader error: resource: r message: m ");
    EXPECT_STREQ(storage::storage_key_not_found("Key not found:", "k").what(), "Key not found: k ");
    EXPECT_STREQ(storage::storage_key_not_found("k").what(), "k ");
    EXPECT_STREQ(storage::storage_other_error({"a", "b"}).what(), "a b ");
    EXPECT_STREQ(storage::storage_sign_url_failed("p").what(), "Failed to sign url: p");
    EXPECT_STREQ(client::invalid_schema_error("ftp").what(), "The url schema 'ftp' is not supported by morvenic.");
    EXPECT_STREQ(storage::list_iterator::stop_iteration().what(), "stop_iteration");
}

TEST(reader_defaults, refusals_are_thrown_at_the_call)
{
    auto r = std::make_shared<scripted_reader>();
    try {
        // Nothing is awaited here: the refusal has to leave the call itself and not arrive later
        // through a promise.
        r->list("p");
        FAIL() << "list did not refuse";
    } catch (const storage::reader_error& e) {
        EXPECT_STREQ(e.what(), "Storage reader error: resource: p message: not_implemented ");
    }
    EXPECT_THROW(r->meta("p"), storage::reader_error);
}

TEST(reader_defaults, exists_tests_the_whole_length)
{
    auto r = std::make_shared<scripted_reader>();
    // The value 3 << 30 is 3221225472, which would turn negative if cut to a signed 32-bit
    // integer, and the object would then seem absent. Zero has to count as present.
    const std::pair<std::int64_t, bool> table[] = {{-1, false}, {0, true}, {3LL << 30, true}, {1LL << 40, true}};
    for (const auto& [size, expected] : table) {
        r->size = size;
        EXPECT_EQ(await(r->exists("p")), expected) << size;
    }
}

TEST(list_iterator, delivers_pages_then_the_end)
{
    auto r = std::make_shared<scripted_reader>();
    r->pages = {page_of({"a", "b"}), page_of({"c"})};
    storage::list_iterator fresh(r, "");
    fresh.reset(); // before the start: no effect on the listing that follows
    std::vector<std::size_t> sizes;
    // An empty result marks the end, so the loop collects the sizes 2 and 1 and then stops.
    while (auto page = fresh.next()) {
        sizes.push_back(page->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
    // Asking again after the end must return the same empty answer and not block or start a second
    // listing.
    EXPECT_FALSE(fresh.next());
}

TEST(list_iterator, empty_listing_ends_at_once)
{
    auto r = std::make_shared<scripted_reader>();
    r->pages = {page_of({})};
    storage::list_iterator it(r, "");
    auto page = it.next();
    // A page with no entries is delivered as a page. Only the following call reports the end, so
    // callers cannot take an empty page for the end of the listing.
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
    EXPECT_FALSE(it.next());

    // With no pages the callback is never called, so the end has to come from the promise being
    // fulfilled.
    r->pages.clear();
    storage::list_iterator none(r, "");
    EXPECT_FALSE(none.next());
}

TEST(list_iterator, failed_listing_rethrows_after_its_pages_once)
{
    auto r = std::make_shared<scripted_reader>();
    r->pages = {page_of({"a"})};
    r->fail_listing = true;
    storage::list_iterator it(r, "");
    ASSERT_TRUE(it.next());
    // The error comes out once, after the page queued ahead of it; the call after that sees a
    // plain end.
    EXPECT_THROW(it.next(), storage::exception);
    EXPECT_FALSE(it.next());
}

TEST(list_iterator, async_next_ends_with_stop_iteration)
{
    auto r = std::make_shared<scripted_reader>();
    r->pages = {page_of({"a", "b", "c"})};
    storage::list_iterator it(r, "");
    // async_next yields the page itself and not an optional, so it has no empty value left to mark
    // the end and throws stop_iteration instead.
    EXPECT_EQ(await(it.async_next()).size(), 3u);
    EXPECT_THROW(await(it.async_next()), storage::list_iterator::stop_iteration);
}

TEST(list_iterator, reset_keeps_queued_pages_then_ends)
{
    auto r = std::make_shared<scripted_reader>();
    r->pages = {page_of({"a"}), page_of({"b"})};
    storage::list_iterator it(r, "");
    ASSERT_TRUE(it.next());
    // Let the listing finish queueing its pages before stopping.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Page "b" has to be queued by now, since the checks below expect reset to keep what is
    // already queued and to end the iteration after it.
    it.reset();
    auto second = it.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->front().path, "b");
    EXPECT_FALSE(it.next());
}

} // namespace
