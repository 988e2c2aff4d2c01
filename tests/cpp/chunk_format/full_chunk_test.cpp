/*
 * Exercises a chunk whose requests share one storage read. Each test builds a datafile whose
 * reader holds a read back until the test answers it with serve(i) or fail(i), so requests can be
 * added, raised in priority or cancelled while the read is in flight. The number of reads issued
 * is the main evidence: waiters join a pending read, a loaded chunk needs no further read, and a
 * failed or abandoned load makes the next request read again. The last two tests repeat this with
 * requests coming from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "gated_reader.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace chunk_test;
using chunk_format::impl::full_chunk;
using id = codecs::compression;

using test_support::await;

// A datafile holding a 7-byte prefix, then one chunk, then a trailer.
struct datafile {
    // Raw int32 bytes of each sample in the order written; results are compared with these.
    std::vector<bytes> contents;
    std::shared_ptr<gated_reader> reader;
    std::shared_ptr<full_chunk> chunk;
    // Counter shared with the chunk through its column, so a test can see how many decoded bytes a
    // load added to it.
    std::shared_ptr<std::atomic<std::uint64_t>> loaded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::size_t chunk_size = 0;

    // The default lengths give samples of 12, 12 and 20 bytes, 44 in all. Two samples of equal
    // length beside a longer one make both the index and the length matter in a lookup.
    explicit datafile(std::uint8_t chunk_compression = code(id::lz4), std::uint8_t sample_compression = 0,
                      const std::vector<std::int64_t>& lengths = {3, 3, 5})
    {
        std::vector<nd::array> samples;
        for (std::int64_t n : lengths) {
            // contents.size() is read before push_back grows the vector, so the default lengths
            // pass 3, 4 and 7 as the second argument. Samples of equal length are therefore
            // requested with different arguments, and mixing them up can show.
            contents.push_back(pattern(std::size_t(n) * 4, std::uint32_t(n + contents.size())));
            samples.push_back(array_of(contents.back(), {n}, nd::dtype::int32));
        }
        const auto stored = write_chunk(chunk_compression, sample_compression, samples);
        chunk_size = stored.size();
        // The filler bytes, 7 before the chunk and 9 after it, make a read with a wrong offset or
        // length pick up data that is not part of the chunk.
        bytes file(7 + stored.size() + 9, 0xEE);
        std::copy(stored.begin(), stored.end(), file.begin() + 7);
        reader = std::make_shared<gated_reader>(base::read_buffer::copy_of(std::span<const std::uint8_t>(file)));
        // Construction issues no read. The first request does, which is why the tests can count
        // reads from zero.
        chunk = std::make_shared<full_chunk>(
            chunk_format::impl::chunk_location{reader, "data", 7, stored.size()},
            chunk_format::impl::chunk_column{nd::dtype::int32, sample_compression, chunk_compression, 0, loaded});
    }
};

TEST(full_chunk, concurrent_requests_share_one_read)
{
    datafile f;
    // All three requests are made before the read is answered, so the second and third have to
    // join the load that the first one started.
    auto first = f.chunk->sample(0, 5);
    auto second = f.chunk->sample(2, 9);
    auto third = f.chunk->sample_bytes(1, 1);
    ASSERT_EQ(f.reader->read_count(), 1u);
    // The end of the range is exclusive: the chunk begins at byte 7 and ends before 7 +
    // chunk_size, leaving out the trailer.
    EXPECT_EQ(f.reader->nth(0).range, (storage::byte_range{7, 7 + std::int64_t(f.chunk_size)}));
    // The read was issued for the first request, hence 5 and not the 9 of the second.
    EXPECT_EQ(f.reader->nth(0).priority, 5);
    f.reader->serve(0);
    EXPECT_EQ(bytes_of(await(std::move(first))), f.contents[0]);
    EXPECT_EQ(bytes_of(await(std::move(second))), f.contents[2]);
    const nd::array stored = await(std::move(third));
    EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
    EXPECT_EQ(bytes_of(stored), f.contents[1]);
    EXPECT_EQ(f.loaded->load(), 44u); // the decoded payload

    // Loaded is final: later requests are served from memory.
    EXPECT_EQ(await(f.chunk->shape_of(2, 0)).value<std::uint32_t>(0), 5u);
    const nd::array all = await(f.chunk->all_samples(0));
    EXPECT_EQ(all.shape(), icm::shape({3}));
    EXPECT_EQ(bytes_of(all[1]), f.contents[1]);
    const nd::array shapes = await(f.chunk->shapes(0));
    // One row per sample and one column per dimension: three samples with a single dimension each
    // give 3 by 1.
    EXPECT_EQ(shapes.shape(), icm::shape({3, 1}));
    EXPECT_EQ(f.reader->read_count(), 1u);
}

TEST(full_chunk, failed_load_fails_every_waiter_and_the_next_request_reads_again)
{
    datafile f;
    auto a = f.chunk->request(0);
    auto b = f.chunk->sample(1, 0);
    // Both requests wait on read 0, so this one failure has to reach each of them.
    f.reader->fail(0, "storage is down");
    EXPECT_THROW(await(std::move(a)), std::runtime_error);
    EXPECT_THROW(await(std::move(b)), std::runtime_error);
    // The failure is not kept: the next requests share a new read.
    auto c = f.chunk->sample(0, 0);
    auto d = f.chunk->sample(2, 0);
    ASSERT_EQ(f.reader->read_count(), 2u);
    // The retry starts from the same location; a failed load must not alter the range.
    EXPECT_EQ(f.reader->nth(1).range, f.reader->nth(0).range);
    f.reader->fail(1, "storage is down");
    try {
        await(std::move(c));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "storage is down");
    }
    EXPECT_THROW(await(std::move(d)), std::runtime_error);
    auto e = f.chunk->sample(2, 0);
    ASSERT_EQ(f.reader->read_count(), 3u);
    f.reader->serve(2);
    EXPECT_EQ(bytes_of(await(std::move(e))), f.contents[2]);
    for (std::uint64_t i = 0; i < f.contents.size(); ++i) {
        EXPECT_EQ(bytes_of(await(f.chunk->sample(i, 0))), f.contents[i]);
    }
    EXPECT_EQ(f.reader->read_count(), 3u);
}

TEST(full_chunk, a_chunk_of_one_sample_length_whose_load_fails_is_read_again)
{
    // Rows of one length, whose offsets are kept as one step, plain and
    // compressed: the failed load leaves nothing behind, the next serves.
    for (const std::uint8_t compression : {std::uint8_t{0}, code(id::lz4)}) {
        SCOPED_TRACE(int(compression));
        // Four samples of 16 bytes each, so a wrong step between offsets would return bytes of a
        // neighbour or a shifted mix.
        datafile f(compression, 0, {4, 4, 4, 4});
        auto a = f.chunk->sample(3, 0);
        ASSERT_EQ(f.reader->read_count(), 1u);
        f.reader->fail(0, "storage is down");
        EXPECT_THROW(await(std::move(a)), std::runtime_error);
        auto b = f.chunk->all_samples(0);
        ASSERT_EQ(f.reader->read_count(), 2u);
        // Reads are numbered in the order issued: 0 is the one that failed, 1 is the retry started
        // by all_samples.
        f.reader->serve(1);
        const nd::array all = await(std::move(b));
        ASSERT_EQ(all.shape(), icm::shape({4}));
        for (std::uint64_t i = 0; i < f.contents.size(); ++i) {
            EXPECT_EQ(bytes_of(all[i]), f.contents[i]);
            EXPECT_EQ(bytes_of(await(f.chunk->sample_bytes(i, 0))), f.contents[i]);
        }
        EXPECT_EQ(f.reader->read_count(), 2u);
    }
}

TEST(full_chunk, corrupt_chunk_fails_its_load)
{
    // The storage read itself succeeds here. The chunk compression code is what the load rejects,
    // and the waiter receives that error instead of a chunk.
    datafile f(code(id::tiff));
    auto a = f.chunk->request(0);
    f.reader->serve(0);
    try {
        await(std::move(a));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported chunk compression");
    }
}

TEST(full_chunk, priority_of_a_waiter_reaches_the_read_in_flight)
{
    datafile f;
    auto a = f.chunk->request(1);
    auto b = f.chunk->request(2);
    ASSERT_EQ(f.reader->read_count(), 1u);
    // The priority given when the read was issued stays 1; later increases are recorded separately
    // in raised.
    EXPECT_EQ(f.reader->nth(0).priority, 1);
    EXPECT_EQ(f.reader->nth(0).raised->load(), 2); // the second request's priority
    // Raising the priority through a waiter's own promise reaches the shared read as well, without
    // issuing another one.
    b.set_priority(7);
    EXPECT_EQ(f.reader->nth(0).raised->load(), 7);
    EXPECT_EQ(f.reader->read_count(), 1u);
    f.reader->serve(0);
    EXPECT_NO_THROW(await(std::move(a)));
    EXPECT_NO_THROW(await(std::move(b)));
}

TEST(full_chunk, cancelling_waiters)
{
    datafile f;
    auto a = f.chunk->request(0);
    auto b = f.chunk->request(0);
    // One of two waiters gone: the read stays and the other completes.
    a.cancel();
    // The shared read may be cancelled only when its last waiter leaves, otherwise the request in
    // b would be lost.
    EXPECT_FALSE(f.reader->nth(0).producer.is_cancelled());
    // The last waiter gone: the read is cancelled.
    b.cancel();
    EXPECT_TRUE(f.reader->nth(0).producer.is_cancelled());
    // A later request starts a new read.
    auto c = f.chunk->sample(2, 0);
    ASSERT_EQ(f.reader->read_count(), 2u);
    f.reader->serve(1);
    EXPECT_EQ(bytes_of(await(std::move(c))), f.contents[2]);
    // A late answer to the abandoned read changes nothing.
    f.reader->serve(0);
    EXPECT_EQ(f.reader->read_count(), 2u);
}

TEST(full_chunk, cancelling_after_completion_does_not_disturb_others)
{
    datafile f;
    auto a = f.chunk->request(0);
    f.reader->serve(0);
    ASSERT_NO_THROW(await(std::move(a)));
    auto b = f.chunk->request(0); // loaded: completes at once
    EXPECT_TRUE(b.is_ready());
    // The promise is already complete, so cancelling it must not count as the last waiter leaving
    // and drop the loaded chunk.
    b.cancel();
    EXPECT_EQ(bytes_of(await(f.chunk->sample(0, 0))), f.contents[0]);
}

TEST(full_chunk, the_chunk_at_hand_is_given_only_once_loaded)
{
    // Null before any request, while the read is in flight and after the
    // load was cancelled; the decoded chunk (its samples as written) once a
    // load ended with it; null again, without throwing, after a failed load.
    datafile f;
    EXPECT_EQ(f.chunk->loaded_if_ready(), nullptr);
    auto abandoned = f.chunk->request(0);
    EXPECT_EQ(f.chunk->loaded_if_ready(), nullptr);
    abandoned.cancel();
    EXPECT_EQ(f.chunk->loaded_if_ready(), nullptr);
    auto a = f.chunk->request(0);
    // Read 0 belongs to the cancelled load, so the second request needs read 1, and that is the
    // one served below.
    ASSERT_EQ(f.reader->read_count(), 2u);
    EXPECT_EQ(f.chunk->loaded_if_ready(), nullptr);
    f.reader->serve(1);
    ASSERT_NO_THROW(await(std::move(a)));
    const auto chunk = f.chunk->loaded_if_ready();
    ASSERT_NE(chunk, nullptr);
    // Both accessors hand out the same object, not two decoded copies.
    EXPECT_EQ(chunk, f.chunk->loaded());
    EXPECT_EQ(chunk->sample_count(), f.contents.size());
    for (std::uint64_t i = 0; i < f.contents.size(); ++i) {
        EXPECT_EQ(bytes_of(await(f.chunk->sample_bytes(i, 0))), f.contents[i]);
    }
    EXPECT_EQ(f.reader->read_count(), 2u);

    datafile failing;
    auto b = failing.chunk->request(0);
    failing.reader->fail(0, "storage is down");
    EXPECT_THROW(await(std::move(b)), std::runtime_error);
    EXPECT_EQ(failing.chunk->loaded_if_ready(), nullptr);
    // The two accessors differ after a failed load: loaded() throws, while loaded_if_ready()
    // returns null.
    EXPECT_THROW(failing.chunk->loaded(), std::runtime_error);
}

TEST(full_chunk, sample_values_decode_by_the_sample_compression)
{
    async::set_general_bg_queue(async::queue());
    // The chunk is stored without compression and its samples with lz4, so the decode of the
    // single sample is the step left for the general queue.
    datafile f(0, code(id::lz4));
    auto v = f.chunk->sample_value(2, 0);
    f.reader->serve(0);
    // Without a general queue the decode task cannot run: an error, not a hang.
    EXPECT_ANY_THROW(await(std::move(v)));
}

} // namespace

namespace {

TEST(full_chunk, requests_from_many_threads_share_one_read)
{
    datafile f;
    constexpr int threads = 8;
    std::vector<std::future<nd::array>> results;
    {
        std::vector<std::thread> callers;
        // Each thread hands its promise back through its own slot, so no lock is needed around a
        // shared container.
        std::vector<std::promise<async::promise<nd::array>>> issued(threads);
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] { issued[t].set_value(f.chunk->sample(std::uint64_t(t % 3), t)); });
        }
        // Joining first guarantees that all eight requests are issued before the read count is
        // checked and the read is served.
        for (auto& c : callers) {
            c.join();
        }
        for (auto& i : issued) {
            results.push_back(async::to_std_future(i.get_future().get()));
        }
    }
    ASSERT_EQ(f.reader->read_count(), 1u);
    // The answer comes from another thread while this one waits on the futures, so completion
    // crosses threads too.
    std::thread server([&] { f.reader->serve(0); });
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(results[t].wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(bytes_of(results[t].get()), f.contents[t % 3]);
    }
    server.join();
}

TEST(full_chunk, requests_from_many_threads_while_reads_fail_then_recover)
{
    // The first reads fail, the later ones are served. Threads keep asking
    // for samples: a request waiting on a failed read gets the storage's
    // error and the next one reads again; none is left waiting, and once a
    // read is served every request gets the bytes written.
    datafile f;
    constexpr int threads = 6;
    constexpr int requests = 40;
    // A thread waits for each result before asking again, so one failed read can use up at most
    // one of its requests. Five failures cost a thread at most 5 of its 40, leaving plenty for the
    // recovered chunk.
    constexpr std::size_t failing_reads = 5;
    std::atomic<int> done{0};
    std::thread server([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Answers reads strictly in order of issue: indexes 0 to 4 fail, from 5 on they are
        // served. The loop ends when all callers are done or after 30 seconds, so the join below
        // cannot block forever.
        for (std::size_t next = 0; done.load() < threads && std::chrono::steady_clock::now() < deadline;) {
            if (next < f.reader->read_count()) {
                if (next < failing_reads) {
                    f.reader->fail(next, "storage is down");
                } else {
                    f.reader->serve(next);
                }
                ++next;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::vector<std::string>> outcomes(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < requests; ++i) {
                const auto sample = std::uint64_t((t + i) % 3);
                auto future = async::to_std_future(f.chunk->sample(sample, 0));
                // A request that is never completed is recorded as an outcome, and the thread
                // stops asking instead of blocking the test.
                if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                    outcomes[t].push_back("left waiting");
                    break;
                }
                try {
                    outcomes[t].push_back(bytes_of(future.get()) == f.contents[sample] ? "written" : "wrong bytes");
                } catch (const std::runtime_error& e) {
                    outcomes[t].push_back(e.what());
                }
            }
            // Reached after an early break as well, since the server loop counts finished threads
            // to know when to stop.
            ++done;
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    server.join();
    const auto reads = f.reader->read_count();
    // Five failed reads plus the one that was served. A higher count would mean that a request
    // read again after the load, or that waiters did not share a read.
    EXPECT_EQ(reads, failing_reads + 1);
    std::size_t failures = 0;
    for (const auto& each : outcomes) {
        ASSERT_EQ(each.size(), std::size_t(requests));
        // Failures only before the first answer with the bytes.
        bool answered = false;
        for (const auto& o : each) {
            if (o == "storage is down") {
                // Once a thread has received the bytes the chunk is loaded for good, so a storage
                // error after that would mean the loaded state was lost.
                EXPECT_FALSE(answered);
                ++failures;
            } else {
                EXPECT_EQ(o, "written");
                answered = true;
            }
        }
    }
    // Each failed read was started by a request that then received its error, so there are at
    // least as many failures as failed reads; threads that shared a read add more.
    EXPECT_GE(failures, failing_reads);
    for (std::uint64_t i = 0; i < f.contents.size(); ++i) {
        EXPECT_EQ(bytes_of(await(f.chunk->sample(i, 0))), f.contents[i]);
    }
    EXPECT_EQ(f.reader->read_count(), reads);
}

} // namespace
