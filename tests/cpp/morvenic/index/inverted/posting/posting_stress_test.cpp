// Block builds and lookups from several threads at once on one pool: each
// thread's results must be those of its own inputs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/posting_support.hpp"
#include "support/await_promise.hpp"

namespace {

using op_t = query_core::relational_operator;
using test_support::await;

// One block over `keys` (ascending, key i at position i) as one part.
morvenic::impl::indexed_block_list one_block(const std::vector<int>& keys)
{
    // The keys must not be empty, since front() and back() become the block's bounds; for the
    // test's keys these are 0 and 1497.
    auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    data->startToken = nd::array(keys.front());
    data->endToken = nd::array(keys.back());
    // The part carries only its token bounds, the same as the block's; its keys and postings come
    // from the loader handed to the lookup.
    morvenic::impl::inverted_data_t part;
    part.startToken = data->startToken;
    part.endToken = data->endToken;
    data->invertedIndexData.push_back(part);
    return {{icm::index_mapping_t<std::uint64_t>::trivial(keys.size()), data}};
}

TEST(posting_stress, builds_and_lookups_from_many_threads_share_one_pool)
{
    posting_test::with_pool pool(4);
    std::vector<int> keys(500);
    for (int i = 0; i < 500; ++i) {
        keys[static_cast<std::size_t>(i)] = i * 3;
    }
    const auto blocks = one_block(keys);
    icm::vector<nd::array> docs;
    // Key i * 3 gets the single row i, so the number of postings found equals the number of keys
    // matched.
    for (int i = 0; i < 500; ++i) {
        docs.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{i}));
    }
    const std::tuple<nd::array, nd::array> loaded(
        nd::impl::make_vector_array(icm::vector<int>(keys.begin(), keys.end())),
        nd::impl::make_dynamic_array(std::move(docs)));
    // The lambda holds its own copy of the tuple and only reads it, whichever part is asked for,
    // so both lookup threads can share it.
    const morvenic::impl::part_loader load = [loaded](const morvenic::impl::inverted_data_t&) {
        return async::make_fulfilled_promise(loaded);
    };

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with t gives each thread its own repeatable values, so a result mixed up
            // with another thread's would not fit its counts.
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<int> value(0, 50);
            for (int round = 0; round < 15; ++round) {
                icm::vector<int> values;
                // The distribution includes both ends, 0 to 50, hence 51 slots.
                std::vector<int> counts(51, 0);
                for (int i = 0; i < 3001; ++i) {
                    values.push_back(value(random));
                    ++counts[static_cast<std::size_t>(values.back())];
                }
                // The counts must be complete before this line, which moves the values away.
                const auto r =
                    await(morvenic::impl::build_hashmap<int>(nd::impl::make_vector_array(std::move(values)), 1, false));
                for (const auto& [k, postings] : r->hashmap) {
                    if (postings.size() != static_cast<std::size_t>(counts[static_cast<std::size_t>(k)]) ||
                        !std::is_sorted(postings.begin(), postings.end(),
                                        [](const auto& a, const auto& b) { return a.row < b.row; })) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                // x runs from 0 (t = 0, round 0) to 424 (t = 1, round 59), so the first lookup
                // must find nothing.
                const int x = (round * 7 + t * 11) % 1500;
                auto promises = morvenic::impl::lookup_relational<int>(blocks, icm::vector<int>{x}, op_t::less, load);
                std::uint64_t found = 0;
                for (auto& p : promises) {
                    found += await(std::move(p)).size();
                }
                // Keys 0, 3, 6, ... below x.
                if (found != static_cast<std::uint64_t>((x + 2) / 3)) {
                    ++failures;
                }
            }
        });
    }
    // The threads use the blocks, loader and counter by reference, so they must end before those
    // locals do and before the total is read.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
