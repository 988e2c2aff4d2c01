/*
 * Checks how a chunk's samples are grouped into byte ranges and how its header is loaded piece by
 * piece without fetching the whole chunk. The header tests pass a chunk built in memory to
 * read_header, which stores it, runs the partial reader through a recording wrapper, and returns
 * the layout or error along with the ranges that were requested. Expected ranges and offsets are
 * worked out by hand from the table sizes. The failing cases cut the chunk short or overwrite one
 * stored number and expect an error with no layout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"
#include "vek/partial_chunk.hpp"

namespace {

using namespace std::chrono_literals;
using former_writer::bytes;
using former_writer::sample;
using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(sample_ranges, samples_are_grouped_into_ranges_of_at_most_128_kib)
{
    struct tree_case {
        const char* name;
        // One more entry than there are samples: sample i occupies the bytes from offsets[i] up to
        // offsets[i + 1].
        std::vector<std::uint32_t> offsets;
        // Expected leaves as half-open ranges of sample numbers, in order and without gaps.
        std::vector<std::pair<std::int32_t, std::int32_t>> leaves;
    };
    // Any two 100000-byte samples together exceed 131072 bytes, so those three stay apart. The
    // limit yields where no split is made: a single sample of 500000 bytes is one leaf, and in the
    // last case the only inner boundary, byte 10, lies far from the middle byte 500000, so both
    // samples share one leaf of 1000000 bytes.
    const std::vector<tree_case> cases = {
        {"three samples of 100000 bytes", {0, 100000, 200000, 300000}, {{0, 1}, {1, 2}, {2, 3}}},
        {"the payload offset does not move the splits", {77, 100077, 200077, 300077}, {{0, 1}, {1, 2}, {2, 3}}},
        {"two small samples share one range", {0, 10, 20}, {{0, 2}}},
        {"one large sample", {0, 500000}, {{0, 1}}},
        {"no split point before the middle byte", {0, 10, 1000000}, {{0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vek::sample_ranges tree(c.offsets);
        std::vector<std::pair<std::int32_t, std::int32_t>> leaves;
        for (const auto& leaf : tree.leaves()) {
            leaves.emplace_back(leaf.first, leaf.end);
        }
        EXPECT_EQ(leaves, c.leaves);
        // Looks up each sample of a leaf, its first and last included, so a lookup that is off by
        // one at a boundary shows. With the leaf {0, 2}, samples 0 and 1 must both report 0 and 2.
        for (const auto& [first, end] : c.leaves) {
            for (std::int32_t i = first; i < end; ++i) {
                EXPECT_EQ(tree.leaf_of(i).first, first);
                EXPECT_EQ(tree.leaf_of(i).end, end);
            }
        }
    }
}

// Records the byte ranges read.
class recording_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            // The range is noted before the read is passed on, so a read that later fails still
            // appears. The lock is released before forwarding and is not held during the read.
            std::lock_guard lock(mutex_);
            ranges_.push_back(range);
        }
        return forwarding_reader::get(path, range, options);
    }

    ranges recorded() const
    {
        // Returns a copy made under the lock, so the caller can compare it while reads may still
        // be adding to the original.
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    mutable std::mutex mutex_;
    ranges ranges_;
};

// What one header read produced. The callback fills layout and error, while reads is added
// afterwards from the recording reader.
struct header_answer {
    std::shared_ptr<const vek::chunk_layout> layout;
    std::exception_ptr error;
    ranges reads;
};

// Stores the file under "c", reads its header on the expectation of the given number of samples,
// and waits for the answer.
header_answer read_header(const bytes& file, std::int32_t samples)
{
    // Gives each call a store name of its own, so a chunk written by one case is not found by the
    // next.
    static std::atomic<int> next{0};
    auto store = storage::get_memory_store("former-partial-" + std::to_string(next++));
    auto writer = std::make_shared<storage::memory_writer>(store, "ds");
    auto put = async::to_std_future(
        writer->put("c", base::read_buffer::copy_of(std::span<const std::uint8_t>(file.data(), file.size()))));
    EXPECT_EQ(put.wait_for(10s), std::future_status::ready);
    // Rethrows a failed write here, where it is not mistaken for a failed header read.
    put.get();
    auto reader = std::make_shared<recording_reader>(std::make_shared<storage::memory_reader>(store, "ds"));
    // Shared with the callback, which may run on another thread. Holding the move-only promise
    // through a shared pointer also keeps the lambda copyable.
    auto out = std::make_shared<std::promise<header_answer>>();
    vek::read_chunk_header_in_parts(reader, "c", samples,
                                    [out](std::shared_ptr<const vek::chunk_layout> l, std::exception_ptr e) {
                                        out->set_value({std::move(l), e, {}});
                                    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto answer = f.get();
    // Taken after the answer has arrived, when the reads that led to it have been recorded.
    answer.reads = reader->recorded();
    return answer;
}

// Samples of growing size and shape, so that every sample has its own shape
// row and byte-position row.
std::vector<sample> distinct_samples(std::size_t count)
{
    std::vector<sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Sizes run 1, 2, ..., 7 and start over at 1, so neighbours differ even at the wrap and
        // the tables cannot merge two of them into one run.
        out.push_back({{static_cast<std::uint32_t>(i % 7 + 1)}, bytes(i % 7 + 1, static_cast<std::uint8_t>(i))});
    }
    return out;
}

std::vector<std::uint32_t> expected_offsets(const std::vector<sample>& samples, std::uint32_t payload)
{
    // Starts at the payload position and adds one entry per sample. For samples of 1 and 2 bytes
    // behind a payload at P this gives P, P + 1, P + 3.
    std::vector<std::uint32_t> offsets{payload};
    for (const auto& s : samples) {
        offsets.push_back(offsets.back() + static_cast<std::uint32_t>(s.data.size()));
    }
    return offsets;
}

TEST(partial_chunk_header, a_small_header_needs_only_the_first_read)
{
    const auto samples = distinct_samples(2);
    const bytes file = former_writer::plain_chunk(samples);
    const auto answer = read_header(file, 2);
    ASSERT_FALSE(answer.error);
    // The first read has a fixed length and is requested in full although this file is far
    // shorter, so a range reaching past the end must not count as an error.
    EXPECT_EQ(answer.reads, (ranges{{0, 32768}}));
    // The samples hold 1 and 2 bytes and end the file, so the payload begins 3 bytes before its
    // end.
    const std::uint32_t payload = static_cast<std::uint32_t>(file.size() - 3);
    EXPECT_EQ(answer.layout->offsets, expected_offsets(samples, payload));
}

TEST(partial_chunk_header, longer_tables_are_read_for_exactly_the_missing_bytes)
{
    // 5000 samples: a shape table of 40000 bytes and a byte table of 60000.
    const auto samples = distinct_samples(5000);
    const bytes file = former_writer::plain_chunk(samples);
    const std::int64_t version = 5;
    // The 13 is one length byte before the version text plus three four-byte counts, and a shape
    // row takes 8 bytes: 5 + 13 + 40000 = 40018. The sum covers the count of the byte table, which
    // has to be known before the size of that table is.
    const std::int64_t through_count = version + 13 + 4 * 5000 * 2;
    // A byte-position row takes 12 bytes, so the header ends at 40018 + 60000 = 100018, where the
    // payload starts.
    const std::int64_t header_end = through_count + 12 * 5000;
    const auto answer = read_header(file, 5000);
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(answer.reads, (ranges{{0, 32768}, {32768, through_count}, {through_count, header_end}}));
    EXPECT_EQ(answer.layout->offsets, expected_offsets(samples, static_cast<std::uint32_t>(header_end)));
    // 4999 % 7 is 1, so the last shape is {2}. Its row lies in the second read, which shows that
    // the pieces were joined correctly.
    EXPECT_EQ(answer.layout->shapes[4999][0], 4999 % 7 + 1u);
}

TEST(partial_chunk_header, truncated_headers_fail_with_their_reason)
{
    const auto samples = distinct_samples(5000);
    const bytes file = former_writer::plain_chunk(samples);
    const std::size_t header_end = 5 + 13 + 4 * 5000 * 2 + 12 * 5000;
    // The cuts fall in different stages: 0, 3 and 100 bytes end inside the first read, 32768 ends
    // exactly with it, 40000 stops 18 bytes before the end of the byte table's count at 40018, and
    // the last is one byte short of the full header.
    for (std::size_t length :
         {std::size_t{0}, std::size_t{3}, std::size_t{100}, std::size_t{32768}, std::size_t{40000}, header_end - 1}) {
        SCOPED_TRACE(length);
        const auto answer = read_header(bytes(file.begin(), file.begin() + length), 5000);
        EXPECT_FALSE(answer.layout);
        try {
            std::rethrow_exception(answer.error);
        } catch (const vek::dataset_corrupted& e) {
            // All cuts must give the same reason, whichever read came up short. An exception of
            // another type is not caught here and fails the test.
            EXPECT_EQ(e.parameters().at("reason"), "Failed to load partial_chunk header.");
        }
    }
}

} // namespace

namespace {

TEST(partial_chunk_header, stored_counts_beyond_the_file_fail_without_reading_past_it)
{
    const bytes file = former_writer::plain_chunk(distinct_samples(3));
    // Version "2.8.1": R at 6, S at 10, the shape table (3 rows of 2) at 14,
    // K at 38.
    struct mutation {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // Each case damages one number. 2^30 rows of 8 bytes are 2^33 bytes, which is 0 in 32-bit
    // arithmetic, so a size computed that narrowly would look like an empty table. Offset 18 is
    // the second number of the first shape row, where its run ends, and the new value lies far
    // past the chunk's three samples.
    for (const auto& m : std::vector<mutation>{{"huge row count", 6, 0xffffffffu},
                                               {"row count of 2^30", 6, 0x40000000u},
                                               {"zero columns", 10, 0},
                                               {"huge byte row count", 38, 0xffffffffu},
                                               {"shape run beyond the chunk", 18, 0xfffffff0u}}) {
        SCOPED_TRACE(m.name);
        bytes mutated = file;
        // Writes the number low byte first, as the chunk stores it: 0x40000000 becomes 0, 0, 0,
        // 0x40.
        for (int b = 0; b < 4; ++b) {
            mutated[m.at + b] = static_cast<std::uint8_t>(m.value >> (8 * b));
        }
        const auto answer = read_header(mutated, 3);
        EXPECT_FALSE(answer.layout);
        EXPECT_TRUE(base::holds<vek::dataset_corrupted>(answer.error));
    }
}

} // namespace
