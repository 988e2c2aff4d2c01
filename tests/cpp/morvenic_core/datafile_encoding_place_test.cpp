/*
 * Checks where a datafile's bytes are encoded: on the thread that asks for the write or in the
 * general background pool. The fixture installs a one-worker pool, which hold_pool() blocks and
 * release_pool() frees, and an in-memory store in which stored() finds the written bytes. The
 * timing tests hold the pool, call write, look at whether the promise is ready, and release the
 * pool before awaiting the result. Awaiting pooled work without that release would hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/queue.hpp"
#include "base/read_buffer.hpp"
#include "datafile_test_support.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"

namespace {

using namespace morvenic_core;
using datafile_test::await;
using bytes = std::vector<std::uint8_t>;

// 40,000 bytes of int32 values, in rows of 10: ten times what is always
// encoded in place.
constexpr std::int64_t row_count = 10'000;
// row_count counts int32 values, not rows: 10,000 values at 10 a row make an array of shape {1000,
// 10}.
constexpr std::int64_t row_width = 10;

// Values run from -5000 to 64993 in steps of 7, so no two are equal and shifted or reordered data
// shows up in a comparison.
bytes int32_bytes(std::int64_t count)
{
    bytes out(std::size_t(count) * 4);
    for (std::int64_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::int32_t>(i * 7 - 5000);
        std::memcpy(out.data() + i * 4, &v, 4);
    }
    return out;
}

// The bytes are copied, so one vector can feed several writes. The first dimension is 40,000 / 4 /
// 10 = 1,000; input that is not a whole number of rows would be rounded down.
nd::array int32_rows(const bytes& data)
{
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data)),
                            icm::shape{static_cast<std::int64_t>(data.size() / 4) / row_width, row_width},
                            nd::dtype::int32);
}

// The general pool is one worker that the test can hold: a write handed to
// the pool cannot finish while it is held, one encoded where it was asked
// for has finished when `write` returns.
class datafile_encoding_place : public ::testing::Test {
protected:
    void SetUp() override
    {
        async::set_current_main_queue(async::main_queue());
        async::set_general_bg_queue(pool_);
    }

    // The worker must be freed first, since a failed assertion can leave a test early with the
    // pool still held. The global queues are then reset so that they no longer refer to this
    // fixture's pool.
    void TearDown() override
    {
        release_pool();
        async::set_general_bg_queue(async::queue{});
        async::set_current_main_queue(async::queue{});
    }

    // A std::promise can be fulfilled only once, so each hold starts with fresh ones; the loop
    // over formats holds the pool once per layout.
    void hold_pool()
    {
        started_ = {};
        release_ = {};
        async::detach(async::run_on_bg_queue(pool_, [this, released = release_.get_future().share()] {
            started_.set_value();
            released.wait();
        }));
        // Returns only when the worker is inside the blocking task; from then on the pool's single
        // thread is occupied and cannot take up a write.
        started_.get_future().wait();
        held_ = true;
    }

    // The flag allows repeated calls: TearDown runs this after tests that have already released,
    // and setting the promise twice would throw.
    void release_pool()
    {
        if (held_) {
            release_.set_value();
            held_ = false;
        }
    }

    // Finds the object by etag rather than path and copies its bytes inside the callback, so
    // nothing refers to the map afterwards. No match gives an empty vector.
    bytes stored(const datafile_header& header) const
    {
        return store_->read([&](const auto& map) {
            for (const auto& [key, entry] : map) {
                if (entry.first.etag == header.meta.etag) {
                    return bytes(entry.second.begin(), entry.second.end());
                }
            }
            return bytes{};
        });
    }

    async::bg_queue pool_{1};
    std::promise<void> started_;
    std::promise<void> release_;
    bool held_ = false;
    std::shared_ptr<storage::memory_store> store_ = std::make_shared<storage::memory_store>();
    // Declared after store_ because members are initialised in declaration order and this one
    // needs the store.
    std::shared_ptr<storage::memory_writer> storage_ = std::make_shared<storage::memory_writer>(store_, "ds");
};

struct format_case {
    const char* name;
    datafile_format format;
};

std::vector<format_case> chunk_formats()
{
    const nd::type t(nd::dtype::int32, 1);
    return {{"first layout", chunk_datafile_format{t, 0, 0, false}},
            {"first layout, lz4 chunks", chunk_datafile_format{t, 10, 0, false}},
            {"sequence layout", chunk_datafile_sequence_format{t, 0, 0, true}},
            {"second layout", chunk_datafile_format_v2{t}}};
}

TEST_F(datafile_encoding_place, an_asking_thread_writer_stores_before_it_returns_and_the_pool_writer_waits)
{
    const bytes values = int32_bytes(row_count);
    for (const auto& c : chunk_formats()) {
        SCOPED_TRACE(c.name);
        // The two writers differ only in place; leaving out the last argument selects the pool.
        const auto here = make_datafile_writer(c.format, storage_, "col/", encoding_place::asking_thread);
        const auto pooled = make_datafile_writer(c.format, storage_, "col/");
        EXPECT_EQ(here->place(), encoding_place::asking_thread);
        EXPECT_EQ(pooled->place(), encoding_place::pool);

        hold_pool();
        auto written_here = here->write(int32_rows(values));
        auto written_pooled = pooled->write(int32_rows(values));
        EXPECT_TRUE(written_here.holds_value());
        EXPECT_FALSE(written_pooled.is_ready());
        release_pool();

        const auto stored_here = stored(await(std::move(written_here)));
        const auto stored_pooled = stored(await(std::move(written_pooled)));
        // Two failed lookups would compare equal as empty vectors, so check first that something
        // was found.
        ASSERT_FALSE(stored_here.empty());
        // The place changes when the bytes are made, never what they are.
        EXPECT_EQ(stored_here, stored_pooled);
    }
}

TEST_F(datafile_encoding_place, the_uncompressed_layout_ends_with_the_rows_written)
{
    const bytes values = int32_bytes(row_count);
    const nd::type t(nd::dtype::int32, 1);
    const auto here =
        make_datafile_writer(chunk_datafile_format{t, 0, 0, false}, storage_, "", encoding_place::asking_thread);
    const auto file = stored(await(here->write(int32_rows(values))));
    // Guards the iterator arithmetic below: with fewer than 40,000 bytes, stepping back from the
    // end would leave the buffer.
    ASSERT_GE(file.size(), values.size());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), file.end() - static_cast<std::ptrdiff_t>(values.size())));
}

TEST_F(datafile_encoding_place, the_main_queue_hands_its_encodings_to_the_pool_whatever_the_place)
{
    const bytes values = int32_bytes(row_count);
    const nd::type t(nd::dtype::int32, 1);
    const auto here =
        make_datafile_writer(chunk_datafile_format{t, 0, 0, false}, storage_, "", encoding_place::asking_thread);
    hold_pool();
    // Filled on the main queue but awaited on the test thread, so it has to outlive the posted
    // task.
    std::optional<async::promise<datafile_header>> written;
    const bool ready_on_main = await(async::post_to_main_queue([&] {
        written = here->write(int32_rows(values));
        return written->is_ready();
    }));
    EXPECT_FALSE(ready_on_main);
    release_pool();
    const auto file = stored(await(std::move(*written)));
    ASSERT_GE(file.size(), values.size());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), file.end() - static_cast<std::ptrdiff_t>(values.size())));
}

TEST_F(datafile_encoding_place, the_video_writer_keeps_the_pool)
{
    // The requested place has no effect for video, so a caller must read place() rather than rely
    // on what it passed in.
    const auto video = make_datafile_writer(video_datafile_format{nd::type(nd::dtype::bytes, 4), 13}, storage_, "v/",
                                            encoding_place::asking_thread);
    EXPECT_EQ(video->place(), encoding_place::pool);
}

} // namespace
