/*
 * Checks merges of sorted chunk caches against an order computed separately. Random keys are cut
 * into chunks, each chunk is sorted through its positions, and a stable sort under model_less
 * gives the row numbers the merge has to produce. Row numbers run on across the chunks, so
 * comparing rows read through positions also checks how ties fall. Chunks must be sorted before
 * they are handed to a merge. The tests share one queue, so a merge that failed or is still
 * running can be followed by others on the same threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "async/when_all.hpp"
#include "sqx/flow/cache_merge_parts.hpp"

namespace {

using cache_t = sqx::query_result_cache<sqx::order_t<long>>;
using sqx::order_value;
using packed = query_core::packed_order_key;
using prefixed = query_core::prefixed_order_key;

// The static is built on the first call and then shared, so the concurrent merges below really do
// compete for the same four threads.
const async::queue& pool()
{
    static const async::queue four = async::bg_queue(4);
    return four;
}

// One record's key and whether it is a missing 64-bit integer.
struct keyed {
    order_value value;
    // Kept beside the value because the value alone can't tell: a missing key holds the largest
    // int64, which a real key may hold too.
    bool missing = false;
};

// The model of the merged order, written apart from the merge: ascending
// keys, NaN and missing integers after every value, -0.0 equal to 0.0,
// packed keys by their words in turn, prefixed keys then by the unsigned
// bytes past their words; equal keys in row order.
bool model_less(const keyed& a, const keyed& b)
{
    // With just one of the two missing, a comes first exactly when b is the missing one.
    if (a.missing != b.missing) {
        return b.missing;
    }
    // Two missing keys tie whatever their values hold, which leaves their order to the row
    // numbers.
    if (a.missing) {
        return false;
    }
    return std::visit(
        [&](const auto& x) -> bool {
            using V = std::remove_cvref_t<decltype(x)>;
            // Both keys must hold the same alternative; std::get throws std::bad_variant_access
            // otherwise.
            const V& y = std::get<V>(b.value);
            if constexpr (std::is_floating_point_v<V>) {
                // A number is less than NaN, NaN is not less than a number, and two NaNs tie. A
                // plain < would make NaN equivalent to every number, which is no strict weak order
                // and so not allowed in std::stable_sort.
                if (std::isnan(x) || std::isnan(y)) {
                    return !std::isnan(x);
                }
                return x < y;
            } else if constexpr (std::is_same_v<V, packed>) {
                return x.words < y.words;
            } else if constexpr (std::is_same_v<V, prefixed>) {
                if (x.words != y.words) {
                    return x.words < y.words;
                }
                const std::string_view p = x.rest.view();
                const std::string_view q = y.rest.view();
                // Plain char may be signed, which would put "\xff" before "a"; as unsigned bytes
                // they are 255 and 97.
                return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end(), [](char c, char d) {
                    return static_cast<unsigned char>(c) < static_cast<unsigned char>(d);
                });
            } else if constexpr (std::is_same_v<V, icm::const_json>) {
                throw std::logic_error("No JSON keys are drawn.");
            } else {
                return x < y;
            }
        },
        a.value);
}

// Keys of few distinct values, so that ties are many, of the alternative
// `kind` names.
keyed draw_key(const std::string& kind, std::mt19937_64& rng)
{
    // Gives 0 to n - 1. The generator is taken by reference, so successive calls move along one
    // sequence.
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    if (kind == "int32") {
        // Gives -3 to 3. The cast to int comes before the subtraction because an unsigned 0 - 3
        // would wrap around.
        return {std::int32_t(static_cast<int>(pick(7)) - 3)};
    }
    if (kind == "float") {
        const float values[] = {
            -1.5f, -0.0f, 0.0f, 2.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
        return {values[pick(6)]};
    }
    if (kind == "double") {
        // As floats, 1e-300 would become 0 and tie with both zeros, so a merge that narrowed its
        // keys would give another order.
        const double values[] = {-1e300, -0.0, 0.0, 1e-300, std::numeric_limits<double>::quiet_NaN()};
        return {values[pick(5)]};
    }
    if (kind == "int64 with missing") {
        // A missing key holds the largest value, which real keys hold too.
        const std::int64_t values[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                       std::numeric_limits<std::int64_t>::max()};
        // About one key in five is missing, and about as many are the real largest value, so the
        // two meet often; the missing one has to come last.
        if (pick(5) == 0) {
            return {std::numeric_limits<std::int64_t>::max(), true};
        }
        return {values[pick(4)]};
    }
    if (kind == "uint64") {
        // The last two values have the top bit set and would sort before 0 if they were compared
        // as signed.
        const std::uint64_t values[] = {0, 5, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
        return {values[pick(4)]};
    }
    if (kind == "prefixed") {
        // Words that tie often, most without bytes past them; the bytes
        // differ past a shared start, by a zero byte or by a high one.
        const char* const rests[] = {"", "", "", "a", "a\0", "a\0b", "ab", "\xff", "\x7f\x80"};
        prefixed key;
        // Word 0 is 0 or 2^60 and word 2 is 0 or 1. With four combinations among hundreds of rows,
        // the bytes past the words often decide.
        key.words[0] = std::uint64_t{pick(2)} << 60;
        key.words[2] = pick(2);
        const std::size_t r = pick(9);
        // Lengths written out to match rests entry by entry, since a length taken from the C
        // string would stop at the zero byte: "a\0b" has to count as 3 bytes, not 1.
        const std::size_t sizes[] = {0, 0, 0, 1, 2, 3, 2, 1, 2};
        key.rest = query_core::shared_key_bytes(std::string_view(rests[r], sizes[r]));
        return {std::move(key)};
    }
    // Packed keys that differ in a few bits of every word.
    packed key;
    // Reached by any kind name that no branch above matches, "packed" among them.
    for (auto& word : key.words) {
        // Shifting by 63 keeps just the lowest bit of pick(3), so the top bit is set for a draw of
        // 1 and clear for 0 and 2. With bit 31 and the low values 0 to 2, a word takes one of 12
        // values.
        word = (std::uint64_t{pick(3)} << 63) | (std::uint64_t{pick(2)} << 31) | pick(3);
    }
    return {key};
}

// One input for a merge together with the answer it should give.
struct drawn {
    std::vector<cache_t> chunks;
    // Row numbers over all chunks: expected[i] is the row that has to come out at place i.
    std::vector<long> expected;
};

// Chunks of the given sizes over rows 0, 1, 2, ... in turn, each sorted as
// a worker sorts its chunk, and the model's order of all rows.
drawn draw(const std::string& kind, const std::vector<std::size_t>& sizes, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    drawn out;
    std::vector<keyed> keys;
    // Not reset between chunks, so a row number is also the index of its key in keys.
    long row = 0;
    for (const std::size_t size : sizes) {
        cache_t chunk;
        for (std::size_t i = 0; i < size; ++i, ++row) {
            keyed k = draw_key(kind, rng);
            sqx::order_t<long> record;
            record.value = k.value;
            record.missing = k.missing;
            record.row = row;
            chunk.records.push_back(std::move(record));
            // Positions index the chunk's own records, so they start again from 0 in each chunk,
            // unlike the rows.
            chunk.positions.push_back(static_cast<std::int64_t>(i));
            // The record took its copy of the value above, so the key can now be moved into the
            // model's list.
            keys.push_back(std::move(k));
        }
        sqx::impl::sort_positions(chunk.records, chunk.positions);
        out.chunks.push_back(std::move(chunk));
    }
    out.expected.resize(static_cast<std::size_t>(row));
    for (long r = 0; r < row; ++r) {
        out.expected[static_cast<std::size_t>(r)] = r;
    }
    // Starting from 0, 1, 2, ... a stable sort leaves equal keys in row order, the same tie rule
    // the merge is held to.
    std::stable_sort(out.expected.begin(), out.expected.end(), [&keys](long a, long b) {
        return model_less(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
    });
    return out;
}

// Reads the rows in the order the positions list them, not in storage order; at() throws on a
// position outside the records.
std::vector<long> result_rows(const cache_t& cache)
{
    std::vector<long> rows;
    for (auto p : cache.positions) {
        rows.push_back(cache.records.at(static_cast<std::size_t>(p)).row);
    }
    return rows;
}

// Takes the chunks by value because the merge consumes them, and blocks the calling thread until
// the result or its error arrives.
cache_t merged_in_parts(std::vector<cache_t> chunks, std::size_t min_part_rows)
{
    return async::to_std_future(sqx::impl::merge_caches_in_parts(pool(), std::move(chunks), 0, min_part_rows)).get();
}

// Runs 7 kinds over 6 layouts, with and without reordered records: 84 merges, each with keys from
// a seed of its own.
TEST(merge_caches_in_parts, merges_every_key_kind_as_the_model_orders)
{
    const std::vector<std::string> kinds = {"int32",  "float",  "double",  "int64 with missing",
                                            "uint64", "packed", "prefixed"};
    struct layout {
        const char* name;
        std::vector<std::size_t> sizes;
        // The fewest rows a part may take: two chunks of 30 rows against a minimum of 100 can't
        // fill two parts.
        std::size_t min_part_rows;
    };
    const std::vector<layout> layouts = {
        {"two chunks in many parts", {700, 650}, 16},
        {"uneven chunks with an empty one", {300, 0, 1000, 17, 600}, 64},
        {"sixteen chunks", std::vector<std::size_t>(16, 280), 100},
        {"parts of one row", {40, 3, 21}, 1},
        {"too few rows for two parts", {30, 30}, 100},
        {"one chunk", {900}, 16},
    };
    std::uint64_t seed = 5;
    for (const auto& kind : kinds) {
        for (const auto& l : layouts) {
            // Chunks as sorted, and with their records moved into their
            // sorted order first, as the workers leave them for a merge in
            // parts.
            for (const bool ordered : {false, true}) {
                SCOPED_TRACE(kind + ", " + l.name + (ordered ? ", records in sorted order" : ""));
                auto d = draw(kind, l.sizes, ++seed);
                if (ordered) {
                    for (auto& chunk : d.chunks) {
                        // Taken before the reordering, which has to turn the positions into 0, 1,
                        // 2, ... and still list the same rows.
                        const auto rows = result_rows(chunk);
                        sqx::impl::order_records_by_positions(chunk);
                        for (std::size_t i = 0; i < chunk.positions.size(); ++i) {
                            ASSERT_EQ(chunk.positions[i], static_cast<std::int64_t>(i));
                        }
                        ASSERT_EQ(result_rows(chunk), rows);
                    }
                }
                const auto merged = merged_in_parts(std::move(d.chunks), l.min_part_rows);
                EXPECT_EQ(result_rows(merged), d.expected);
                // Rules out leftover records that no position lists, which the comparison of rows
                // alone would not show.
                EXPECT_EQ(merged.records.size(), merged.positions.size());
            }
        }
    }
}

// Rows 0 to 2 are "b", "a", "" and rows 3 to 5 are "b", "a\xff", "a". Merged, the empty text (2)
// leads, then "a" from both chunks (1, 5), "a\xff" (4) and "b" from both (0, 3).
TEST(merge_caches_in_parts, text_keys_merge_where_called)
{
    std::vector<cache_t> chunks(2);
    const std::vector<std::string> texts = {"b", "a", "", "b", "a\xff", "a"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto& chunk = chunks[i / 3];
        // The size before the push is the index of the record about to be added, so this line has
        // to come before the next.
        chunk.positions.push_back(static_cast<std::int64_t>(chunk.records.size()));
        chunk.records.push_back({order_value(texts[i]), static_cast<long>(i)});
    }
    for (auto& chunk : chunks) {
        sqx::impl::sort_positions(chunk.records, chunk.positions);
    }
    EXPECT_EQ(result_rows(merged_in_parts(std::move(chunks), 1)), (std::vector<long>{2, 1, 5, 4, 0, 3}));
}

TEST(merge_chunk_caches_in_parts, records_of_mixed_kinds_fail_and_the_next_merge_works)
{
    std::vector<async::promise<cache_t>> mixed;
    for (int c = 0; c < 2; ++c) {
        auto d = draw(c == 0 ? "int32" : "float", {200}, 3);
        for (auto& record : d.chunks[0].records) {
            // Moves the second chunk to rows 200 to 399, so that no row number occurs twice.
            record.row += 200 * c;
        }
        mixed.push_back(async::make_fulfilled_promise(std::move(d.chunks[0])));
    }
    // The call stands outside EXPECT_THROW, so the error has to travel through the promise and
    // surface at get().
    auto failed = async::to_std_future(sqx::impl::merge_chunk_caches_in_parts(pool(), std::move(mixed), 0));
    EXPECT_THROW(failed.get(), std::bad_variant_access);

    // Runs on the pool that has just seen the failure, with 140,000 rows, to show that the failed
    // merge left nothing behind that blocks or spoils a later one.
    auto d = draw("packed", {70'000, 70'000}, 11);
    std::vector<async::promise<cache_t>> chunks;
    for (auto& chunk : d.chunks) {
        chunks.push_back(async::make_fulfilled_promise(std::move(chunk)));
    }
    const auto merged =
        async::to_std_future(sqx::impl::merge_chunk_caches_in_parts(pool(), std::move(chunks), 0)).get();
    EXPECT_EQ(result_rows(merged), d.expected);
}

// Merges from several threads at once, each over chunks computed on the
// pool, while the pool runs the parts of the others.
TEST(merge_chunk_caches_in_parts, concurrent_merges_on_one_pool_stay_right)
{
    constexpr int merges = 6;
    // The seeds don't depend on the round, so the rounds repeat the same inputs and differ just in
    // how the threads interleave.
    for (int round = 0; round < 4; ++round) {
        std::vector<drawn> inputs;
        std::vector<std::future<cache_t>> futures;
        for (int m = 0; m < merges; ++m) {
            // Prefixed keys share their bytes between the copies that the
            // parts make on the pool's threads.
            const char* const kinds[] = {"packed", "int64 with missing", "prefixed"};
            inputs.push_back(draw(kinds[m % 3], {500, 800, 0, 650}, 100 + m));
        }
        // Starts all six merges before any result is waited for; waiting inside this loop would
        // run them one after another.
        for (auto& input : inputs) {
            std::vector<async::promise<cache_t>> chunks;
            for (auto& chunk : input.chunks) {
                // The lambda is mutable so that the captured chunk can be moved out instead of
                // copied.
                chunks.push_back(
                    async::run_on_bg_queue(pool(), [chunk = std::move(chunk)]() mutable { return std::move(chunk); }));
            }
            futures.push_back(async::to_std_future(async::when_all(std::move(chunks), async::targets::here())
                                                       .then(
                                                           [](std::vector<cache_t> caches) {
                                                               // This returns a promise in turn, and the future of
                                                               // the chain still yields the merged cache itself.
                                                               return sqx::impl::merge_caches_in_parts(
                                                                   pool(), std::move(caches), 0, 50);
                                                           },
                                                           async::targets::here())));
        }
        for (int m = 0; m < merges; ++m) {
            ASSERT_EQ(result_rows(futures[static_cast<std::size_t>(m)].get()),
                      inputs[static_cast<std::size_t>(m)].expected)
                << "round " << round << " merge " << m;
        }
    }
}

} // namespace
