// The behaviour that the filesystem and the in-memory providers share, run
// against both.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/list_iterator.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/io_uring_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// A kind gives the fixture a writer and the message prefixes in which the providers differ. The
// tests read the prefixes through TypeParam, so a new provider joins by adding a kind with these
// same names.
struct filesystem_kind {
    static constexpr const char* key_not_found = "Key not found: ";
    static constexpr const char* already_exists = "File already exists: ";
    static constexpr const char* does_not_exist = "File does not exist: ";

    temp_dir dir;
    std::shared_ptr<storage::writer> make_writer() { return std::make_shared<storage::filesystem_writer>(dir.root()); }
};

// The io_uring writer keeps the filesystem writer's messages: its
// conditional writes are the same code.
struct io_uring_kind : filesystem_kind {
    // This hides the inherited make_writer rather than overriding it. It is still the one called,
    // because the fixture stores the kind by its own type and not through the base.
    std::shared_ptr<storage::writer> make_writer()
    {
        return std::make_shared<storage::io_uring_filesystem_writer>(dir.root());
    }
};

struct memory_kind {
    static constexpr const char* key_not_found = "";
    static constexpr const char* already_exists = "Key already exists: ";
    static constexpr const char* does_not_exist = "Key does not exist: ";

    std::shared_ptr<storage::writer> make_writer()
    {
        // Several tests write the same keys, such as "k", so each writer gets a store name of its
        // own: "contract-0", then "contract-1". With one shared name, an exclusive write could
        // meet a key left by an earlier test. The counter is shared by every instance of this
        // kind.
        static std::atomic<int> serial{0};
        auto store = storage::get_memory_store("contract-" + std::to_string(serial++));
        return std::make_shared<storage::memory_writer>(store, "ds");
    }
};

// GoogleTest builds a new fixture for each test and kind, so no test sees the objects of another.
// The tests reach the members through this-> because the base class depends on the type parameter.
template <typename Kind>
class provider_contract : public ::testing::Test {
protected:
    void SetUp() override
    {
        writer = kind.make_writer();
        // The reader comes from the writer itself, so both work on the same storage without the
        // fixture knowing its location.
        reader = writer->get_reader();
    }

    void put(const std::string& key, std::string_view content) { await(writer->put(key, bytes(content))); }
    // The value() call needs the key to exist; for a missing key meta gives an empty optional, so
    // call this only after a put.
    std::string etag_of(const std::string& key) { return await(reader->meta(key)).value().etag; }

    // Declared before the writer and reader, and so destroyed after them: a kind's temporary
    // directory is still there while they are torn down.
    Kind kind;
    std::shared_ptr<storage::writer> writer;
    std::shared_ptr<storage::reader> reader;
};

using provider_kinds = ::testing::Types<filesystem_kind, io_uring_kind, memory_kind>;
TYPED_TEST_SUITE(provider_contract, provider_kinds);

// Readers ask for more than a small object holds (a header read of a fixed
// size, say): every provider answers with the bytes that exist, as object
// stores do, never with made-up bytes.
TYPED_TEST(provider_contract, a_range_past_the_end_yields_the_bytes_that_exist)
{
    this->put("short.bin", "hello world");
    // Ranges are a start and an exclusive end. The object has 11 bytes, so {6, 4096} is cut to
    // bytes 6 to 10, which is "world".
    EXPECT_EQ(text_of(await(this->reader->get("short.bin", {6, 4096}, {}))), "world");
    EXPECT_EQ(text_of(await(this->reader->get("short.bin", {0, 4096}, {}))), "hello world");
    // A start equal to the size is not an error but an empty read.
    EXPECT_EQ(text_of(await(this->reader->get("short.bin", {11, 20}, {}))), "");
}

TYPED_TEST(provider_contract, put_then_read_back)
{
    this->put("a/b/c.bin", "hello world");
    EXPECT_EQ(text_of(await(this->reader->get("a/b/c.bin", storage::whole_object, {}))), "hello world");
    EXPECT_EQ(text_of(await(this->reader->get("a/b/c.bin", {2, 5}, {}))), "llo");
    EXPECT_EQ(await(this->reader->length("a/b/c.bin")), 11);
    EXPECT_TRUE(await(this->reader->exists("a/b/c.bin")));
    const auto meta = await(this->reader->meta("a/b/c.bin"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->path, "a/b/c.bin");
    EXPECT_EQ(meta->size, 11u);
    EXPECT_FALSE(meta->etag.empty());
    const auto with_etag = await(this->reader->get_with_etag("a/b/c.bin", storage::whole_object, {}));
    EXPECT_EQ(text_of(with_etag.buffer), "hello world");
    // Both calls must name the same version of the object, so that an etag obtained with the bytes
    // can serve in a later conditional write.
    EXPECT_EQ(with_etag.etag, meta->etag);
    // The destination has exactly the length of the range: 10 - 6 = 4 bytes.
    std::string into(4, '\0');
    await(this->reader->download_into("a/b/c.bin", std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size()),
                                      {6, 10}, {}));
    EXPECT_EQ(into, "worl");

    // The new content is shorter on purpose, 8 bytes over 11. A put that overwrote in place
    // without cutting the object would read back as "replacedrld".
    this->put("a/b/c.bin", "replaced");
    EXPECT_EQ(text_of(await(this->reader->get("a/b/c.bin", storage::whole_object, {}))), "replaced");
}

