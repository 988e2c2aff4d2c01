/*
 * Checks that the caches beneath a table's dataset views are found through chained and multiple
 * views, and that cache_limits sets a cache smaller than the rows read to 0 and later puts the old
 * setting back. Stub views expose their setting, so its changes can be read directly. The object
 * returned by limit carries the pending restore, which runs once: on restore() or, without that
 * call, when the last copy goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "sqx/executor/cache_limits.hpp"
#include "storage/dispatch/cacheable.hpp"

namespace {

// A view of `rows` rows and no columns whose cache has a setting.
class cached_view final : public heimdall::dataset_view, public storage::cacheable {
public:
    cached_view(std::int64_t rows, std::uint64_t cache) : rows_(rows), cache_(cache) {}
    icm::json to_json() const override { return {}; }
    std::int64_t size() const override { return rows_; }
    std::int32_t columns_count() const override { return 0; }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t) const override { return nullptr; }
    std::uint64_t cache_size() const override { return cache_.load(); }
    void set_cache_size(std::uint64_t size) override { cache_.store(size); }

private:
    std::int64_t rows_;
    // Atomic because the threaded test has eight threads reading and changing it at once.
    std::atomic<std::uint64_t> cache_;
};

// Has no cache setting, so a chain that ends in it must yield no source.
class plain_view final : public heimdall::dataset_view {
public:
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return 0; }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t) const override { return nullptr; }
};

// Wraps a view in one more layer with an empty column list; nesting the calls makes deeper chains.
std::shared_ptr<heimdall::dataset_view> chain(std::shared_ptr<heimdall::dataset_view> v)
{
    return std::make_shared<heimdall_common::chained_dataset>(std::move(v), heimdall_common::column_list{});
}

TEST(collect_cacheable_sources, follows_chains_and_expands_multiple_views_in_order)
{
    auto a = std::make_shared<cached_view>(1, 1);
    auto b = std::make_shared<cached_view>(1, 1);
    heimdall_common::view_list both;
    both.push_back(chain(a));
    both.push_back(chain(chain(b)));
    auto multiple =
        std::make_shared<heimdall_common::multiple_chained_dataset>(std::move(both), heimdall_common::column_list{});
    std::vector<sqx::impl::cacheable_source> found;
    sqx::impl::collect_cacheable_sources(multiple, found);
    ASSERT_EQ(found.size(), 2u);
    // The stub has two bases, so the cast picks the cacheable one, whose address is what the
    // source must hold.
    EXPECT_EQ(found[0].object, static_cast<storage::cacheable*>(a.get()));
    EXPECT_EQ(found[1].object, static_cast<storage::cacheable*>(b.get()));

    found.clear();
    sqx::impl::collect_cacheable_sources(chain(chain(std::make_shared<plain_view>())), found);
    // A null view is accepted and adds nothing.
    sqx::impl::collect_cacheable_sources(nullptr, found);
    EXPECT_TRUE(found.empty());
}

TEST(cache_limits, lowers_only_caches_smaller_than_the_rows_read)
{
    constexpr auto unlimited = std::numeric_limits<std::uint64_t>::max();
    struct row {
        std::uint64_t setting;
        bool lowered;
    };
    // With 10 rows read, 9 and 1 are too small and are lowered to 0. A cache of exactly 10 holds
    // all rows and stays, as do 11 and the unlimited one. A setting of 0 is left alone, so there
    // is nothing to restore for it.
    const row cases[] = {{10, false}, {9, true}, {1, true}, {0, false}, {unlimited, false}, {11, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto v = std::make_shared<cached_view>(10, c.setting);
        sqx::table t;
        t.datasets[""] = chain(v);
        {
            const auto limits = sqx::impl::cache_limits::limit(t, 10);
            EXPECT_EQ(v->cache_size(), c.lowered ? 0 : c.setting);
            EXPECT_EQ(limits.size(), c.lowered ? 1u : 0u);
            limits.restore();
            EXPECT_EQ(v->cache_size(), c.setting);
            // A second restore does not undo what came after the first.
            v->set_cache_size(5);
            limits.restore();
            EXPECT_EQ(v->cache_size(), 5u);
        }
        // The limits object has now been destroyed, and that must not restore a second time
        // either.
        EXPECT_EQ(v->cache_size(), 5u);
    }
}

TEST(cache_limits, the_rows_read_are_the_sum_over_the_views)
{
    sqx::table t;
    t.datasets["a"] = std::make_shared<cached_view>(10, 0);
    t.datasets["b"] = std::make_shared<cached_view>(5, 0);
    EXPECT_EQ(sqx::impl::total_row_count(t), 15u);
}

TEST(cache_limits, the_last_copy_restores_what_nobody_restored)
{
    auto v = std::make_shared<cached_view>(10, 4);
    sqx::table t;
    t.datasets["a"] = v;
    // The same view can be reached directly and through a chain.
    t.datasets["b"] = chain(v);
    {
        auto limits = sqx::impl::cache_limits::limit(t, sqx::impl::total_row_count(t));
        // Reached twice, lowered once: the second visit finds 0.
        EXPECT_EQ(limits.size(), 1u);
        auto copy = limits;
        // Drops one of the two holders. The copy still carries the restore, so the cache has to
        // stay at 0 until the scope ends.
        limits = {};
        EXPECT_EQ(v->cache_size(), 0u);
    }
    EXPECT_EQ(v->cache_size(), 4u);
}

TEST(cache_limits, overlapping_statements_on_many_threads_leave_the_setting_as_it_was)
{
    auto v = std::make_shared<cached_view>(100, 7);
    sqx::table t;
    t.datasets[""] = v;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&t, i] {
            for (int k = 0; k < 500; ++k) {
                auto limits = sqx::impl::cache_limits::limit(t, 100);
                // Half of the rounds restore explicitly and the others leave it to the destructor
                // at the end of the iteration, so both ways overlap across threads. A statement
                // that took another's temporary 0 for the real setting would leave a value other
                // than 7 behind.
                if ((i + k) % 2 == 0) {
                    limits.restore();
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(v->cache_size(), 7u);
}

} // namespace
