#include "sqx/functions/result_tables.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "async/when_all.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/functions/output_construction.hpp"

namespace sqx::impl {

namespace {

// Below this many rows per worker one thread walks the whole set.
constexpr std::uint64_t rows_per_worker = 1000;

// Appends the set bits of the words [first_word, last_word) in ascending
// order. Bits past the vector's size are clear, so whole words are read.
// The bits are counted first, so that the rows are written into room made
// once rather than grown into.
void append_set_bits(const icm::bit_vector& bits, std::size_t first_word, std::size_t last_word,
                     icm::vector<long>& rows)
{
    const auto* words = bits.data();
    std::size_t count = 0;
    for (std::size_t w = first_word; w < last_word; ++w) {
        // The rows of a selective query leave most words empty.
        if (words[w] != 0) {
            count += static_cast<std::size_t>(__builtin_popcountll(words[w]));
        }
    }
    const std::size_t old = rows.size();
    rows.resize(old + count, boost::container::default_init);
    long* out = rows.data() + old;
    for (std::size_t w = first_word; w < last_word; ++w) {
        auto word = words[w];
        const auto base = static_cast<long>(w * icm::bit_vector::word_bits);
        while (word != 0) {
            *out++ = base + __builtin_ctzll(word);
            word &= word - 1;
        }
    }
}

// Whether fewer than `limit` bits are set, counting no further than needed.
bool fewer_set_bits_than(const icm::bit_vector& bits, std::uint64_t limit)
{
    const auto* words = bits.data();
    std::uint64_t count = 0;
    for (std::size_t w = 0, n = bits.word_count(); w < n; ++w) {
        if (words[w] != 0) {
            count += static_cast<std::uint64_t>(__builtin_popcountll(words[w]));
            if (count >= limit) {
                return false;
            }
        }
    }
    return true;
}

constexpr std::uint64_t ceil64(std::uint64_t x) noexcept
{
    return (x + 63) / 64 * 64;
}

table restricted(const table& source, icm::vector<long> rows)
{
    return select_rows(source,
                       rows.empty() ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::list(std::move(rows)));
}

long row_of(std::uint64_t member)
{
    if (member > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        throw exception("Row " + std::to_string(member) + " is out of range.");
    }
    return static_cast<long>(member);
}

// The workers of the general pool, 0 without one.
std::uint64_t pool_workers(const async::queue& pool)
{
    return pool ? static_cast<std::uint64_t>(std::max(pool.thread_count(), 0)) : 0;
}

async::promise<table> result_to_table(const query_core::statement& statement, const table& source, query_result& result)
{
    return std::visit(
        [&](auto& value) -> async::promise<table> {
            using V = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<V, query_result_cache<order_t<long>>> ||
                          std::is_same_v<V, query_result_cache<all_t<long>>>) {
                return construct_output(statement, source, std::move(value));
            } else if constexpr (std::is_same_v<V, icm::index_mapping_t<long>>) {
                return index_mapping_to_table(source, value);
            } else if constexpr (std::is_same_v<V, icm::bit_vector>) {
                return bit_vector_to_rows(source, std::move(value));
            } else if constexpr (std::is_same_v<V, icm::roaring>) {
                return roaring_to_rows(source, std::move(value));
            } else {
                return async::make_fulfilled_promise(table(source));
            }
        },
        result);
}

} // namespace

std::vector<row_chunk> split_rows(std::uint64_t n, std::uint64_t workers)
{
    std::vector<row_chunk> chunks;
    if (n == 0 || workers == 0) {
        return chunks;
    }
    // ceil(n / workers) without the overflow of n + workers - 1.
    const std::uint64_t k = n / workers + (n % workers != 0 ? 1 : 0);
    for (std::uint64_t start = 0; start < n; start += std::min(k, n - start)) {
        chunks.push_back({start, start + std::min(k, n - start)});
    }
    return chunks;
}

async::promise<icm::vector<table>> results_to_tables(const query_core::statement& statement, const table& source,
                                                     icm::vector<query_result> results)
{
    if (results.empty()) {
        return async::make_fulfilled_promise(icm::vector<table>{});
    }
    // One result (a plain run) needs no join.
    if (results.size() == 1) {
        return result_to_table(statement, source, results.front())
            .then(
                [](table done) {
                    icm::vector<table> out;
                    out.push_back(std::move(done));
                    return out;
                },
                async::targets::here());
    }
    std::vector<async::promise<table>> tables;
    tables.reserve(results.size());
    for (auto& result : results) {
        tables.push_back(result_to_table(statement, source, result));
    }
    return async::when_all(std::move(tables), impl::evaluation_target())
        .then(
            [](std::vector<table> done) {
                icm::vector<table> out;
                out.reserve(done.size());
                for (auto& t : done) {
                    out.push_back(std::move(t));
                }
                return out;
            },
            async::targets::here());
}

