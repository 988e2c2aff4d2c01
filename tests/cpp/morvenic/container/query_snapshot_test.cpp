// Query snapshots of a container: a snapshot reads the rows of the moment it
// was taken through every later delete, update, append and commit, and
// snapshots taken by reader threads while a writer changes the container
// each read the rows of one state.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
