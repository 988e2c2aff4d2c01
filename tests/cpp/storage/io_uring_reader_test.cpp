/*
 * Checks reads through the io_uring file reader against a file of known content. The fixture
 * writes a 70000-byte blob into a temporary directory and skips each test when the kernel offers
 * no ring. The tests then compare bounded, open and overlong ranges with slices of the content
 * held in memory, and match failures by type or exact text. The last one issues overlapping
 * requests from several threads to see that each answer reaches the request it belongs to.
 */
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/local/io_uring_reader.hpp"
#include "storage/local/local_files.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

class io_uring_reader_test : public testing::Test {
protected:
    void SetUp() override
    {
        reader_ = std::make_shared<storage::io_uring_filesystem_reader>(dir_.root());
        if (!reader_->uses_ring()) {
            GTEST_SKIP() << "the kernel refuses io_uring here";
        }
        content_.resize(70000);
        for (std::size_t i = 0; i < content_.size(); ++i) {
            // Since 7 and 26 share no factor, 26 consecutive bytes are all different (a, h, o, v,
            // c and so on), so a read that starts a few bytes off cannot match.
            content_[i] = static_cast<char>('a' + (i * 7) % 26);
        }
        // The stream is a temporary that closes at the end of this statement, so the content is
        // flushed before a test reads it.
        std::ofstream(dir_.path() / "blob", std::ios::binary) << content_;
    }

    // Declared before the reader so that it is destroyed after it.
    temp_dir dir_;
    std::shared_ptr<storage::io_uring_filesystem_reader> reader_;
    std::string content_;
};

TEST_F(io_uring_reader_test, ranges_give_the_bytes_written)
{
    // An end below 1 reads the whole file.
    const storage::byte_range table[] = {{0, 0},        {0, 1},         {5, 17}, {4095, 4097},
                                         {1000, 70000}, {69999, 70000}, {12, 0}, {0, -1}};
    // The table covers a range across offset 4096 and the very last byte. For {12, 0} the end
    // below 1 wins over the start, so the expected text includes the first 12 bytes too.
    for (const auto& r : table) {
        SCOPED_TRACE(testing::Message() << r.first << ".." << r.second);
        const auto expected = r.second < 1 ? content_
                                           : content_.substr(static_cast<std::size_t>(r.first),
                                                             static_cast<std::size_t>(r.second - r.first));
        EXPECT_EQ(text_of(await(reader_->get("blob", r, {}))), expected);
        // Only a bounded range gives the destination a size, for example 4097 - 4095 = 2 bytes.
        if (r.second >= 1) {
            std::string into(static_cast<std::size_t>(r.second - r.first), '.');
            await(reader_->download_into("blob", {reinterpret_cast<std::uint8_t*>(into.data()), into.size()}, r, {}));
            EXPECT_EQ(into, expected);
        }
    }
    // Past the end of the file only the bytes that exist come back.
    const auto tail = await(reader_->get("blob", {69998, 70004}, {}));
    // Six bytes were asked for and two exist. get shortens such a range, whereas download_into
    // refuses it.
    EXPECT_EQ(text_of(tail), content_.substr(69998));

    const auto with_etag = await(reader_->get_with_etag("blob", {1, 3}, {}));
    EXPECT_EQ(text_of(with_etag.buffer), content_.substr(1, 2));
    EXPECT_EQ(with_etag.etag, storage::file_etag(dir_.root() + "blob"));
    const auto meta = await(reader_->meta("blob"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, content_.size());
    EXPECT_EQ(meta->etag, with_etag.etag);
    EXPECT_EQ(await(reader_->length("blob")), 70000);
}

// A range the file cannot fill, a bad range and a destination too small fail
// as the positioned-read path fails, with its text; nothing is written into
// the destination.
TEST_F(io_uring_reader_test, download_into_refuses_ranges_the_file_cannot_fill_with_the_readers_text)
{
    struct refusal {
        const char* name;
        storage::byte_range range;
        std::size_t destination;
        std::string message;
    };
    // Where the range is the fault, the destination is large enough: 69990 to 70010 needs exactly
    // the 20 bytes provided. The size message can therefore appear only in the last row, with 16
    // bytes for 8.
    const refusal table[] = {
        {"past the end", {69990, 70010}, 20, "requested range exceeds the object's size"},
        {"starting past the end", {70001, 70002}, 1, "requested range exceeds the object's size"},
        {"negative start", {-1, 4}, 8, "invalid byte range [-1, 4)"},
        {"end before start", {10, 4}, 8, "invalid byte range [10, 4)"},
        {"destination too small", {0, 16}, 8, "destination of 8 bytes is too small for 16 bytes"},
    };
    // The promise is made before this lambda runs, so only failures delivered through the promise
    // are caught. An exception thrown by the call itself would escape and fail the test.
    const auto text_of_failure = [](auto&& promise) -> std::string {
        try {
            await(std::move(promise));
        } catch (const storage::reader_error& e) {
            return e.what();
        }
        return "no error";
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        std::string into(c.destination, '.');
        EXPECT_EQ(text_of_failure(reader_->download_into(
                      "blob", {reinterpret_cast<std::uint8_t*>(into.data()), into.size()}, c.range, {})),
                  "Storage reader error: resource: blob message: " + c.message + " ");
        EXPECT_EQ(into, std::string(c.destination, '.'));
    }
}

TEST_F(io_uring_reader_test, missing_files_and_unsafe_keys)
{
    EXPECT_THROW(await(reader_->get("absent", {}, {})), storage::storage_key_not_found);
    std::string into(2, '.');
    EXPECT_THROW(await(reader_->download_into("absent", {reinterpret_cast<std::uint8_t*>(into.data()), 2}, {0, 2}, {})),
                 storage::storage_key_not_found);
    try {
        await(reader_->meta("absent"));
        ADD_FAILURE() << "meta of a missing file succeeded";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 is a prefix check; the rest of the text is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Stat failed: ", 0), 0u) << e.what();
    }
    // An escaping key is refused at the call, before there is a promise to wait on.
    EXPECT_THROW(reader_->get("../escape", {}, {}), storage::exception);
    // The result is a plain path under the root, and it is given although no such file was
    // created.
    EXPECT_EQ(await(reader_->sign_url("a/b")), dir_.root() + "a/b");
    EXPECT_EQ(reader_->subpath("sub//x")->url(), dir_.root() + "sub/x/");
}

TEST_F(io_uring_reader_test, concurrent_requests_each_complete_once)
{
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::vector<std::thread> pool;
    std::atomic<int> good{0};
    for (int t = 0; t < threads; ++t) {
        // The index t is copied because the loop changes it while the threads run; the other
        // captures are references that stay valid until the joins below.
        pool.emplace_back([&, t] {
            std::vector<async::promise<base::read_buffer>> reads;
            for (int i = 0; i < per_thread; ++i) {
                // Each thread issues its 40 reads before waiting on the first, so many are in
                // flight together. Thread 2 with i = 3 reads 203 to 253, and neighbouring ranges
                // differ in content, which exposes swapped answers.
                reads.push_back(reader_->get("blob", {t * 100 + i, t * 100 + i + 50}, {}));
            }
            for (int i = 0; i < per_thread; ++i) {
                if (text_of(await(std::move(reads[i]))) == content_.substr(t * 100 + i, 50)) {
                    ++good;
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(good.load(), threads * per_thread);
}

} // namespace
