// Rows read by a list of positions: grouped by datafile, yet in the caller's
// order with repeats, each row as its single-row read gives it, whichever
// datafile (base or update) or memory holds it; positions checked as single
// rows are. Then the reads served on the calling thread once the readers
// they need are at hand in the reader cache, of listed rows and of ranges.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "morvenic/container_fixture.hpp"

namespace {

using morvenic_test::await;

using morvenic_test::pair_column;

nd::array pair_value(std::int64_t first)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{first, first + 1},
                                                                icm::shape{2});
}

// A main queue of the test's own while it lives, the previous one back after.
struct own_main_queue {
    async::queue previous = async::current_main_queue();
    own_main_queue() { async::set_current_main_queue(async::main_queue()); }
    own_main_queue(const own_main_queue&) = delete;
    own_main_queue& operator=(const own_main_queue&) = delete;
    ~own_main_queue() { async::set_current_main_queue(std::move(previous)); }
};

class listed_row_reads : public morvenic_test::container_test {
protected:
    // Rows 0..n-1 of "a" in `commits` committed datafiles of equal size.
    std::shared_ptr<morvenic::data_container> with_rows(std::int64_t n, int commits)
    {
        auto c = open();
        c->create_column("a", pair_column());
        for (int k = 0; k < commits; ++k) {
            append_values(*c, k * n / commits, n / commits);
            await(c->create_transaction());
        }
        return c;
    }
    static void append_values(morvenic::data_container& c, std::int64_t first, std::int64_t n)
    {
        morvenic_test::append_pair_rows(c, first, n);
    }
    static std::shared_ptr<morvenic::column_view> column_a(const morvenic::data_container& c)
    {
        return morvenic_test::column_named(c, "a");
    }
    // Opens the readers of the datafiles of rows [first, end) by a queued
    // listed read of them.
    static void open_readers(morvenic::column_view& a, std::int64_t first, std::int64_t end)
    {
        std::vector<std::int64_t> rows;
        for (std::int64_t r = first; r < end; ++r) {
            rows.push_back(r);
        }
        static_cast<void>(await(a.request_rows(rows, morvenic::impl::read_kind::value)));
    }
    // The listed read equals the single-row reads, row by row, in order.
    static void expect_as_single_rows(morvenic::column_view& a, const std::vector<std::int64_t>& rows,
                                      const nd::array& listed)
    {
        ASSERT_EQ(listed.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("slot " + std::to_string(i) + ", row " + std::to_string(rows[i]));
            const auto single = await(a.request_sample(rows[i], {}));
            const auto row = listed[i];
            EXPECT_EQ(row.dtype(), single.dtype());
            EXPECT_EQ(row.shape(), single.shape());
            EXPECT_EQ(nd::to_json(row).dump(), nd::to_json(single).dump());
        }
    }
};

TEST_F(listed_row_reads, listed_rows_read_as_single_rows_in_the_callers_order)
{
    auto c = with_rows(60, 3);
    auto a = column_a(*c);
    // A committed update moves row 25 to an update datafile; row 7's new
    // value and rows 60..61 are held in memory.
    await(c->update_row(25, "a", pair_value(-250)));
    await(c->create_transaction());
    await(c->update_row(7, "a", pair_value(-70)));
    append_values(*c, 60, 2);
    const std::vector<std::vector<std::int64_t>> cases{
        {59, 0, 59, 21, 20, 40},    // over all three datafiles, unsorted, repeated
        {24, 25, 26, 25, 27},       // a run with an updated row inside
        {7, 6, 8, 61, 60, -1, -62}, // memory, stored and negative positions
        {3, 4, 5, 6, 8, 9, 11, 13}, // one run of nearby rows
        {1, 58, 2, 57},             // rows far apart in one datafile each
    };
    for (const auto& rows : cases) {
        std::string listed;
        for (const auto row : rows) {
            listed += std::to_string(row) + " ";
        }
        SCOPED_TRACE(listed);
        const auto values = await(a->request_rows(rows, morvenic::impl::read_kind::value));
        expect_as_single_rows(*a, rows, values);
        const auto bytes = await(a->request_rows(rows, morvenic::impl::read_kind::bytes));
        ASSERT_EQ(bytes.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(nd::to_json(bytes[i]).dump(), nd::to_json(await(a->request_bytes(rows[i], {}))).dump()) << i;
        }
    }
    EXPECT_EQ(await(a->request_rows({}, morvenic::impl::read_kind::value)).size(), 0u);
}

TEST_F(listed_row_reads, a_position_out_of_range_throws_the_single_row_error)
{
    auto c = with_rows(10, 1);
    auto a = column_a(*c);
    for (const auto bad : {std::int64_t{10}, std::int64_t{-11}}) {
        const std::vector<std::int64_t> rows{1, bad, 2};
        std::string single;
        try {
            (void)a->request_sample(bad, {});
        } catch (const std::out_of_range& e) {
            single = e.what();
        }
        ASSERT_FALSE(single.empty());
        try {
            (void)a->request_rows(rows, morvenic::impl::read_kind::value);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(e.what(), single);
        }
        EXPECT_THROW((void)a->request_cached_rows(rows, false), std::out_of_range);
    }
}

