/*
 * Tests for two readers that avoid going to storage: one serves slices of a block held in memory,
 * the other keeps what it has read in process-wide caches. The buffer tests call the reader
 * directly and compare text, owners and error messages. The cache tests stack the cached reader on
 * a counting reader on a file store, so a rise in the counters means a call got past the cache and
 * a flat counter means a hit. The caches are global, so a test that needs them creates them first
 * and the fixture's teardown sets their size back to zero.
 */
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/cache/cached_reader.hpp"
#include "storage/dispatch/buffer_reader.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "support/counting_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

TEST(buffer_reader, serves_slices_of_one_block)
{
    const auto block = bytes("0123456789abcdef");
    auto r = std::make_shared<storage::buffer_reader>("seg", block);
    struct row {
        std::int64_t start;
        std::int64_t end;
        const char* expected;
    };
    // An end of 0 means "to the end of the block", and an end past it is cut back: {4, 100} on 16
    // bytes gives the 12 bytes from 4 to 16. A start equal to the size is still valid and gives an
    // empty slice.
    const row table[] = {{0, 0, "0123456789abcdef"},
                         {0, 16, "0123456789abcdef"},
                         {10, 0, "abcdef"},
                         {4, 100, "456789abcdef"},
                         {2, 5, "234"},
                         {16, 0, ""}};
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << t.start << ".." << t.end);
        const auto got = await(r->get("any/path", {t.start, t.end}, {}));
        EXPECT_EQ(text_of(got), t.expected);
        // The slice has the same owner as the block, so it is a view of those bytes and not a
        // copy.
        EXPECT_EQ(got.owner(), block.owner());
    }
    // A negative start is refused, and so is an end that lies before the start unless that end is
    // 0.
    EXPECT_THROW(await(r->get("p", {-1, 3}, {})), storage::reader_error);
    EXPECT_THROW(await(r->get("p", {7, 3}, {})), storage::reader_error);

    // The range must fit the caller's span: 8 bytes into 2 is an error, not a shortened read.
    char small[2];
    EXPECT_THROW(await(r->download_into("p", std::span(reinterpret_cast<std::uint8_t*>(small), 2), {0, 8}, {})),
                 storage::reader_error);
    // From 13 to the end of 16 bytes is exactly 3, so the span is filled with no room to spare.
    std::string into(3, '\0');
    await(r->download_into("p", std::span(reinterpret_cast<std::uint8_t*>(into.data()), 3), {13, 0}, {}));
    EXPECT_EQ(into, "def");

    // The path asked for plays no part: any path exists, and meta reports the reader's own name.
    // The listings nevertheless stay empty.
    const auto meta = await(r->meta("never/stored"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->path, "seg");
    EXPECT_EQ(meta->size, 16u);
    EXPECT_TRUE(meta->etag.empty());
    EXPECT_TRUE(await(r->exists("whatever")));
    EXPECT_TRUE(await(r->get_with_etag("p", {0, 2}, {})).etag.empty());
    EXPECT_TRUE(await(r->list("")).empty());
    EXPECT_TRUE(await(r->list_dirs("")).empty());
    EXPECT_EQ(r->url(), "buffer://seg");
}

TEST(buffer_reader, refusals_and_slices_outliving_the_reader)
{
    auto r = std::make_shared<storage::buffer_reader>("seg", bytes("abc"));
    struct refusal {
        std::function<void()> call;
        const char* text;
    };
    // The lambdas drop their results without awaiting them, so the refusal has to be thrown by the
    // call itself; an error carried in a promise would go unnoticed here and count as "not
    // refused".
    const refusal table[] = {
        {[&] { r->subpath("x"); }, "buffer_reader does not support subpaths"},
        {[&] { r->sign_url("x"); }, "buffer_reader does not support sign_url"},
        {[&] { r->get_writer(); }, "buffer_reader does not support writing"},
    };
    for (const auto& t : table) {
        try {
            t.call();
            ADD_FAILURE() << "not refused: " << t.text;
        } catch (const storage::exception& e) {
            EXPECT_STREQ(e.what(), t.text);
        }
    }
    EXPECT_THROW(r->list_iter("", [](const storage::meta_list&) { return true; }), storage::reader_error);
    // The test keeps no block of its own, so after the reset the slice alone must keep the bytes
    // alive.
    auto slice = await(r->get("", {1, 0}, {}));
    r.reset();
    EXPECT_EQ(text_of(slice), "bc");
}

using test_support::counting_reader;

