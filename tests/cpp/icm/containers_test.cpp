#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "icm/lru_cache.hpp"
#include "icm/range_map.hpp"
#include "icm/roaring.hpp"
#include "icm/string_map.hpp"

namespace {

template <typename Cache>
std::vector<int> keys_of(const Cache& cache)
{
    std::vector<int> keys;
    cache.for_each_key([&](int k) { keys.push_back(k); });
    return keys;
}

TEST(lru_cache, evicts_least_recently_used_first)
{
    icm::lru_cache<int, std::string> cache(3);
    cache.insert(1, "a");
    cache.insert(2, "b");
    cache.insert(3, "c");
    ASSERT_NE(cache.find(1), nullptr); // 1 becomes the most recent
    cache.insert(4, "d");              // evicts 2
    EXPECT_EQ(keys_of(cache), (std::vector<int>{3, 1, 4}));
    EXPECT_EQ(cache.find(2), nullptr);

    // A present key keeps its value and is refreshed.
    EXPECT_EQ(cache.insert(3, "new"), "c");
    cache.insert(5, "e"); // evicts 1
    EXPECT_EQ(keys_of(cache), (std::vector<int>{4, 3, 5}));
    EXPECT_EQ(cache.total(), 3);

    cache.clear();
    EXPECT_EQ(cache.size(), 0U);
    EXPECT_EQ(cache.total(), 0);
    EXPECT_EQ(cache.limit(), 3);
}

struct length_size {
    std::int64_t operator()(const std::string& s) const { return static_cast<std::int64_t>(s.size()); }
};
struct pinned_if_starred {
    bool operator()(const std::string& s) const { return !s.empty() && s[0] == '*'; }
};

TEST(lru_cache, skips_entries_in_use_and_never_evicts_the_new_one)
{
    icm::lru_cache<int, std::string, length_size, pinned_if_starred> cache(10);
    cache.insert(1, "*pinned"); // 7
    cache.insert(2, "abc");     // 10
    cache.insert(3, "xy");      // 12: 1 is in use, 2 goes
    EXPECT_NE(cache.find(1), nullptr);
    EXPECT_EQ(cache.find(2), nullptr);
    EXPECT_EQ(cache.total(), 9);
    cache.insert(4, "a much longer value"); // only pinned and the new entry stay
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_NE(cache.find(4), nullptr);
    EXPECT_EQ(cache.total(), 7 + 19);
}

TEST(lru_cache, a_hit_weighed_again_evicts_older_entries_and_eviction_takes_off_what_was_counted)
{
    icm::lru_cache<int, std::string, length_size, pinned_if_starred> cache(10);
    cache.insert(1, "aaa");
    cache.insert(2, "bbb");
    cache.insert(3, "ccc");
    EXPECT_EQ(cache.total(), 9);

    // A value that grew is counted as it was until it is weighed again.
    *cache.find(3) = "cccccc";
    EXPECT_EQ(cache.total(), 9);
    ASSERT_NE(cache.find_reweighed(3), nullptr);
    EXPECT_EQ(keys_of(cache), (std::vector<int>{2, 3}));
    EXPECT_EQ(cache.total(), 9);

    // The hit itself stays, even alone above the limit.
    *cache.find(3) = "a value longer than the limit";
    ASSERT_NE(cache.find_reweighed(3), nullptr);
    EXPECT_EQ(keys_of(cache), (std::vector<int>{3}));
    EXPECT_EQ(cache.total(), 29);

    // Shrunk without being weighed again, it is evicted for what was counted.
    *cache.find(3) = "c";
    cache.insert(4, "dd");
    EXPECT_EQ(keys_of(cache), (std::vector<int>{4}));
    EXPECT_EQ(cache.total(), 2);
    EXPECT_EQ(cache.find_reweighed(5), nullptr);
}

TEST(range_map, set_builds_and_joins_runs)
{
    icm::range_map<std::uint64_t, int> map;
    for (std::uint64_t key : {5, 6, 8, 3, 7, 4}) {
        auto [position, inserted] = map.set(key, static_cast<int>(key * 10));
        EXPECT_TRUE(inserted);
        EXPECT_EQ(position.first->first + position.second, key);
    }
    ASSERT_EQ(map.runs.size(), 1U);
    EXPECT_EQ(map.runs.begin()->first, 3U);
    EXPECT_EQ(map.size, 6U);
    auto [position, inserted] = map.set(6, -1);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(map.size, 6U);
    EXPECT_EQ(*map.find(6), -1);
    EXPECT_EQ(*map.find(8), 80);
    EXPECT_EQ(map.find(9), nullptr);
    EXPECT_EQ(map.find(2), nullptr);
    map.set(20, 1);
    EXPECT_EQ(map.runs.size(), 2U);
    EXPECT_EQ(map.find(15), nullptr);
}

TEST(roaring, holds_values_across_high_buckets_in_order)
{
    icm::roaring set;
    const std::vector<std::uint64_t> values = {5, 1, (1ULL << 32) + 2, 1ULL << 40, 7, (1ULL << 32) + 2};
    for (auto v : values) {
        set.add(v);
    }
    EXPECT_EQ(set.cardinality(), 5U);
    EXPECT_TRUE(set.contains(1ULL << 40));
    EXPECT_FALSE(set.contains(2));
    std::vector<std::uint64_t> seen(set.begin(), set.end());
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 5, 7, (1ULL << 32) + 2, 1ULL << 40}));
    EXPECT_EQ(set.maximum(), 1ULL << 40);

    icm::roaring other;
    other.add_range_closed(4, 6);
    other.add(1ULL << 40);
    icm::roaring both = set;
    both &= other;
    EXPECT_EQ(std::vector<std::uint64_t>(both.begin(), both.end()), (std::vector<std::uint64_t>{5, 1ULL << 40}));
    EXPECT_EQ(both.buckets().size(), 2U); // the emptied bucket of 2^32 is gone
    both &= both;
    EXPECT_EQ(both.cardinality(), 2U);

    icm::roaring all = set;
    all |= other;
    EXPECT_EQ(all.cardinality(), 7U);
    EXPECT_EQ(set.cardinality(), 5U); // copies are independent
    EXPECT_EQ(all.to_vector().size(), 7U);
    EXPECT_TRUE(icm::roaring() == icm::roaring());
    const icm::roaring none;
    EXPECT_EQ(none.begin(), none.end());
}