TEST_F(listed_row_reads, rows_are_served_on_the_calling_thread_once_their_readers_are_at_hand)
{
    auto c = with_rows(40, 2);
    auto a = column_a(*c);
    const std::vector<std::int64_t> rows{30, 2, 30, 5};
    // No reader of either datafile is open yet: nothing is served.
    EXPECT_FALSE(a->request_cached_rows(rows, false).has_value());
    const std::vector<std::int64_t> first_file{2, 5};
    expect_as_single_rows(*a, first_file, await(a->request_rows(first_file, morvenic::impl::read_kind::value)));
    // One of the two readers is at hand: still nothing.
    EXPECT_FALSE(a->request_cached_rows(rows, false).has_value());
    expect_as_single_rows(*a, rows, await(a->request_rows(rows, morvenic::impl::read_kind::value)));
    // Both are, with their data loaded: the read is done when it returns.
    auto served = a->request_cached_rows(rows, false);
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->is_ready());
    expect_as_single_rows(*a, rows, await(std::move(*served)));
    const std::vector<std::int64_t> one{-10};
    auto single = a->request_cached_rows(one, true);
    ASSERT_TRUE(single.has_value());
    const auto value = await(std::move(*single));
    EXPECT_EQ(value.ndim(), 1u);
    EXPECT_EQ(value.value<std::int64_t>(0), 300);
    // Rows held in memory need no reader.
    append_values(*c, 40, 1);
    const std::vector<std::int64_t> fresh{40, 30};
    auto with_memory = a->request_cached_rows(fresh, false);
    ASSERT_TRUE(with_memory.has_value());
    expect_as_single_rows(*a, fresh, await(std::move(*with_memory)));
}

TEST_F(listed_row_reads, rows_at_hand_are_served_off_the_main_queue_without_a_trip_to_it)
{
    auto c = with_rows(40, 2);
    auto a = column_a(*c);
    // Rows of both datafiles, repeats and one row counted from the end.
    const std::vector<std::int64_t> rows{30, 2, 30, -1, 5, 21};
    const std::vector<std::int64_t> written{30, 2, 30, 39, 5, 21};
    expect_as_single_rows(*a, rows, await(a->request_rows(rows, morvenic::impl::read_kind::value)));
    // A main queue of the test's own, with the calling thread off it: a
    // read that took a trip to the main queue would not be done when it
    // returns.
    const own_main_queue queue;
    ASSERT_FALSE(async::is_main_thread());
    auto served = a->request_cached_rows(rows, false);
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(served->is_ready());
    const auto listed = await(std::move(*served));
    ASSERT_EQ(listed.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const auto row = listed[i];
        ASSERT_EQ(row.size(), 2u);
        EXPECT_EQ(row.value<std::int64_t>(0), 10 * written[i]);
        EXPECT_EQ(row.value<std::int64_t>(1), 10 * written[i] + 1);
    }
}

// A range of stored rows whose readers are at hand is served on the calling
// thread, off the main queue, as the queued range read gives it; a range
// that needs a reader not at hand, lies outside the rows, or holds a row
// whose newest value is not its stored one is left to the queued read.
TEST_F(listed_row_reads, a_range_is_served_on_the_calling_thread_once_its_readers_are_at_hand)
{
    auto c = with_rows(60, 3);
    auto a = column_a(*c);
    // No reader is open yet; then only the first datafile's (rows 0..19).
    EXPECT_FALSE(a->request_cached_range(5, 15, nullptr).has_value());
    open_readers(*a, 0, 20);
    EXPECT_FALSE(a->request_cached_range(15, 25, nullptr).has_value());
    open_readers(*a, 0, 60);
    const own_main_queue queue;
    ASSERT_FALSE(async::is_main_thread());
    struct range_case {
        std::int64_t start;
        std::int64_t end;
        bool served;
    };
    for (const auto& k : {range_case{5, 15, true}, range_case{0, 60, true}, range_case{15, 45, true},
                          range_case{59, 60, true}, range_case{19, 21, true}, range_case{10, 10, false},
                          range_case{-5, 10, false}, range_case{50, 61, false}, range_case{30, 20, false}}) {
        SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end));
        auto served = a->request_cached_range(k.start, k.end, nullptr);
        ASSERT_EQ(served.has_value(), k.served);
        if (!k.served) {
            continue;
        }
        ASSERT_TRUE(served->is_ready());
        const auto rows = served->get();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(k.end - k.start));
        for (std::int64_t r = k.start; r < k.end; ++r) {
            const auto row = rows[static_cast<std::size_t>(r - k.start)];
            ASSERT_EQ(row.size(), 2u);
            EXPECT_EQ(row.value<std::int64_t>(0), 10 * r) << r;
            EXPECT_EQ(row.value<std::int64_t>(1), 10 * r + 1) << r;
        }
    }
}

TEST_F(listed_row_reads, a_range_with_updated_or_pending_rows_is_left_to_the_queued_read)
{
    auto c = with_rows(40, 2);
    auto a = column_a(*c);
    open_readers(*a, 0, 40);
    // Each state in turn: rows appended, then committed and row 25 updated,
    // then that update committed.
    const auto check = [&](const char* state, std::int64_t start, std::int64_t end, bool updated) {
        SCOPED_TRACE(state);
        EXPECT_FALSE(a->request_cached_range(start, end, nullptr).has_value());
        // The queued read gives the newest values.
        const auto rows = await(a->request_range(start, end, {}, nullptr));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(end - start));
        for (std::int64_t r = start; r < end; ++r) {
            EXPECT_EQ(rows[static_cast<std::size_t>(r - start)].value<std::int64_t>(0),
                      r == 25 && updated ? -250 : 10 * r)
                << r;
        }
    };
    append_values(*c, 40, 2);
    check("rows appended", 35, 42, false);
    await(c->create_transaction());
    await(c->update_row(25, "a", pair_value(-250)));
    check("update pending", 20, 30, true);
    await(c->create_transaction());
    open_readers(*a, 0, 42);
    check("update committed", 20, 30, true);
}

} // namespace