class cached_reader_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Files, so that every read hands out bytes of its own: buffers that
        // share a store's bytes would keep cache entries in use.
        writer = std::make_shared<storage::filesystem_writer>(dir.root());
        // The counter sits below the cache, so it sees just the reads that the cache did not
        // answer.
        counted = std::make_shared<counting_reader>(writer->get_reader());
        cached = std::make_shared<storage::cached_reader>(counted);
    }
    // Without this the cache would outlive the test, and the test that expects no caching would
    // depend on the order of the run.
    void TearDown() override { storage::create_global_cache(0); }

    temp_dir dir;
    std::shared_ptr<storage::writer> writer;
    std::shared_ptr<counting_reader> counted;
    std::shared_ptr<storage::cached_reader> cached;
};

TEST_F(cached_reader_test, without_caches_every_read_goes_through)
{
    await(writer->put("f", bytes("v1")));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(await(cached->get("f", storage::whole_object, {}))), "v1");
        EXPECT_TRUE(await(cached->meta("f")));
    }
    EXPECT_EQ(counted->gets.load(), 2);
    EXPECT_EQ(counted->metas.load(), 2);
}

TEST_F(cached_reader_test, hits_by_key_alone_and_ranges_have_their_own_entries)
{
    storage::create_global_cache(1 << 20);
    await(writer->put("f", bytes("version one")));
    EXPECT_EQ(text_of(await(cached->get("f", storage::whole_object, {}))), "version one");
    // {0, 11} covers the same 11 bytes as the whole object, yet it is a second miss: the range as
    // written is part of the key.
    EXPECT_EQ(text_of(await(cached->get("f", {0, 11}, {}))), "version one");
    EXPECT_EQ(counted->gets.load(), 2);

    await(writer->put("f", bytes("version two")));
    // Overwriting the object does not drop its entries. The old text is served until the caches
    // are cleared, and the counter stays at 2.
    EXPECT_EQ(text_of(await(cached->get("f", storage::whole_object, {}))), "version one");
    EXPECT_EQ(text_of(await(cached->get("f", {0, 11}, {}))), "version one");
    EXPECT_EQ(counted->gets.load(), 2);

    // The absence of an object is cached as well.
    EXPECT_FALSE(await(cached->meta("later")));
    await(writer->put("later", bytes("x")));
    EXPECT_FALSE(await(cached->meta("later")));
    EXPECT_EQ(counted->metas.load(), 1);

    storage::clear_global_caches();
    EXPECT_EQ(text_of(await(cached->get("f", storage::whole_object, {}))), "version two");
    EXPECT_TRUE(await(cached->meta("later")));

    // Sub-path readers bypass the caches.
    const int before = counted->gets.load();
    EXPECT_EQ(text_of(await(cached->subpath("")->get("f", storage::whole_object, {}))), "version two");
    EXPECT_EQ(counted->gets.load(), before);
}

TEST_F(cached_reader_test, failed_reads_are_not_cached)
{
    storage::create_global_cache(1 << 20);
    EXPECT_THROW(await(cached->get("missing", storage::whole_object, {})), storage::storage_key_not_found);
    await(writer->put("missing", bytes("now here")));
    EXPECT_EQ(text_of(await(cached->get("missing", storage::whole_object, {}))), "now here");
    // Both calls reached the store: the failed one left no entry behind that could hide the object
    // written after it.
    EXPECT_EQ(counted->gets.load(), 2);
}

TEST_F(cached_reader_test, eviction_skips_entries_in_use_and_keeps_the_newest)
{
    // A limit of 10 bytes holds one 8-byte object but not two, so reading "a" and then "b" brings
    // the total to 16 and forces a choice.
    storage::create_global_cache(10);
    await(writer->put("a", bytes("aaaaaaaa"))); // 8 bytes
    await(writer->put("b", bytes("bbbbbbbb"))); // 8 bytes
    await(writer->put("big", bytes(std::string(64, 'x'))));

    auto held = await(cached->get("a", storage::whole_object, {}));
    await(cached->get("b", storage::whole_object, {})); // over the limit, but "a" is in use: stays
    EXPECT_EQ(counted->gets.load(), 2);
    await(cached->get("a", storage::whole_object, {}));
    EXPECT_EQ(counted->gets.load(), 2); // still a hit

    // Releasing the buffer is what makes "a" evictable; while it was held, the cache stayed over
    // its limit instead.
    held = {};
    await(cached->get("big", storage::whole_object, {})); // larger than the limit: evicts the rest, stays
    await(cached->get("big", storage::whole_object, {}));
    EXPECT_EQ(counted->gets.load(), 3);
    await(cached->get("a", storage::whole_object, {}));
    // The fourth read shows that "a" was evicted when "big" came in, while "big" itself was kept
    // although 64 bytes exceed the limit.
    EXPECT_EQ(counted->gets.load(), 4);
}

} // namespace