TEST(roaring, add_bits_adds_the_offsets_of_the_set_bits_at_any_start_and_density)
{
    struct bits_case {
        std::uint64_t first;
        std::size_t words;
        // One bit in `every` on average; 1 sets all.
        unsigned every;
        bool preset;
    };
    const std::vector<bits_case> cases = {
        {0, 1, 1, false},
        {0, 1024, 1, false},                    // one full window
        {3, 5000, 2, false},                    // unaligned start, bitset windows
        {65536 - 7, 3000, 200, true},           // array windows, merged with values already there
        {(1ULL << 32) - 100000, 4000, 3, true}, // across a bucket boundary
        {(1ULL << 40) + 64, 2048, 5000, false}, // few bits: some windows empty
        {200000, 3125, 5, true},                // word-aligned, starting and ending inside windows
        {64 * 3, 10, 1, false},                 // word-aligned, inside one window
        {65536 * 2, 2048 + 7, 4, false},        // aligned on a window, ending inside one
        {~0ULL - 1000, 40, 1, false},           // clamped at the top of the range
    };
    std::mt19937_64 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<std::uint64_t> words(c.words, 0);
        std::set<std::uint64_t> expected;
        icm::roaring set;
        if (c.preset) {
            for (std::uint64_t v : {c.first + 1, c.first + 70000, c.first + 5}) {
                set.add(v);
                expected.insert(v);
            }
        }
        for (std::size_t i = 0; i < c.words * 64; ++i) {
            if (c.every == 1 || rng() % c.every == 0) {
                words[i / 64] |= std::uint64_t{1} << (i % 64);
                if (c.first + i >= c.first) {
                    expected.insert(c.first + i);
                }
            }
        }
        set.add_bits(c.first, words);
        EXPECT_EQ(set.cardinality(), expected.size());
        EXPECT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()),
                  std::vector<std::uint64_t>(expected.begin(), expected.end()));
    }
    icm::roaring none;
    none.add_bits(12, std::vector<std::uint64_t>(3, 0));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.buckets().empty());
}