TYPED_TEST(provider_contract, missing_key)
{
    // The expected message is the prefix, the key and a trailing space; the comparison is exact,
    // so the space matters.
    const std::string expected = std::string(TypeParam::key_not_found) + "nope/x ";
    // Questions about a missing key are answered with -1, false or an empty optional; only the
    // calls that must deliver bytes fail.
    EXPECT_EQ(await(this->reader->length("nope/x")), -1);
    EXPECT_FALSE(await(this->reader->exists("nope/x")));
    EXPECT_FALSE(await(this->reader->meta("nope/x")).has_value());
    EXPECT_EQ(failure_text<storage::storage_key_not_found>(this->reader->get("nope/x", storage::whole_object, {})),
              expected);
    EXPECT_EQ(
        failure_text<storage::storage_key_not_found>(this->reader->get_with_etag("nope/x", storage::whole_object, {})),
        expected);
    std::uint8_t sink[4];
    EXPECT_EQ(failure_text<storage::storage_key_not_found>(this->reader->download_into("nope/x", sink, {0, 4}, {})),
              expected);
    // Removing a single missing key reports false, while removing a prefix with nothing under it
    // still counts as success.
    EXPECT_FALSE(await(this->writer->remove("nope/x")));
    EXPECT_TRUE(await(this->writer->remove_prefix("nope")));
}

TYPED_TEST(provider_contract, write_exclusive_only_once)
{
    await(this->writer->write_exclusive("k", bytes("first")));
    EXPECT_EQ(failure_text<storage::storage_key_already_exists>(this->writer->write_exclusive("k", bytes("second"))),
              std::string(TypeParam::already_exists) + "k ");
    // The refused write must also leave the stored bytes alone.
    EXPECT_EQ(text_of(await(this->reader->get("k", storage::whole_object, {}))), "first");
}

TYPED_TEST(provider_contract, write_if_match_compares_etags)
{
    // A conditional write to a missing key is a failed precondition, not a missing-key error, so
    // callers handle one exception type for both ways of losing.
    EXPECT_EQ(failure_text<storage::storage_precondition_failed>(this->writer->write_if_match("k", bytes("x"), "1")),
              std::string(TypeParam::does_not_exist) + "k ");

    this->put("k", "same");
    const auto old_etag = this->etag_of("k");
    // The same bytes are written again so that only the act of writing can change the etag. An
    // etag made from the content alone would stay equal and let the stale write below through.
    const auto written = await(this->writer->write_if_match("k", bytes("same"), old_etag));
    EXPECT_EQ(written.path, "k");
    EXPECT_FALSE(written.etag.empty());
    EXPECT_NE(written.etag, old_etag);
    EXPECT_EQ(this->etag_of("k"), written.etag);

    EXPECT_EQ(
        failure_text<storage::storage_precondition_failed>(this->writer->write_if_match("k", bytes("stale"), old_etag)),
        "ETag mismatch: k ");
    EXPECT_EQ(text_of(await(this->reader->get("k", storage::whole_object, {}))), "same");
}

TYPED_TEST(provider_contract, remove_if_match_compares_etags)
{
    // A key that is already gone counts as removed here, whereas a plain remove of a missing key
    // gives false.
    EXPECT_TRUE(await(this->writer->remove_if_match("gone", "whatever")));
    this->put("k", "v");
    // A wrong etag is reported as false and not as an exception, unlike in write_if_match.
    EXPECT_FALSE(await(this->writer->remove_if_match("k", "not-the-etag")));
    EXPECT_TRUE(await(this->reader->exists("k")));
    EXPECT_TRUE(await(this->writer->remove_if_match("k", this->etag_of("k"))));
    EXPECT_FALSE(await(this->reader->exists("k")));
}

