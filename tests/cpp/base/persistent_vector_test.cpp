// A persistent vector must read as a std::vector given the same pushes and
// writes, copy by copy, however the copies diverge.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/persistent_vector.hpp"

namespace {

using list = base::persistent_vector<std::shared_ptr<int>>;
using model = std::vector<std::shared_ptr<int>>;

static_assert(std::random_access_iterator<list::const_iterator>);

// Every read the tree's users make: size, index, front and back, forward
// and reverse walks, and an iterator moved by a distance.
void expect_same(const list& got, const model& want)
{
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.empty(), want.empty());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "at " << i;
    }
    if (want.empty()) {
        return;
    }
    EXPECT_EQ(got.front(), want.front());
    EXPECT_EQ(got.back(), want.back());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
    EXPECT_TRUE(std::equal(got.rbegin(), got.rend(), want.rbegin(), want.rend()));
    EXPECT_EQ(got.end() - got.begin(), static_cast<std::ptrdiff_t>(want.size()));
    for (std::size_t step : {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{1025}}) {
        for (std::size_t i = 0; i < want.size(); i += step) {
            ASSERT_EQ(*(got.begin() + static_cast<std::ptrdiff_t>(i)), want[i]);
            ASSERT_EQ(got.end()[-static_cast<std::ptrdiff_t>(i) - 1], want[want.size() - 1 - i]);
        }
    }
}

model values(std::size_t n, int from = 0)
{
    model out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::make_shared<int>(from + static_cast<int>(i)));
    }
    return out;
}

TEST(persistent_vector, reads_as_the_vector_of_the_same_pushes_at_every_block_and_level_boundary)
{
    // Sizes around one block, the first level, and the second level's start.
    for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 1056, 1057, 32768, 32769, 33825}) {
        SCOPED_TRACE(n);
        const auto want = values(n);
        list got;
        for (const auto& v : want) {
            got.push_back(v);
        }
        expect_same(got, want);
        expect_same(list(want.begin(), want.end()), want);
    }
}

TEST(persistent_vector, a_copy_keeps_its_contents_while_the_original_and_other_copies_grow_and_change)
{
    // A table of forks: at each size a copy is taken, then every copy is
    // pushed to and written at its own positions; each must read as its
    // own model, never as another's.
    std::mt19937 rng(7);
    struct copy {
        list got;
        model want;
    };
    std::vector<copy> copies(1);
    for (int round = 0; round < 3000; ++round) {
        auto& from = copies[rng() % copies.size()];
        switch (rng() % 8) {
        case 0:
            if (copies.size() < 40) {
                copies.push_back(copy{from.got, from.want});
            }
            break;
        case 2:
            if (copies.size() < 40) {
                const auto n = rng() % (from.want.size() + 1);
                copies.push_back(copy{from.got.prefix(n), model(from.want.begin(), from.want.begin() + n)});
            }
            break;
        case 1:
            if (!from.want.empty()) {
                const auto i = rng() % from.want.size();
                auto v = std::make_shared<int>(-round);
                from.got.set(i, v);
                from.want[i] = v;
            }
            break;
        default: {
            const auto n = rng() % 70;
            for (std::size_t k = 0; k < n; ++k) {
                auto v = std::make_shared<int>(round);
                from.got.push_back(v);
                from.want.push_back(v);
            }
        }
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(copies[i].got, copies[i].want);
    }
}

TEST(persistent_vector, a_prefix_reads_as_the_first_elements_and_grows_apart_from_its_source)
{
    // Cuts at, before and after every block and level boundary of sources
    // of one block, one level and two levels.
    for (std::size_t size : {1, 32, 33, 1024, 1025, 33825}) {
        const auto want = values(size);
        const list source(want.begin(), want.end());
        for (std::size_t n : {0, 1, 31, 32, 33, 64, 1023, 1024, 1025, 1056, 1057, 32768, 32769, 33824, 33825}) {
            if (n > size) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << size << " cut at " << n);
            auto cut = source.prefix(n);
            model first(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
            expect_same(cut, first);
            // Pushes and writes on the prefix reach neither the source nor
            // a second prefix, however far past the cut they go.
            auto other = source.prefix(n);
            for (int k = 0; k < 40; ++k) {
                auto v = std::make_shared<int>(-k - 1);
                cut.push_back(v);
                first.push_back(v);
            }
            cut.set(0, first[0] = std::make_shared<int>(-100));
            expect_same(cut, first);
            expect_same(source, want);
            expect_same(other, model(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
        }
    }
}

TEST(persistent_vector, copies_assigned_and_moved_keep_their_contents)
{
    const auto want = values(100);
    list a(want.begin(), want.end());
    list b;
    b = a;
    b.push_back(std::make_shared<int>(100));
    expect_same(a, want);
    list c(std::move(b));
    EXPECT_TRUE(b.empty());
    auto longer = want;
    longer.push_back(c.back());
    expect_same(c, longer);
    a = std::move(c);
    expect_same(a, longer);
    a.push_back(std::make_shared<int>(101));
    longer.push_back(a.back());
    expect_same(a, longer);
    // A write into the last block after a copy leaves the copy's block alone.
    list d = a;
    a.set(a.size() - 1, std::make_shared<int>(-1));
    EXPECT_EQ(*d.back(), 101);
    EXPECT_EQ(*a.back(), -1);
}

TEST(persistent_vector, readers_of_shared_copies_see_them_unchanged_while_other_threads_extend_their_own)
{
    // Each writer copies the common list and extends and writes its copy;
    // readers walk the common list at the same time. Run under
    // ThreadSanitizer, any write reaching a block a reader sees is a race.
    const auto want = values(2000);
    const list common(want.begin(), want.end());
    std::atomic<bool> go{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 200; ++round) {
                if (t % 2 == 0) {
                    list own = common;
                    for (int k = 0; k < 40; ++k) {
                        own.push_back(std::make_shared<int>(k));
                    }
                    own.set(static_cast<std::size_t>(round) % want.size(), std::make_shared<int>(-1));
                    own.set(own.size() - 1, std::make_shared<int>(-2));
                    if (own.size() != want.size() + 40 || *own.back() != -2) {
                        faults.fetch_add(1);
                    }
                } else if (!std::equal(common.begin(), common.end(), want.begin(), want.end())) {
                    faults.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(faults.load(), 0);
    expect_same(common, want);
}

} // namespace