// Windows written in place one after another into the same storage, with
// stale bits from the window before left in words that the next one
// overwrites: each window holds exactly its own members, whether it is
// listed (sparse) or kept as words (dense), and dense windows already
// taken are not changed by the windows written after them. The windows are
// taken both counted by the set and with the count the writer kept.
TEST(roaring, window_words_give_each_window_exactly_the_bits_written)
{
    struct window_case {
        const char* name;
        std::uint64_t index;
        // Bit i is set when i % every == phase, plus the listed extras;
        // every == 0 sets none.
        std::uint32_t every;
        std::uint32_t phase;
        std::vector<std::uint32_t> extra;
    };
    const std::vector<window_case> cases = {
        {"full", 0, 1, 0, {}},
        {"sparse after a full one", 1, 997, 5, {65535}},
        {"empty", 2, 0, 0, {}},
        {"the largest listed window", 3, 16, 3, {}},
        {"one member more: kept as words", 4, 16, 3, {4}},
        {"dense", 5, 3, 1, {}},
        {"one member at the window's end", 6, 0, 0, {65535}},
        {"dense below the next bucket", 0xFFFF, 2, 0, {}},
        {"sparse in the next bucket", 0x10000, 4096, 0, {1}},
        {"dense far off", (1ULL << 26) + 9, 5, 4, {}},
    };
    for (const bool counted_by_writer : {false, true}) {
        SCOPED_TRACE(counted_by_writer ? "count given" : "count taken from the words");
        icm::roaring_window_words buffer;
        std::vector<icm::roaring_window> windows;
        std::set<std::uint64_t> expected;
        for (const auto& c : cases) {
            const std::size_t expected_before = expected.size();
            std::uint64_t* words = buffer.data();
            for (std::size_t w = 0; w < icm::roaring_window::words; ++w) {
                words[w] = 0;
            }
            for (std::uint32_t i = 0; i < 65536; ++i) {
                if (c.every != 0 && i % c.every == c.phase) {
                    words[i / 64] |= std::uint64_t{1} << (i % 64);
                }
            }
            for (const std::uint32_t i : c.extra) {
                words[i / 64] |= std::uint64_t{1} << (i % 64);
            }
            for (std::size_t w = 0; w < icm::roaring_window::words; ++w) {
                for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                    expected.insert((c.index << 16) + w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
                }
            }
            const auto written = static_cast<std::uint32_t>(expected.size() - expected_before);
            icm::roaring_window made = counted_by_writer ? buffer.take(c.index, written) : buffer.take(c.index);
            EXPECT_EQ(made.empty(), c.every == 0 && c.extra.empty()) << c.name;
            if (!made.empty()) {
                EXPECT_EQ(made.index(), c.index) << c.name;
            }
            windows.push_back(std::move(made));
            // Stale bits for the next window to overwrite.
            words = buffer.data();
            for (std::size_t w = 0; w < icm::roaring_window::words; ++w) {
                words[w] = 0xA5A5A5A5A5A5A5A5ULL;
            }
        }
        icm::roaring set;
        set.add(1ULL << 40);
        expected.insert(1ULL << 40);
        set.add_windows(windows);
        EXPECT_EQ(set.cardinality(), expected.size());
        EXPECT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()),
                  std::vector<std::uint64_t>(expected.begin(), expected.end()));
        for (const auto& w : windows) {
            EXPECT_TRUE(w.empty());
        }
    }
}

TEST(roaring, adds_many_values_of_one_bucket_and_lists_them_in_order)
{
    icm::roaring set;
    set.add(9);
    // Unsorted, with a duplicate and values spread over several 2^16 containers.
    const std::vector<std::uint32_t> low = {70000, 3, 200000, 3, 65536, 4000000000u};
    set.add_many(0, low);
    set.add_many(2, std::vector<std::uint32_t>{8, 1});
    set.add_many(5, {});
    EXPECT_EQ(set.buckets().size(), 2U); // no bucket for an empty list
    EXPECT_EQ(set.to_vector(), (icm::vector<std::uint64_t>{3, 9, 65536, 70000, 200000, 4000000000u, (2ULL << 32) + 1,
                                                           (2ULL << 32) + 8}));
}

