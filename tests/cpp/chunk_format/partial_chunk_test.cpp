/*
 * Drives partial_chunk through a gated reader, whose reads stay pending until the test serves or
 * fails them, so the tests can count reads, compare their ranges and choose when they finish. The
 * header is read first, and its offsets decide which piece of the payload a sample request then
 * reads. Requests for the same range share one read, a piece that arrived stays in memory, and a
 * failed read is issued again on the next request. Reads are addressed by index in the order they
 * were issued, so read 0 is the first header read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "chunk_format/exception.hpp"
#include "chunk_format/partial_chunk.hpp"
#include "chunk_test_support.hpp"
#include "gated_reader.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace chunk_test;
using chunk_format::impl::partial_chunk;

using test_support::await;

// A datafile whose one chunk starts at offset 11, behind a gated reader.
struct datafile {
    std::vector<bytes> contents;
    chunk_format::byte_vector stored;
    std::shared_ptr<gated_reader> reader;
    std::shared_ptr<partial_chunk> chunk;
    // Not zero, so that an offset within the chunk and an offset within the file differ, and a
    // mix-up of the two shows in the ranges.
    static constexpr std::int64_t start = 11;

    // A claimed_length of zero stands for the real stored size; another value makes the chunk's
    // location state a length that differs from it.
    explicit datafile(const std::vector<icm::shape>& shapes, std::uint64_t claimed_length = 0)
    {
        std::vector<nd::array> samples;
        for (const auto& s : shapes) {
            // The seed is the sample's position plus one, so samples of equal size still get
            // different seeds, and returning the wrong one can be noticed.
            contents.push_back(pattern(std::size_t(s.volume()), std::uint32_t(contents.size() + 1)));
            samples.push_back(array_of(contents.back(), s, nd::dtype::uint8));
        }
        stored = write_chunk(0, 0, samples);
        // Filler surrounds the chunk, 11 bytes before it and 5 after, so a read at the wrong place
        // picks up 0xAB bytes instead of chunk data.
        bytes file(std::size_t(start) + stored.size() + 5, 0xAB);
        std::copy(stored.begin(), stored.end(), file.begin() + start);
        reader = std::make_shared<gated_reader>(base::read_buffer::copy_of(std::span<const std::uint8_t>(file)));
        const std::uint64_t length = claimed_length != 0 ? claimed_length : stored.size();
        chunk = std::make_shared<partial_chunk>(chunk_format::impl::chunk_location{reader, "data", start, length},
                                                chunk_format::impl::chunk_column{nd::dtype::uint8, 0, 0, 0, nullptr});
    }

    // Counted from the start of the chunk, so a test adds 11 to get a position in the file.
    std::int64_t payload_offset() const
    {
        return std::int64_t(
            chunk_format::parse_plain_header(chunk_format::byte_span(stored.data(), stored.size())).payload_offset);
    }
};

TEST(partial_chunk, small_chunk_is_one_header_read_and_one_piece)
{
    datafile f({{10}, {20}, {30}});
    auto first = f.chunk->sample_bytes(1, 3);
    ASSERT_EQ(f.reader->read_count(), 1u);
    // The first read asks for 32768 bytes from the chunk's start, even though this chunk is far
    // shorter.
    EXPECT_EQ(f.reader->nth(0).range, (storage::byte_range{11, 11 + 32768}));
    f.reader->serve(0);
    // The header's arrival alone makes the waiting sample_bytes call issue its payload read. That
    // read covers all three samples, 10 + 20 + 30 = 60 bytes, and not just the 20 that were asked
    // for.
    ASSERT_EQ(f.reader->read_count(), 2u);
    const std::int64_t p = f.payload_offset();
    EXPECT_EQ(f.reader->nth(1).range, (storage::byte_range{11 + p, 11 + p + 60}));
    f.reader->serve(1);
    EXPECT_EQ(bytes_of(await(std::move(first))), f.contents[1]);
    // Every other sample is in memory already.
    EXPECT_EQ(bytes_of(await(f.chunk->sample(2, 0))), f.contents[2]);
    EXPECT_EQ(bytes_of(await(f.chunk->sample_bytes(0, 0))), f.contents[0]);
    EXPECT_EQ(await(f.chunk->shape_of(2, 0)).value<std::uint32_t>(0), 30u);
    EXPECT_EQ(f.reader->read_count(), 2u);
}

TEST(partial_chunk, large_samples_make_one_piece_each)
{
    datafile f({{100000}, {100000}, {100000}, {100000}});
    // The request has to come before serve(0), which can only answer a read that was already
    // issued; the lambda keeps that order and then hands the promise to await.
    ASSERT_NO_THROW(await([&] {
        auto h = f.chunk->request_header(0);
        f.reader->serve(0);
        return h;
    }()));
    const auto data = f.chunk->header();
    EXPECT_EQ(data->piece_count(), 4u);
    const std::int64_t p = f.payload_offset();
    // Sample 2 is taken before sample 0 to show that pieces load in any order. For i = 2 the range
    // begins 200000 bytes into the payload and is 100000 long.
    for (std::uint64_t i : {2, 0}) {
        auto s = f.chunk->sample_bytes(i, 0);
        const auto read = f.reader->nth(f.reader->read_count() - 1);
        const std::int64_t begin = 11 + p + 100000 * std::int64_t(i);
        EXPECT_EQ(read.range, (storage::byte_range{begin, begin + 100000}));
        f.reader->serve(f.reader->read_count() - 1);
        EXPECT_EQ(bytes_of(await(std::move(s))), f.contents[i]);
    }
    // One header read and two pieces; samples 1 and 3 were never fetched.
    EXPECT_EQ(f.reader->read_count(), 3u);
}

TEST(partial_chunk, long_headers_are_read_in_pieces_and_match_a_full_parse)
{
    struct case_t {
        std::size_t samples;
        std::size_t expected_header_reads;
    };
    // Alternating shapes make one shape run and one byte run per sample.
    for (const auto& c : std::vector<case_t>{{3000, 2}, {5000, 3}}) {
        std::vector<icm::shape> shapes;
        for (std::size_t i = 0; i < c.samples; ++i) {
            shapes.push_back({std::int64_t(1 + i % 2)});
        }
        datafile f(shapes);
        auto h = f.chunk->request_header(0);
        // The rest of a long header can only be asked for once its beginning has arrived, so one
        // round of answers may leave later reads pending.
        f.reader->serve_all();
        f.reader->serve_all();
        ASSERT_NO_THROW(await(std::move(h)));
        EXPECT_EQ(f.reader->read_count(), c.expected_header_reads) << c.samples;
        const auto full = chunk_format::parse_plain_header(chunk_format::byte_span(f.stored.data(), f.stored.size()));
        // The expected offsets come from parsing the whole stored chunk at once, which makes them
        // independent of where the piecewise reads happened to split the header.
        const auto expected = chunk_format::impl::expand_byte_runs(full.shapes, full.byte_runs, full.payload_offset, 0,
                                                                   f.stored.size() - full.payload_offset);
        const auto data = f.chunk->header();
        EXPECT_EQ(std::vector<std::uint32_t>(data->offsets().begin(), data->offsets().end()),
                  std::vector<std::uint32_t>(expected.begin(), expected.end()));
        // The last sample depends on the far end of the offset table, which came from the later
        // header reads.
        auto last = f.chunk->sample_bytes(c.samples - 1, 0);
        f.reader->serve_all();
        EXPECT_EQ(bytes_of(await(std::move(last))), f.contents.back());
    }
}

TEST(partial_chunk, sample_index_outside_the_chunk_is_corrupt)
{
    datafile f(std::vector<icm::shape>{{4}, {4}});
    auto h = f.chunk->request_header(0);
    f.reader->serve(0);
    ASSERT_NO_THROW(await(std::move(h)));
    // Two samples make 0 and 1 the valid indexes, so 2 is the first one outside. request_sample
    // throws at the call itself.
    EXPECT_THROW(f.chunk->request_sample(2, 0), chunk_format::chunk_corrupted);
    try {
        await(f.chunk->sample_bytes(2, 0));
        FAIL();
    } catch (const chunk_format::chunk_corrupted& e) {
        EXPECT_EQ(std::string(e.what()), "chunk id encoder is corrupted");
    }
}

TEST(partial_chunk, samples_without_bytes_need_no_read)
{
    datafile f(std::vector<icm::shape>{{0}, {0}});
    auto h = f.chunk->request_header(0);
    f.reader->serve(0);
    ASSERT_NO_THROW(await(std::move(h)));
    const nd::array empty = await(f.chunk->sample(1, 0));
    EXPECT_TRUE(empty.is_null_value());
    EXPECT_EQ(bytes_of(await(f.chunk->sample_bytes(0, 0))), bytes());
    // Only the header was read: an empty byte range is answered without going to the reader.
    EXPECT_EQ(f.reader->read_count(), 1u);
}

TEST(partial_chunk, sample_request_before_the_header_is_refused)
{
    datafile f(std::vector<icm::shape>{{4}});
    // request_sample expects a header that has already arrived and does not fetch it, unlike
    // sample_bytes, which can be called first.
    EXPECT_THROW(f.chunk->request_sample(0, 0), std::bad_variant_access);
}

TEST(partial_chunk, header_longer_than_the_chunk_is_corrupt)
{
    // The location claims 20 bytes while the file holds the entire chunk, so the error has to come
    // from comparing the header with the claimed length, not from running out of data.
    datafile f({{4}, {5}, {6}}, 20);
    auto h = f.chunk->request_header(0);
    f.reader->serve_all();
    EXPECT_THROW(await(std::move(h)), chunk_format::chunk_corrupted);
    // The failure is not kept: the next request reads the header again and
    // finds it as corrupt.
    auto again = f.chunk->request_header(0);
    ASSERT_EQ(f.reader->read_count(), 2u);
    EXPECT_EQ(f.reader->nth(1).range, f.reader->nth(0).range);
    f.reader->serve_all();
    EXPECT_THROW(await(std::move(again)), chunk_format::chunk_corrupted);
}

TEST(partial_chunk, range_waiters_share_a_read_and_cancel_it_when_the_last_goes)
{
    datafile f({{100000}, {100000}, {100000}, {100000}});
    auto h = f.chunk->request_header(0);
    f.reader->serve(0);
    ASSERT_NO_THROW(await(std::move(h)));

    // The second argument is a priority. The second request joins the read of the first, which
    // then carries the higher of the two, 4.
    auto a = f.chunk->request_sample(1, 1);
    auto b = f.chunk->request_sample(1, 4);
    ASSERT_EQ(f.reader->read_count(), 2u);
    EXPECT_EQ(f.reader->nth(1).raised->load(), 4);
    // Changing one waiter's priority reaches the shared read at once.
    b.set_priority(9);
    EXPECT_EQ(f.reader->nth(1).raised->load(), 9);
    // With `b` still waiting the read goes on; it is cancelled only when `b` leaves as well.
    a.cancel();
    EXPECT_FALSE(f.reader->nth(1).producer.is_cancelled());
    b.cancel();
    EXPECT_TRUE(f.reader->nth(1).producer.is_cancelled());

    // A new request for the range issues a new read; the late answer to the
    // cancelled one changes nothing.
    auto c = f.chunk->sample_bytes(1, 0);
    ASSERT_EQ(f.reader->read_count(), 3u);
    // The cancelled read is answered before its replacement, so an answer matched by range alone
    // could be mistaken for the new one.
    f.reader->serve(1);
    f.reader->serve(2);
    EXPECT_EQ(bytes_of(await(std::move(c))), f.contents[1]);

    // One of two waiters cancelled: the other still completes.
    auto d = f.chunk->request_sample(3, 0);
    // The two kinds of request share a read too: only read 3 is added for both.
    auto e = f.chunk->sample_bytes(3, 0);
    ASSERT_EQ(f.reader->read_count(), 4u);
    d.cancel();
    f.reader->serve(3);
    EXPECT_EQ(bytes_of(await(std::move(e))), f.contents[3]);
}

TEST(partial_chunk, failed_piece_fails_its_waiters_and_the_next_request_reads_it_again)
{
    datafile f(std::vector<icm::shape>{{10}, {20}});
    auto h = f.chunk->request_header(0);
    f.reader->serve(0);
    ASSERT_NO_THROW(await(std::move(h)));
    auto a = f.chunk->sample_bytes(0, 0);
    ASSERT_EQ(f.reader->read_count(), 2u);
    f.reader->fail(1, "range read failed");
    EXPECT_THROW(await(std::move(a)), std::runtime_error);
    // The failure is not kept: the piece is read again.
    auto b = f.chunk->sample_bytes(1, 0);
    ASSERT_EQ(f.reader->read_count(), 3u);
    // Samples 0 and 1 lie in the same piece, so asking for sample 1 repeats the range that failed
    // for sample 0.
    EXPECT_EQ(f.reader->nth(2).range, f.reader->nth(1).range);
    f.reader->fail(2, "range read failed");
    EXPECT_THROW(await(std::move(b)), std::runtime_error);
    auto c = f.chunk->sample_bytes(1, 0);
    ASSERT_EQ(f.reader->read_count(), 4u);
    f.reader->serve(3);
    EXPECT_EQ(bytes_of(await(std::move(c))), f.contents[1]);
    // Once the piece has arrived it serves sample 0 as well, and the count stays at 4.
    EXPECT_EQ(bytes_of(await(f.chunk->sample_bytes(0, 0))), f.contents[0]);
    EXPECT_EQ(f.reader->read_count(), 4u);
}

TEST(partial_chunk, teardown_cancels_reads_in_flight)
{
    datafile f(std::vector<icm::shape>{{10}});
    {
        auto h = f.chunk->request_header(0);
        f.reader->serve(0);
        ASSERT_NO_THROW(await(std::move(h)));
        auto s = f.chunk->request_sample(0, 0);
        ASSERT_EQ(f.reader->read_count(), 2u);
    } // the waiter's promise is dropped, not cancelled
    // Drops the fixture's own reference to the chunk. The reader is held separately by the
    // fixture, so its record of the read can still be inspected afterwards.
    f.chunk.reset();
    EXPECT_TRUE(f.reader->nth(1).producer.is_cancelled());
}

} // namespace
