// Query snapshots of a container: a snapshot reads the rows of the moment it
// was taken through every later delete, update, append and commit, and
// snapshots taken by reader threads while a writer changes the container
// each read the rows of one state. A snapshot kept for the next queries
// holds the modes of the container as they are, and each query's pointer to
// a shared snapshot names the handle that query ran on.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/snapshot_origin.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace {

using morvenic_test::append_pair_rows;
using morvenic_test::await;
using morvenic_test::pair_column;

class query_snapshot : public morvenic_test::container_test {
protected:
    std::shared_ptr<morvenic::data_container> with_rows(std::int64_t n)
    {
        auto c = open();
        c->create_column("a", pair_column());
        append_pair_rows(*c, 0, n);
        await(c->create_transaction());
        return c;
    }

    // The first values of every row of the snapshot's column "a", checking
    // that each row's second value follows from its first.
    static std::vector<std::int64_t> firsts(const heimdall::dataset_view& snapshot)
    {
        const auto column = snapshot.column_view_named("a");
        const auto n = column->size();
        std::vector<std::int64_t> out;
        if (n == 0) {
            return out;
        }
        const auto values = await(column->request_range(0, n, {}, nullptr));
        for (std::int64_t i = 0; i < n; ++i) {
            const auto first = values[i].value<std::int64_t>(0);
            EXPECT_EQ(values[i].value<std::int64_t>(1), first + 1) << "row " << i;
            out.push_back(first);
        }
        return out;
    }
};

// A dataset handle over the container, as far as a snapshot's origin needs
// one: its stored form names it.
class handle_view final : public heimdall::dataset_view {
public:
    explicit handle_view(int number) : number_(number) {}

    icm::json to_json() const override { return icm::json::object({{"handle", number_}}); }
    std::int32_t columns_count() const override { return 0; }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t) const override { return nullptr; }

private:
    int number_;
};

std::shared_ptr<morvenic::impl::frozen_container> frozen(const std::shared_ptr<heimdall::dataset_view>& snapshot)
{
    return std::dynamic_pointer_cast<morvenic::impl::frozen_container>(snapshot);
}

std::vector<std::int64_t> tens(std::int64_t from, std::int64_t to)
{
    std::vector<std::int64_t> out;
    for (auto r = from; r < to; ++r) {
        out.push_back(10 * r);
    }
    return out;
}

TEST_F(query_snapshot, keeps_the_rows_through_deletes_updates_appends_and_commits)
{
    auto c = with_rows(20);
    // Nothing changed in between: the queries share one snapshot.
    const auto committed = c->query_snapshot();
    EXPECT_EQ(c->query_snapshot(), committed);
    EXPECT_EQ(c->row_count(), 20U);
    EXPECT_EQ(c->query_snapshot(), committed);
    append_pair_rows(*c, 20, 3);
    const auto snapshot = c->query_snapshot();
    EXPECT_NE(snapshot, committed);
    c->delete_row(0);
    c->delete_row(21);
    await(c->update_row(4, "a", morvenic_test::ints({7, 8})));
    append_pair_rows(*c, 30, 2);
    await(c->create_transaction());
    EXPECT_EQ(firsts(*snapshot), tens(0, 23));
    EXPECT_EQ(snapshot->size(), 23);
    // A new snapshot reads the new state.
    const auto later = c->query_snapshot();
    EXPECT_NE(later, snapshot);
    const auto now = firsts(*later);
    EXPECT_EQ(static_cast<std::uint64_t>(now.size()), c->row_count());
    EXPECT_EQ(std::count(now.begin(), now.end(), 0), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), 7), 1);
    EXPECT_EQ(now.back(), 310);
}

TEST_F(query_snapshot, a_column_handed_out_keeps_its_snapshot_alive_and_refuses_changes)
{
    auto c = with_rows(5);
    std::shared_ptr<heimdall::column_view> column = c->query_snapshot()->column_view_named("a");
    c->delete_row(0);
    await(c->create_transaction());
    // Only the column is held now.
    EXPECT_EQ(column->size(), 5);
    EXPECT_EQ(await(column->request_sample(0, {})).value<std::int64_t>(0), 0);
    const auto writable = std::dynamic_pointer_cast<heimdall::column>(column);
    ASSERT_NE(writable, nullptr);
    EXPECT_THROW((void)writable->update_row(0, morvenic_test::ints({1, 2})),
                 morvenic::read_only_dataset_modification_exception);
}

TEST_F(query_snapshot, snapshots_taken_beside_a_writer_each_read_one_state)
{
    auto c = with_rows(200);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> read{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto snapshot = c->query_snapshot();
                const auto rows = firsts(*snapshot);
                // Deletes keep the order, appends come last, updates move a
                // row's values by 5 within its tens: every state ascends.
                for (std::size_t i = 1; i < rows.size(); ++i) {
                    ASSERT_LT(rows[i - 1], rows[i]);
                }
                EXPECT_EQ(static_cast<std::int64_t>(rows.size()), snapshot->size());
                read += static_cast<std::int64_t>(rows.size());
            }
        });
    }
    std::int64_t next = 200;
    for (int step = 0; step < 200; ++step) {
        switch (step % 4) {
        case 0: c->delete_row(static_cast<std::int64_t>(step % c->row_count())); break;
        case 1: {
            const auto row = static_cast<std::int64_t>((step * 7) % c->row_count());
            const auto first = await(c->column_view_named("a")->request_sample(row, {})).value<std::int64_t>(0);
            const auto tens_of = first - first % 10;
            await(c->update_row(row, "a", morvenic_test::ints({tens_of + 5, tens_of + 6})));
            break;
        }
        case 2:
            append_pair_rows(*c, next++, 2);
            ++next;
            break;
        default: await(c->create_transaction()); break;
        }
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_GT(read.load(), 0);
}