TEST(roaring, add_sorted_gives_the_members_add_many_gives)
{
    struct sorted_case {
        const char* name;
        std::vector<std::uint32_t> low;
        // Members already in the bucket, or none.
        std::vector<std::uint32_t> preset;
    };
    std::vector<std::uint32_t> dense; // 5,000 members of one window: a bitset
    for (std::uint32_t v = 65536 + 3; dense.size() < 5000; v += 13) {
        dense.push_back(v);
    }
    std::vector<std::uint32_t> spread; // ascending over many windows, with repeats
    for (std::uint32_t v = 0; v < 3000000; v += 997) {
        spread.push_back(v);
        if (v % 7 == 0) {
            spread.push_back(v);
        }
    }
    spread.push_back(0xFFFFFFFFu);
    // Strictly ascending over many windows, the edges of windows included.
    std::vector<std::uint32_t> ascending = {0, 1, 65535, 65536, 65537, 131071};
    for (std::uint32_t v = 131072; v < 3000000; v += 991) {
        ascending.push_back(v);
    }
    ascending.push_back(0xFFFF0000u);
    ascending.push_back(0xFFFFFFFFu);
    std::vector<std::uint32_t> full_array; // 4,096 members of one window: still an array
    for (std::uint32_t v = 0; v < 4096; ++v) {
        full_array.push_back(8 * v);
    }
    // Long strictly ascending runs, read many values at a time, with one
    // value changed at a time inside the steps and in the tail.
    std::vector<std::uint32_t> run;
    for (std::uint32_t v = 70000; run.size() < 45; v += 3) {
        run.push_back(v);
    }
    const auto changed = [&](std::size_t at, std::uint32_t value) {
        auto v = run;
        v[at] = value;
        return v;
    };
    // Across 2^31, where a signed comparison would see a descent.
    std::vector<std::uint32_t> high_run;
    for (std::uint32_t v = 0x7FFFFFF0u; high_run.size() < 40; v += 1) {
        high_run.push_back(v);
    }
    const std::vector<sorted_case> cases = {
        {"one value", {42}, {}},
        {"a long run", run, {}},
        {"a long run with a repeat in a step", changed(12, run[11]), {}},
        {"a long run with a descent in a step", changed(20, 5), {}},
        {"a long run with a descent in the tail", changed(44, 70001), {}},
        {"a long run with a repeat at the end", changed(44, run[43]), {}},
        {"a run across two to the 31", high_run, {}},
        {"seventeen values of one window",
         {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 65535},
         {}},
        {"a full array window", full_array, {}},
        {"a bitset window", dense, {}},
        {"many windows with repeats", spread, {}},
        {"many windows strictly ascending", ascending, {}},
        {"strictly ascending into a bucket holding members", ascending, {1, 65536, 70000, 0xFFFFFFFEu}},
        {"ascending but for the last value", {4, 70000, 140000, 5}, {}},
        {"into a bucket holding members", spread, {5, 65536 + 3, 0xFFFFFFFEu}},
        {"out of order", {9, 3, 70000, 3}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::uint32_t high : {0u, 3u}) {
            icm::roaring sorted;
            icm::roaring reference;
            sorted.add_many(high, c.preset);
            reference.add_many(high, c.preset);
            sorted.add_sorted(high, c.low);
            reference.add_many(high, c.low);
            EXPECT_EQ(sorted.cardinality(), reference.cardinality());
            EXPECT_EQ(sorted.to_vector(), reference.to_vector());
            EXPECT_TRUE(sorted == reference);
        }
    }
    icm::roaring none;
    none.add_sorted(1, {});
    EXPECT_TRUE(none.buckets().empty());
}

TEST(string_map, keeps_existing_values_and_finds_by_view)
{
    icm::string_map<> params;
    params.emplace("token", "a");
    params.emplace("token", "b");
    EXPECT_EQ(params.find(std::string_view("token"))->second, "a");
    icm::string_map<> longer = params;
    longer.emplace("z", "");
    EXPECT_LT(params, longer);
}

} // namespace