TYPED_TEST(provider_contract, listings)
{
    for (const auto* key : {"a/z", "a/b/x", "a/c/y", "b/q"}) {
        this->put(key, "1");
    }
    std::vector<std::string> paths;
    for (const auto& m : await(this->reader->list("a"))) {
        paths.push_back(m.path);
    }
    // The listing goes into subdirectories, gives full paths rather than paths below "a", and
    // comes back sorted.
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b/x", "a/c/y", "a/z"}));

    // Only directories directly under "a" appear; "a/z" is an object and is left out.
    const auto dirs = await(this->reader->list_dirs("a"));
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), (std::vector<std::string>{"a/b", "a/c"}));

    paths.clear();
    // The second argument is an exclusive lower bound: "a/c/y" itself is skipped and listing
    // resumes with "a/z". A caller can thus pass the last path it saw.
    for (const auto& m : await(this->reader->list_filtered("", "a/c/y"))) {
        paths.push_back(m.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a/z", "b/q"}));
    EXPECT_EQ(await(this->reader->list_filtered("", "")).size(), 4u);

    EXPECT_TRUE(await(this->writer->remove_prefix("a")));
    EXPECT_EQ(await(this->reader->list("")).size(), 1u);
}

TYPED_TEST(provider_contract, list_iter_pages_of_a_thousand)
{
    struct row {
        int files;
        std::vector<std::size_t> pages;
    };
    // A page with fewer than 1000 entries ends the listing. So 2500 objects end on the page of
    // 500, but exactly 1000 need one more, empty page, and no objects at all still give one empty
    // page.
    const std::vector<row> table = {{2500, {1000, 1000, 500}}, {1000, {1000, 0}}, {0, {0}}};
    for (const auto& r : table) {
        SCOPED_TRACE(r.files);
        // The rows share one prefix, so the 2500 objects of the first row must go before the row
        // of 1000 is counted.
        await(this->writer->remove_prefix("many"));
        for (int i = 0; i < r.files; ++i) {
            this->put("many/" + std::to_string(100000 + i), "");
        }
        std::vector<std::size_t> pages;
        // Kept across pages, so the strict comparison also catches an entry repeated or out of
        // order where one page meets the next.
        std::string last;
        bool ordered = true;
        await(this->reader->list_iter("many", [&](const storage::meta_list& page) {
            pages.push_back(page.size());
            for (const auto& m : page) {
                ordered = ordered && m.path > last;
                last = m.path;
            }
            return true;
        }));
        EXPECT_EQ(pages, r.pages);
        EXPECT_TRUE(ordered);
    }

    std::vector<std::size_t> stopped;
    for (int i = 0; i < 2500; ++i) {
        this->put("many/" + std::to_string(100000 + i), "");
    }
    await(this->reader->list_iter("many", [&](const storage::meta_list& page) {
        stopped.push_back(page.size());
        // Returning false stops the listing after the current page, though 1500 more objects wait.
        return false;
    }));
    EXPECT_EQ(stopped, std::vector<std::size_t>{1000});
}

TYPED_TEST(provider_contract, list_iterator_pulls_every_page)
{
    for (int i = 0; i < 1500; ++i) {
        this->put("it/" + std::to_string(10000 + i), "");
    }
    storage::list_iterator it(this->reader, "it");
    std::size_t total = 0;
    int pages = 0;
    // 1500 objects arrive as pages of 1000 and 500, and then next() gives an empty optional, which
    // ends the loop.
    while (auto page = it.next()) {
        total += page->size();
        ++pages;
    }
    EXPECT_EQ(total, 1500u);
    EXPECT_EQ(pages, 2);
    EXPECT_FALSE(it.next().has_value()); // the end is reported again at once
}

TYPED_TEST(provider_contract, remove_batch_gives_one_flag_per_path)
{
    std::vector<std::string> paths;
    std::vector<bool> expected;
    for (int i = 0; i < 70; ++i) {
        paths.push_back("batch/" + std::to_string(i));
        // Every third path, starting with 0, is never written: of the 70 paths 24 are missing and
        // 46 present. The mixture shows that the flags follow the order of the input and that
        // missing keys do not stop the batch.
        const bool present = i % 3 != 0;
        if (present) {
            this->put(paths.back(), "x");
        }
        expected.push_back(present);
    }
    const auto flags = await(this->writer->remove_batch(paths));
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.end()), expected);
    EXPECT_EQ(await(this->reader->list("batch")).size(), 0u);
    EXPECT_TRUE(await(this->writer->remove_batch({})).empty());
}

TYPED_TEST(provider_contract, concurrent_conditional_writers_have_one_winner)
{
    constexpr int writers = 8;
    this->put("cas", "0");
    // Read once before the threads start, so all eight compete with the same etag and at most one
    // can still find it current.
    const auto etag = this->etag_of("cas");

    std::atomic<int> cas_wins{0};
    std::atomic<int> cas_losses{0};
    std::atomic<int> create_wins{0};
    std::atomic<int> create_losses{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        // The index is captured by value because the loop changes it while the threads run. An
        // exception of a type not caught below would leave the thread and end the whole process.
        threads.emplace_back([&, i] {
            try {
                await(this->writer->write_if_match("cas", bytes(std::to_string(i)), etag));
                ++cas_wins;
            } catch (const storage::storage_precondition_failed&) {
                ++cas_losses;
            }
            try {
                await(this->writer->write_exclusive("claim", bytes(std::to_string(i))));
                ++create_wins;
            } catch (const storage::storage_key_already_exists&) {
                ++create_losses;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The exact counts show that no write was lost or won twice: one winner and seven losers make
    // up the eight threads.
    EXPECT_EQ(cas_wins.load(), 1);
    EXPECT_EQ(cas_losses.load(), writers - 1);
    EXPECT_EQ(create_wins.load(), 1);
    EXPECT_EQ(create_losses.load(), writers - 1);
}

} // namespace