async::promise<table> index_mapping_to_table(const table& source, const icm::index_mapping_t<long>& rows)
{
    return async::make_fulfilled_promise(select_rows(source, rows));
}

async::promise<table> bit_vector_to_rows(const table& source, icm::bit_vector bits)
{
    const auto pool = async::general_bg_queue();
    const std::uint64_t workers = pool_workers(pool);
    const std::uint64_t n = bits.size();
    // Few rows kept (a point query) are listed here, without waking the
    // pool: counting them costs far less than the hand-off.
    if (n < rows_per_worker * workers || workers == 0 || fewer_set_bits_than(bits, rows_per_worker)) {
        icm::vector<long> rows;
        append_set_bits(bits, 0, bits.word_count(), rows);
        return async::make_fulfilled_promise(restricted(source, std::move(rows)));
    }
    auto shared = std::make_shared<const icm::bit_vector>(std::move(bits));
    std::vector<async::promise<icm::vector<long>>> parts;
    for (const auto chunk : split_rows(n, workers)) {
        parts.push_back(async::run_on_bg_queue(
            pool,
            [shared, chunk] {
                // Rounding both ends up to a word keeps neighbouring chunks
                // disjoint (they share their boundary) and lets every task
                // read whole words of its own.
                const std::uint64_t first = ceil64(chunk.start);
                const std::uint64_t last = std::min(ceil64(chunk.end), shared->size());
                icm::vector<long> rows;
                if (first < last) {
                    append_set_bits(*shared, first / 64, icm::bit_vector::words_for(last), rows);
                }
                return rows;
            },
            async::urgent_priority));
    }
    return join_row_chunks(async::when_all(std::move(parts), impl::evaluation_target()), source);
}

namespace {

// Members of rank [first, last) of the set, written widened at `out`:
// bucket by bucket, each bucket's share copied out by rank.
void copy_members(const icm::roaring& rows, std::uint64_t first, std::uint64_t last, long* out)
{
    icm::vector<std::uint32_t> low;
    std::uint64_t bucket_first = 0;
    for (const auto& [high, bitmap] : rows.buckets()) {
        const std::uint64_t count = roaring_bitmap_get_cardinality(bitmap.get());
        const std::uint64_t bucket_last = bucket_first + count;
        const std::uint64_t from = std::max(first, bucket_first);
        const std::uint64_t to = std::min(last, bucket_last);
        if (from < to) {
            low.resize(static_cast<std::size_t>(to - from), boost::container::default_init);
            if (!roaring_bitmap_range_uint32_array(bitmap.get(), static_cast<std::size_t>(from - bucket_first),
                                                   static_cast<std::size_t>(to - from), low.data())) {
                throw std::bad_alloc();
            }
            const long base = static_cast<long>(static_cast<std::uint64_t>(high) << 32);
            for (const std::uint32_t member : low) {
                *out++ = base + static_cast<long>(member);
            }
        }
        bucket_first = bucket_last;
        if (bucket_first >= last) {
            break;
        }
    }
}

} // namespace

async::promise<table> roaring_to_rows(const table& source, icm::roaring rows)
{
    if (rows.empty()) {
        return async::make_fulfilled_promise(restricted(source, {}));
    }
    (void)row_of(rows.maximum());
    const auto n = static_cast<std::size_t>(rows.cardinality());
    // Counting the result needs no list; a read lists the members once, on
    // the thread that reads first, which may be a worker: so one thread
    // copies them, without waiting on the pool.
    auto set = std::make_shared<const icm::roaring>(std::move(rows));
    auto deferred = std::make_shared<const heimdall_common::deferred_rows>(n, [set, n] {
        icm::vector<long> list(n, boost::container::default_init);
        copy_members(*set, 0, n, list.data());
        return icm::index_mapping_t<long>::list(std::move(list));
    });
    return async::make_fulfilled_promise(select_rows(source, deferred));
}

async::promise<table> join_row_chunks(async::promise<std::vector<icm::vector<long>>> chunks, table source)
{
    return std::move(chunks).then(
        [source = std::move(source)](std::vector<icm::vector<long>> lists) {
            icm::vector<icm::index_mapping_t<long>> parts;
            for (auto& list : lists) {
                if (!list.empty()) {
                    parts.push_back(icm::index_mapping_t<long>::list(std::move(list)));
                }
            }
            if (parts.size() == 1) {
                return select_rows(source, parts.front());
            }
            // Each chunk ascends and lies below the next: recorded, so that
            // reads of the result need not check it.
            return select_rows(source, icm::index_mapping_t<long>::merged(std::move(parts), true));
        },
        async::targets::here());
}

} // namespace sqx::impl