TEST_F(query_snapshot, a_mode_change_lets_the_kept_snapshot_go)
{
    using morvenic::compaction_mode;
    using morvenic::indexing_mode;
    // The changes follow one another on one container; each row gives the
    // modes after it.
    struct case_t {
        const char* name;
        std::function<void(morvenic::data_container&)> change;
        indexing_mode indexing;
        compaction_mode compaction;
    };
    const std::vector<case_t> cases = {
        {"indexing mode", [](auto& c) { c.set_indexing_mode(indexing_mode::off); }, indexing_mode::off,
         compaction_mode::automatic},
        {"compaction mode", [](auto& c) { c.set_compaction_mode(compaction_mode::off); }, indexing_mode::off,
         compaction_mode::off},
        // A mode set by a thread that holds the state lock for a lookup.
        {"set under a lookup", [](auto& c) { c.lookup_state([&] { c.set_indexing_mode(indexing_mode::always); }); },
         indexing_mode::always, compaction_mode::off},
    };
    auto c = with_rows(5);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto kept = frozen(c->query_snapshot());
        ASSERT_NE(kept, nullptr);
        ASSERT_EQ(frozen(c->query_snapshot()), kept);
        const auto before = std::make_pair(kept->indexing_mode(), kept->compaction_mode());
        test.change(*c);
        const auto next = frozen(c->query_snapshot());
        ASSERT_NE(next, nullptr);
        EXPECT_NE(next, kept);
        EXPECT_EQ(next->indexing_mode(), test.indexing);
        EXPECT_EQ(next->compaction_mode(), test.compaction);
        // A snapshot taken before keeps the modes it was taken with.
        EXPECT_EQ(std::make_pair(kept->indexing_mode(), kept->compaction_mode()), before);
        // Nothing changed since: the new snapshot is kept in turn.
        EXPECT_EQ(frozen(c->query_snapshot()), next);
    }
}

TEST_F(query_snapshot, each_query_names_its_own_handle_and_the_committed_version)
{
    auto c = with_rows(4);
    const auto version = c->snapshot()->version;
    const auto first = std::make_shared<handle_view>(1);
    const auto second = std::make_shared<handle_view>(2);
    const auto one = morvenic::impl::snapshot_for(c->query_snapshot(), first);
    const auto two = morvenic::impl::snapshot_for(c->query_snapshot(), second);
    // One shared snapshot, two origins.
    EXPECT_EQ(one.get(), two.get());
    EXPECT_EQ(heimdall::description_of(one).dump(), icm::json::object({{"handle", 1}, {"version", version}}).dump());
    EXPECT_EQ(heimdall::description_of(two).dump(), icm::json::object({{"handle", 2}, {"version", version}}).dump());
    ASSERT_NE(morvenic::impl::query_origin_of(one), nullptr);
    EXPECT_EQ(morvenic::impl::query_origin_of(one)->handle(), first);
    EXPECT_EQ(morvenic::impl::query_origin_of(two)->snapshot()->committed_version(), version);
    // Rows not committed yet: no stored version holds them.
    append_pair_rows(*c, 4, 1);
    const auto pending = morvenic::impl::snapshot_for(c->query_snapshot(), first);
    EXPECT_EQ(frozen(c->query_snapshot())->committed_version(), std::nullopt);
    EXPECT_EQ(heimdall::description_of(pending).dump(), icm::json::object({{"handle", 1}}).dump());
    // The snapshot alone names its location at its version.
    const auto alone = c->query_snapshot()->to_json();
    EXPECT_FALSE(alone.contains("version"));
    EXPECT_EQ(one->to_json()["version"].get_string(), version);
}

TEST_F(query_snapshot, queries_of_many_handles_beside_mode_changes_each_name_their_own)
{
    auto c = with_rows(50);
    constexpr int handles = 8;
    constexpr int rounds = 200;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> queries;
    for (int k = 0; k < handles; ++k) {
        queries.emplace_back([&, k] {
            const auto handle = std::make_shared<handle_view>(k);
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds; ++round) {
                const auto taken = morvenic::impl::snapshot_for(c->query_snapshot(), handle);
                const auto form = heimdall::description_of(taken);
                const auto* origin = morvenic::impl::query_origin_of(taken);
                if (form["handle"].get_int64() != k || origin == nullptr || origin->handle() != handle) {
                    ++mismatches;
                } else {
                    // What a query reads of the modes, beside their changes.
                    (void)origin->snapshot()->indexing_mode();
                    (void)origin->snapshot()->compaction_mode();
                }
            }
        });
    }
    while (ready.load() < handles) {
        std::this_thread::yield();
    }
    go = true;
    for (int step = 0; step < 100; ++step) {
        c->set_indexing_mode(step % 2 == 0 ? morvenic::indexing_mode::off : morvenic::indexing_mode::automatic);
        c->set_compaction_mode(step % 2 == 0 ? morvenic::compaction_mode::off : morvenic::compaction_mode::automatic);
    }
    for (auto& t : queries) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    // The last change is what the next query reads.
    EXPECT_EQ(frozen(c->query_snapshot())->indexing_mode(), morvenic::indexing_mode::automatic);
    EXPECT_EQ(frozen(c->query_snapshot())->compaction_mode(), morvenic::compaction_mode::automatic);
}

} // namespace
