// Stored rows read at once on the calling thread: the same values as the
// queued reads, in the caller's order with repeats, never a stale value of
// a row updated since, and nothing (so the queued read answers) where a row
// is not a stored row of a local fixed-stride datafile. Then the reads
// under load: readers of random rows while a writer appends, updates and
// commits and the shared descriptor cache keeps evicting.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/column/direct_row_reads.hpp"
#include "morvenic/column/stored_row_table.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/open_file_cache.hpp"

namespace {

using morvenic_test::await;

using morvenic_test::column_named;
using morvenic_test::pair_column;

nd::array pair_value(std::int64_t row)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{10 * row, 10 * row + 1},
                                                                icm::shape{2});
}

// The first value of row i of stacked rows.
std::int64_t value_at(const nd::array& values, std::size_t i)
{
    return values[i].value<std::int64_t>(0);
}

// Hands out plain buffers and makes int64 arrays over what was read.
class plain_blocks final : public nd::array_allocator {
public:
    nd::destination_block allocate(std::uint64_t length, nd::dtype, const icm::shape&) override
    {
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(length);
        return {buffer->data(), length, buffer};
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype, const icm::shape& shape) override
    {
        icm::vector<std::int64_t> values(block.length / sizeof(std::int64_t));
        std::memcpy(values.data(), block.data, block.length);
        return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape(shape));
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
};

class direct_row_reads : public morvenic_test::container_test {
protected:
    // Rows 0..n-1 of "a" hold pair_value(row).
    std::shared_ptr<morvenic::data_container> with_rows(std::int64_t n, bool commit)
    {
        auto c = open();
        c->create_column("a", pair_column());
        append_values(*c, 0, n);
        if (commit) {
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
    // Rows first..first+n-1 of "v" hold 7 * row - 3, and with `pairs` those
    // of "a" hold pair_value(row).
    static void append_numbered_rows(morvenic::data_container& c, std::int64_t first, std::int64_t n, bool pairs)
    {
        icm::vector<std::int64_t> values;
        icm::vector<std::int64_t> pair_values;
        for (std::int64_t r = first; r < first + n; ++r) {
            values.push_back(7 * r - 3);
            pair_values.push_back(10 * r);
            pair_values.push_back(10 * r + 1);
        }
        morvenic::data_container::row_values rows{
            {"v", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n})}};
        if (pairs) {
            rows.emplace(
                "a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(pair_values), icm::shape{n, 2}));
        }
        await(c.append_rows(std::move(rows)));
    }
};

TEST_F(direct_row_reads, committed_rows_read_as_the_queued_reads_in_the_callers_order)
{
    auto c = with_rows(50, true);
    auto a = column_a(*c);
    const std::vector<std::uint64_t> rows{7, 3, 49, 7, 0, 3};
    const auto now = a->read_rows_now(rows, false);
    ASSERT_TRUE(now.has_value());
    ASSERT_EQ(now->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto queued = await(a->request_sample(static_cast<std::int64_t>(rows[i]), {}));
        EXPECT_EQ(value_at(*now, i), queued.value<std::int64_t>(0)) << i;
        EXPECT_EQ(value_at(*now, i), 10 * static_cast<std::int64_t>(rows[i])) << i;
    }
    const std::uint64_t one = 12;
    const auto single = a->read_rows_now({&one, 1}, true);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->ndim(), 1u);
    EXPECT_EQ(single->dtype(), nd::dtype::int64);
    EXPECT_EQ(single->value<std::int64_t>(0), 120);
    EXPECT_EQ(single->value<std::int64_t>(1), 121);
}

TEST_F(direct_row_reads, rows_that_are_not_stored_locally_give_nothing)
{
    auto c = with_rows(20, true);
    auto a = column_a(*c);
    const std::uint64_t past_the_end = 20;
    EXPECT_FALSE(a->read_rows_now({&past_the_end, 1}, true).has_value());
    // Appended and held in memory: only the queued read knows the value.
    append_values(*c, 20, 1);
    const std::vector<std::uint64_t> with_new{1, 20};
    EXPECT_FALSE(a->read_rows_now(with_new, false).has_value());
    // A pending new value is never read from the datafile under it.
    await(c->update_row(4, "a", pair_value(-4)));
    const std::uint64_t updated = 4;
    EXPECT_FALSE(a->read_rows_now({&updated, 1}, true).has_value());
    EXPECT_EQ(await(a->request_sample(4, {})).value<std::int64_t>(0), -40);
    // Committed, the row is read from its update datafile.
    await(c->create_transaction());
    const auto after = a->read_rows_now(std::vector<std::uint64_t>{4, 5, 4}, false);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(value_at(*after, 0), -40);
    EXPECT_EQ(value_at(*after, 1), 50);
    EXPECT_EQ(value_at(*after, 2), -40);
}

// Ranges of rows over several commits' datafiles, each stretch copied once:
// the values written, and nothing where a row is past the end, held in memory
// or has a pending new value.
TEST_F(direct_row_reads, ranges_of_rows_read_across_datafiles_or_give_nothing)
{
    auto c = with_rows(50, true);
    append_values(*c, 50, 50);
    await(c->create_transaction());
    append_values(*c, 100, 50);
    await(c->create_transaction());
    auto a = column_a(*c);
    struct range_case {
        std::uint64_t start;
        std::uint64_t end;
    };
    for (const auto [start, end] :
         {range_case{0, 50}, range_case{45, 60}, range_case{0, 150}, range_case{99, 101}, range_case{149, 150}}) {
        const auto now = a->read_range_now(start, end);
        ASSERT_TRUE(now.has_value()) << start << ".." << end;
        ASSERT_EQ(now->size(), end - start);
        for (std::uint64_t i = 0; i < end - start; ++i) {
            EXPECT_EQ(now->operator[](i).value<std::int64_t>(1), 10 * static_cast<std::int64_t>(start + i) + 1)
                << start << ".." << end << " at " << i;
        }
    }
    EXPECT_FALSE(a->read_range_now(140, 151).has_value());
    EXPECT_FALSE(a->read_range_now(150, 151).has_value());
    EXPECT_FALSE(a->read_range_now(7, 7).has_value());
    append_values(*c, 150, 5);
    EXPECT_FALSE(a->read_range_now(148, 152).has_value());
    await(c->update_row(10, "a", pair_value(-10)));
    EXPECT_FALSE(a->read_range_now(5, 15).has_value());
    await(c->create_transaction());
    // Rows rewritten by an update may leave the range to the queued read;
    // whatever is read at once is the committed state, never the old value.
    if (const auto after = a->read_range_now(9, 155)) {
        EXPECT_EQ(value_at(*after, 0), 90);
        EXPECT_EQ(value_at(*after, 1), -100);
        EXPECT_EQ(value_at(*after, 145), 1540);
    }
    const auto unchanged = a->read_range_now(0, 5);
    if (unchanged) {
        EXPECT_EQ(value_at(*unchanged, 4), 40);
    }
}

// Ranges copied into the caller's memory: the values written, across
// datafiles, and false (so that the caller reads another way) for rows past
// the end or held in memory, a dtype other than the stored one, rows of
// more than one value, or memory too small for the rows.
TEST_F(direct_row_reads, ranges_copied_into_memory_hold_the_values_written_or_give_false)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    c->create_column("a", pair_column());
    const auto append = [&](std::int64_t first, std::int64_t n) { append_numbered_rows(*c, first, n, true); };
    append(0, 50);
    await(c->create_transaction());
    append(50, 70);
    await(c->create_transaction());
    auto v = column_named(*c, "v");
    struct range_case {
        std::uint64_t start;
        std::uint64_t end;
    };
    for (const auto [start, end] :
         {range_case{0, 1}, range_case{0, 50}, range_case{45, 60}, range_case{0, 120}, range_case{119, 120}}) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        std::vector<std::int64_t> out(end - start + 1, -1);
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), (end - start) * 8);
        ASSERT_TRUE(v->read_range_into(start, end, nd::dtype::int64, bytes));
        for (std::uint64_t i = 0; i < end - start; ++i) {
            EXPECT_EQ(out[i], 7 * static_cast<std::int64_t>(start + i) - 3) << i;
        }
        // The byte after the rows is never written.
        EXPECT_EQ(out.back(), -1);
    }
    std::vector<std::int64_t> out(200);
    const std::span<std::uint8_t> all(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
    EXPECT_FALSE(v->read_range_into(110, 121, nd::dtype::int64, all));
    EXPECT_FALSE(v->read_range_into(5, 5, nd::dtype::int64, all));
    EXPECT_FALSE(v->read_range_into(0, 10, nd::dtype::uint64, all));
    EXPECT_FALSE(v->read_range_into(0, 10, nd::dtype::int64, all.first(79)));
    EXPECT_FALSE(column_named(*c, "a")->read_range_into(0, 10, nd::dtype::int64, all));
    append(120, 5);
    EXPECT_FALSE(v->read_range_into(118, 122, nd::dtype::int64, all));
    await(c->create_transaction());
    ASSERT_TRUE(v->read_range_into(100, 125, nd::dtype::int64, all));
    EXPECT_EQ(out[0], 7 * 100 - 3);
    EXPECT_EQ(out[24], 7 * 124 - 3);
}

// Three reader threads against a writer that appends 32 rows and commits,
// twelve times. A read gives nullopt when it is not served at once, else
// whether every row it read holds the value written; the race needs no
// failed read and at least one served.
template <class Read, class Append>
void race_reads_with_appends_and_commits(morvenic::data_container& c, Read read_once, Append append)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> served{0};
    const auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            try {
                const std::optional<bool> held = read_once(random);
                if (!held) {
                    continue;
                }
                served.fetch_add(1);
                if (!*held) {
                    failures.fetch_add(1);
                }
            } catch (const std::exception& e) {
                if (failures.fetch_add(1) < 3) {
                    ADD_FAILURE() << "a reader failed: " << e.what();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; ++i) {
        threads.emplace_back(reader, i);
    }
    std::int64_t rows = 64;
    try {
        for (int round = 0; round < 12; ++round) {
            append(rows, 32);
            rows += 32;
            await(c.create_transaction());
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the writer failed: " << e.what();
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(served.load(), 0);
}

// A random range [start, end) of a column of n > 0 rows.
std::pair<std::uint64_t, std::uint64_t> random_range(std::mt19937& random, std::uint64_t n)
{
    const auto start = random() % n;
    return {start, start + 1 + random() % (n - start)};
}

// Range readers on several threads while a writer appends and commits:
// every range read at once holds the rows as written.
TEST_F(direct_row_reads, range_readers_race_appends_and_commits)
{
    auto c = with_rows(64, true);
    auto a = column_a(*c);
    race_reads_with_appends_and_commits(
        *c,
        [&](std::mt19937& random) -> std::optional<bool> {
            const auto [start, end] = random_range(random, static_cast<std::uint64_t>(a->size()));
            auto now = a->read_range_now(start, end);
            if (!now) {
                return std::nullopt;
            }
            for (std::uint64_t i = 0; i < end - start; ++i) {
                if (value_at(*now, i) != 10 * static_cast<std::int64_t>(start + i)) {
                    return false;
                }
            }
            return true;
        },
        [&](std::int64_t first, std::int64_t n) { append_values(*c, first, n); });
}

// Ranges served through the readers at hand on several threads while a
// writer appends, commits and has the new datafiles' readers opened: every
// range served holds the rows as written.
TEST_F(direct_row_reads, ranges_at_hand_race_appends_and_commits)
{
    auto c = with_rows(64, true);
    auto a = column_a(*c);
    const auto open_readers = [&](std::int64_t end) {
        std::vector<std::int64_t> rows;
        for (std::int64_t r = 0; r < end; ++r) {
            rows.push_back(r);
        }
        static_cast<void>(await(a->request_rows(rows, morvenic::impl::read_kind::value)));
    };
    open_readers(64);
    race_reads_with_appends_and_commits(
        *c,
        [&](std::mt19937& random) -> std::optional<bool> {
            const auto [start, end] = random_range(random, static_cast<std::uint64_t>(a->size()));
            auto served =
                a->request_cached_range(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), nullptr);
            // A read at hand is done when it returns; one that is not was
            // not served.
            if (!served || !served->is_ready()) {
                return std::nullopt;
            }
            const auto rows = served->get();
            if (rows.size() != end - start) {
                return false;
            }
            for (std::uint64_t i = 0; i < end - start; ++i) {
                if (rows[i].value<std::int64_t>(0) != 10 * static_cast<std::int64_t>(start + i)) {
                    return false;
                }
            }
            return true;
        },
        [&](std::int64_t first, std::int64_t n) {
            // Every row before `first` is committed: their readers are
            // opened for the readers' threads to find.
            open_readers(first);
            append_values(*c, first, n);
        });
}

// Readers copying ranges into their own memory while a writer appends and
// commits: every range copied holds the rows as written.
TEST_F(direct_row_reads, range_copies_into_memory_race_appends_and_commits)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    const auto append = [&](std::int64_t first, std::int64_t n) { append_numbered_rows(*c, first, n, false); };
    append(0, 64);
    await(c->create_transaction());
    auto v = column_named(*c, "v");
    race_reads_with_appends_and_commits(
        *c,
        [&](std::mt19937& random) -> std::optional<bool> {
            const auto [start, end] = random_range(random, static_cast<std::uint64_t>(v->size()));
            std::vector<std::int64_t> out(end - start, -1);
            const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
            if (!v->read_range_into(start, end, nd::dtype::int64, bytes)) {
                return std::nullopt;
            }
            for (std::uint64_t i = 0; i < end - start; ++i) {
                if (out[i] != 7 * static_cast<std::int64_t>(start + i) - 3) {
                    return false;
                }
            }
            return true;
        },
        append);
}

// A table taken once serves every later copy from the state it was taken
// at: rows committed after it show through a table taken after them only,
// and rows not committed yet leave no table to take.
TEST_F(direct_row_reads, a_table_taken_once_copies_the_rows_of_its_state)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    c->create_column("a", pair_column());
    const auto append = [&](std::int64_t first, std::int64_t n) { append_numbered_rows(*c, first, n, true); };
    append(0, 40);
    await(c->create_transaction());
    append(40, 30);
    await(c->create_transaction());
    auto v = column_named(*c, "v");
    const auto first = v->stored_rows_now();
    ASSERT_NE(first, nullptr);
    append(70, 20);
    await(c->create_transaction());
    const auto second = v->stored_rows_now();
    ASSERT_NE(second, nullptr);
    struct copy_case {
        const morvenic::impl::stored_row_table* table;
        std::uint64_t start;
        std::uint64_t end;
        nd::dtype dtype;
        std::size_t room;
        bool served;
    };
    for (const auto& k : {copy_case{first.get(), 0, 70, nd::dtype::int64, 70, true},
                          copy_case{first.get(), 35, 45, nd::dtype::int64, 10, true},
                          copy_case{first.get(), 69, 70, nd::dtype::int64, 1, true},
                          // Rows committed after the table was taken.
                          copy_case{first.get(), 60, 75, nd::dtype::int64, 15, false},
                          copy_case{first.get(), 70, 71, nd::dtype::int64, 1, false},
                          copy_case{second.get(), 60, 90, nd::dtype::int64, 30, true},
                          copy_case{second.get(), 0, 90, nd::dtype::int64, 90, true},
                          copy_case{second.get(), 10, 10, nd::dtype::int64, 1, false},
                          copy_case{second.get(), 0, 10, nd::dtype::float64, 10, false},
                          copy_case{second.get(), 0, 10, nd::dtype::int64, 9, false}}) {
        SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end) + (k.table == first.get() ? " first" : ""));
        std::vector<std::int64_t> out(k.room + 1, -1);
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), k.room * 8);
        ASSERT_EQ(morvenic::column_view::read_range_into(*k.table, k.start, k.end, k.dtype, bytes), k.served);
        if (!k.served) {
            continue;
        }
        for (std::uint64_t i = 0; i < k.end - k.start; ++i) {
            EXPECT_EQ(out[i], 7 * static_cast<std::int64_t>(k.start + i) - 3) << i;
        }
        // The byte after the rows is never written.
        EXPECT_EQ(out.back(), -1);
    }
    // Pairs are not one value a row: no table copies a range of them as int64.
    if (const auto pairs = column_named(*c, "a")->stored_rows_now()) {
        std::vector<std::int64_t> out(20);
        EXPECT_FALSE(morvenic::column_view::read_range_into(
            *pairs, 0, 10, nd::dtype::int64, std::span(reinterpret_cast<std::uint8_t*>(out.data()), 160)));
    }
    // Rows appended and not committed yet: no table serves the column.
    append(90, 5);
    EXPECT_EQ(v->stored_rows_now(), nullptr);
}

// Rows of a fixed shape copied into the caller's memory as they lie (as
// the clustered index's build copies its embeddings): the values written,
// across datafiles, and false for a shape or dtype other than the stored
// one, rows past the table's, or memory too small for them.
TEST_F(direct_row_reads, shaped_rows_copied_into_memory_hold_the_values_written_or_give_false)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    c->create_column("a", pair_column());
    append_numbered_rows(*c, 0, 40, true);
    await(c->create_transaction());
    append_numbered_rows(*c, 40, 30, true);
    await(c->create_transaction());
    const auto table = column_named(*c, "a")->stored_rows_now();
    ASSERT_NE(table, nullptr);
    const std::vector<std::int64_t> pair{2};
    const std::vector<std::int64_t> triple{3};
    const std::vector<std::int64_t> pair_of_one{2, 1};
    const std::vector<std::int64_t> scalar;
    struct shaped_case {
        std::uint64_t start;
        std::uint64_t end;
        nd::dtype dtype;
        const std::vector<std::int64_t>* extents;
        std::size_t room;
        bool served;
    };
    for (const auto& k :
         {shaped_case{0, 70, nd::dtype::int64, &pair, 70, true}, shaped_case{39, 41, nd::dtype::int64, &pair, 2, true},
          shaped_case{69, 70, nd::dtype::int64, &pair, 1, true}, shaped_case{10, 30, nd::dtype::int64, &pair, 25, true},
          shaped_case{0, 10, nd::dtype::int64, &pair, 9, false},
          shaped_case{60, 71, nd::dtype::int64, &pair, 11, false}, shaped_case{5, 5, nd::dtype::int64, &pair, 1, false},
          shaped_case{0, 10, nd::dtype::uint64, &pair, 10, false},
          shaped_case{0, 10, nd::dtype::int64, &triple, 10, false},
          shaped_case{0, 10, nd::dtype::int64, &pair_of_one, 10, false},
          shaped_case{0, 10, nd::dtype::int64, &scalar, 20, false}}) {
        SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end) + " extents " +
                     std::to_string(k.extents->size()));
        std::vector<std::int64_t> out(2 * k.room + 1, -1);
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), k.room * 16);
        ASSERT_EQ(morvenic::column_view::read_range_into(*table, k.start, k.end, k.dtype, *k.extents, bytes), k.served);
        if (!k.served) {
            continue;
        }
        for (std::uint64_t i = 0; i < k.end - k.start; ++i) {
            const auto r = static_cast<std::int64_t>(k.start + i);
            EXPECT_EQ(out[2 * i], 10 * r) << i;
            EXPECT_EQ(out[2 * i + 1], 10 * r + 1) << i;
        }
        EXPECT_EQ(out[2 * (k.end - k.start)], -1);
    }
    // The scalar column's rows are copied with no extents, as by the
    // dtype-only form.
    const auto values = column_named(*c, "v")->stored_rows_now();
    ASSERT_NE(values, nullptr);
    std::vector<std::int64_t> out(70, -1);
    ASSERT_TRUE(morvenic::column_view::read_range_into(*values, 0, 70, nd::dtype::int64, scalar,
                                                       std::span(reinterpret_cast<std::uint8_t*>(out.data()), 560)));
    EXPECT_EQ(out[69], 7 * 69 - 3);
    EXPECT_FALSE(morvenic::column_view::read_range_into(*values, 0, 70, nd::dtype::int64, pair,
                                                        std::span(reinterpret_cast<std::uint8_t*>(out.data()), 560)));
}

// A datafile shortened under the mapping of a table taken before: the copy
// that meets the cut raises, whichever of the table's range copies meets it,
// and the table serves nothing from that file after it (the usual reads then
// report the file).
TEST_F(direct_row_reads, a_table_taken_before_its_file_is_shortened_raises_then_gives_false)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    constexpr std::int64_t rows = 4096;
    std::vector<std::int64_t> out(rows);
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
    const auto copy_into = [&](const morvenic::impl::stored_row_table& table, std::uint64_t first,
                               std::uint64_t count) {
        return morvenic::column_view::read_range_into(table, first, first + count, nd::dtype::int64, bytes);
    };
    const auto copy_alone = [](const morvenic::impl::stored_row_table& table, std::uint64_t first,
                               std::uint64_t count) { return table.read_range(first, count).has_value(); };
    const auto copy_allocated = [](const morvenic::impl::stored_row_table& table, std::uint64_t first,
                                   std::uint64_t count) {
        plain_blocks allocator;
        return table.read_range(first, count, allocator).has_value();
    };
    const std::vector<std::function<bool(const morvenic::impl::stored_row_table&, std::uint64_t, std::uint64_t)>>
        copies{copy_into, copy_alone, copy_allocated};
    std::set<std::filesystem::path> seen;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        SCOPED_TRACE(k);
        // Each case commits its own datafile of rows [k * rows, (k + 1) * rows).
        append_numbered_rows(*c, static_cast<std::int64_t>(k) * rows, rows, false);
        await(c->create_transaction());
        auto v = column_named(*c, "v");
        const auto table = v->stored_rows_now();
        ASSERT_NE(table, nullptr);
        const auto first = k * rows;
        ASSERT_TRUE(copy_into(*table, first, rows));
        EXPECT_EQ(out[rows - 1], 7 * static_cast<std::int64_t>(first + rows - 1) - 3);
        // The case's new datafile, the one that holds 8 bytes a row.
        std::vector<std::filesystem::path> datafiles;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
            const auto size = entry.is_regular_file() ? entry.file_size() : 0;
            if (size >= rows * 8 && size < rows * 8 + 4096 &&
                entry.path().string().find("_morvenic_log") == std::string::npos && seen.insert(entry.path()).second) {
                datafiles.push_back(entry.path());
            }
        }
        ASSERT_EQ(datafiles.size(), 1U);
        std::filesystem::resize_file(datafiles.front(), 4096);
        EXPECT_THROW(static_cast<void>(copies[k](*table, first + rows - 100, 100)), storage::reader_error);
        for (const auto& copy : copies) {
            EXPECT_FALSE(copy(*table, first, 10));
        }
    }
}

// The scan asks ahead for the bytes of the rows it copies next. A file
// shortened under the table's mapping leaves pages that fault when read:
// asking for them (and for positions past the table's rows) must not, and
// the copy that meets the cut then raises as it does without the ask.
TEST_F(direct_row_reads, asking_ahead_for_rows_of_a_shortened_file_never_faults_and_the_copy_still_raises)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    constexpr std::uint64_t rows = 4096;
    append_numbered_rows(*c, 0, static_cast<std::int64_t>(rows), false);
    await(c->create_transaction());
    const auto table = column_named(*c, "v")->stored_rows_now();
    ASSERT_NE(table, nullptr);
    std::vector<std::int64_t> out(rows, -1);
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
    std::vector<std::filesystem::path> datafiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
        const auto size = entry.is_regular_file() ? entry.file_size() : 0;
        if (size >= rows * 8 && size < rows * 8 + 4096 &&
            entry.path().string().find("_morvenic_log") == std::string::npos) {
            datafiles.push_back(entry.path());
        }
    }
    ASSERT_EQ(datafiles.size(), 1U);
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> asks{
        {0, rows},        {rows - 100, rows}, {rows - 1, rows}, {0, most},
        {rows, 2 * rows}, {most - 1, most},   {10, 10},         {20, 10}};
    const auto ask_all = [&] {
        for (const auto& [start, end] : asks) {
            SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
            morvenic::column_view::prefetch_range(*table, start, end);
        }
    };
    // Asked for while whole, the rows copy as written.
    ask_all();
    ASSERT_TRUE(morvenic::column_view::read_range_into(*table, 0, rows, nd::dtype::int64, bytes));
    for (std::uint64_t i = 0; i < rows; i += 511) {
        EXPECT_EQ(out[i], 7 * static_cast<std::int64_t>(i) - 3) << i;
    }
    std::filesystem::resize_file(datafiles.front(), 4096);
    ask_all();
    EXPECT_THROW(
        static_cast<void>(morvenic::column_view::read_range_into(*table, rows - 100, rows, nd::dtype::int64, bytes)),
        storage::reader_error);
    // The file is read another way from now on; asking again is still safe.
    ask_all();
    EXPECT_FALSE(morvenic::column_view::read_range_into(*table, 0, 10, nd::dtype::int64, bytes));
}

// Readers that take a table and copy ranges from it while a writer appends
// and commits: every range a table serves holds the rows as written.
TEST_F(direct_row_reads, copies_from_tables_taken_meanwhile_race_appends_and_commits)
{
    auto c = open();
    c->create_column("v", morvenic_test::int_column());
    const auto append = [&](std::int64_t first, std::int64_t n) { append_numbered_rows(*c, first, n, false); };
    append(0, 64);
    await(c->create_transaction());
    auto v = column_named(*c, "v");
    race_reads_with_appends_and_commits(
        *c,
        [&](std::mt19937& random) -> std::optional<bool> {
            const auto table = v->stored_rows_now();
            if (!table) {
                return std::nullopt;
            }
            // Ranges of up to the rows there are now, some past the table's.
            const auto [start, end] = random_range(random, static_cast<std::uint64_t>(v->size()));
            std::vector<std::int64_t> out(end - start, -1);
            const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
            if (!morvenic::column_view::read_range_into(*table, start, end, nd::dtype::int64, bytes)) {
                return std::nullopt;
            }
            for (std::uint64_t i = 0; i < end - start; ++i) {
                if (out[i] != 7 * static_cast<std::int64_t>(start + i) - 3) {
                    return false;
                }
            }
            return true;
        },
        append);
}

// Row r always holds pair_value(r): updates write the same value again, so a
// reader that saw the row counted knows its value whichever datafile
// serves it.
TEST_F(direct_row_reads, readers_race_appends_updates_commits_and_evictions)
{
    auto c = with_rows(64, true);
    auto a = column_a(*c);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> direct{0};
    const auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            try {
                const auto n = static_cast<std::uint64_t>(a->size());
                std::vector<std::uint64_t> rows(1 + random() % 8);
                for (auto& row : rows) {
                    row = random() % n;
                }
                auto now = a->read_rows_now(rows, false);
                if (!now) {
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        const auto value = await(a->request_sample(static_cast<std::int64_t>(rows[i]), {}));
                        if (value.value<std::int64_t>(1) != 10 * static_cast<std::int64_t>(rows[i]) + 1) {
                            failures.fetch_add(1);
                        }
                    }
                    continue;
                }
                direct.fetch_add(1);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (value_at(*now, i) != 10 * static_cast<std::int64_t>(rows[i])) {
                        failures.fetch_add(1);
                    }
                }
            } catch (const std::exception& e) {
                if (failures.fetch_add(1) < 3) {
                    ADD_FAILURE() << "a reader failed: " << e.what();
                }
            }
        }
    };
    // Opens many other files through the shared cache, so the datafiles'
    // descriptors are evicted while readers hold them.
    const auto evictor = [&] {
        const auto dir = root_ / "other";
        std::filesystem::create_directories(dir);
        for (int i = 0; !stop.load(); ++i) {
            const auto path = (dir / std::to_string(i % 600)).string();
            std::ofstream(path) << "x";
            (void)storage::shared_open_files().open(path);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; ++i) {
        threads.emplace_back(reader, i);
    }
    threads.emplace_back(evictor);
    std::int64_t rows = 64;
    try {
        for (int round = 0; round < 12; ++round) {
            append_values(*c, rows, 16);
            rows += 16;
            const auto updated = (round * 13) % rows;
            await(c->update_row(updated, "a", pair_value(updated)));
            await(c->create_transaction());
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the writer failed: " << e.what();
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(direct.load(), 0);
}

// A datafile of the first chunk layout stored as a byte range inside a
// larger file, as packed datafiles are: its rows come from that range only,
// never from the bytes around it.
TEST_F(direct_row_reads, rows_of_a_plain_chunk_inside_a_larger_file_come_from_its_range)
{
    constexpr std::int64_t rows = 300;
    icm::vector<std::int32_t> written(rows);
    for (std::int64_t r = 0; r < rows; ++r) {
        written[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(r * 7 - 1000);
    }
    const auto values =
        nd::impl::make_vector_array_with_shape<std::int32_t>(icm::vector<std::int32_t>(written), icm::shape{rows});
    const auto encoded = morvenic_core::impl::encode_chunk_datafile(values, 0, 0);
    struct placement {
        const char* name;
        std::size_t before;
        std::size_t after;
    };
    for (const auto& place :
         {placement{"whole file", 0, 0}, placement{"inside", 4099, 777}, placement{"at the end", 13, 0}}) {
        SCOPED_TRACE(place.name);
        const std::string name =
            std::string("packed_") + std::to_string(place.before) + "_" + std::to_string(place.after);
        {
            std::ofstream out(root_ / name, std::ios::binary);
            const std::string around_before(place.before, '\xA5');
            const std::string around_after(place.after, '\x5A');
            out << around_before;
            out.write(reinterpret_cast<const char*>(encoded.first.data()),
                      static_cast<std::streamsize>(encoded.first.size()));
            out << around_after;
        }
        const bool whole = place.before == 0 && place.after == 0;
        const morvenic_core::datafile file(
            storage::resource_meta{name, encoded.first.size() + place.before + place.after, {}, {}}, nd::header_info(),
            morvenic_core::chunk_datafile_format{nd::type(nd::dtype::int32, icm::shape{}), 0, 0, false},
            static_cast<std::int32_t>(rows), whole ? 0 : place.before, whole ? 0 : encoded.first.size());
        ASSERT_TRUE(morvenic::impl::stores_rows_directly(file));
        const std::string root = root_.string() + "/";
        const std::vector<morvenic_core::datafile> files{file};
        const std::vector<morvenic::impl::row_run> runs{{0, 299, 1, 0}, {0, 0, 2, 1}, {0, 150, 3, 3}, {0, 0, 1, 6}};
        const auto now = morvenic::impl::read_direct_rows(root, files, runs, false);
        ASSERT_TRUE(now.has_value());
        ASSERT_EQ(now->dtype(), nd::dtype::int32);
        ASSERT_EQ(now->shape(), (icm::shape{7}));
        const std::vector<std::int64_t> expected_rows{299, 0, 1, 150, 151, 152, 0};
        for (std::size_t i = 0; i < expected_rows.size(); ++i) {
            EXPECT_EQ((*now)[i].value<std::int32_t>(0), written[static_cast<std::size_t>(expected_rows[i])]) << i;
        }
        const auto single =
            morvenic::impl::read_direct_rows(root, files, std::vector<morvenic::impl::row_run>{{0, 42, 1, 0}}, true);
        ASSERT_TRUE(single.has_value());
        EXPECT_EQ(single->ndim(), 0u);
        EXPECT_EQ(single->value<std::int32_t>(0), written[42]);
        // A row count the chunk does not hold: not plain, left to the
        // general read.
        const morvenic_core::datafile miscounted(
            storage::resource_meta{name, encoded.first.size() + place.before + place.after, {}, {}}, nd::header_info(),
            morvenic_core::chunk_datafile_format{nd::type(nd::dtype::int32, icm::shape{}), 0, 0, false},
            static_cast<std::int32_t>(rows + 1), whole ? 0 : place.before, whole ? 0 : encoded.first.size());
        EXPECT_FALSE(morvenic::impl::read_direct_rows(root, std::vector<morvenic_core::datafile>{miscounted},
                                                      std::vector<morvenic::impl::row_run>{{0, 3, 1, 0}}, true)
                         .has_value());
    }
}

// The table of where rows lie, made from stretches of positions over
// datafiles: each position is found in its stretch and copied from its
// datafile's range of its file; a position past the rows, in a gap no
// stretch covers, or of a datafile whose rows do not lie plainly is left to
// the general read.
TEST_F(direct_row_reads, a_table_of_stretches_reads_each_position_from_its_datafile_or_leaves_it)
{
    constexpr std::int64_t rows = 100;
    const auto encoded_rows = [](std::int32_t base) {
        icm::vector<std::int32_t> written(rows);
        for (std::int64_t r = 0; r < rows; ++r) {
            written[static_cast<std::size_t>(r)] = base + static_cast<std::int32_t>(r);
        }
        return morvenic_core::impl::encode_chunk_datafile(
            nd::impl::make_vector_array_with_shape<std::int32_t>(std::move(written), icm::shape{rows}), 0, 0);
    };
    // Two datafiles packed in one file, after some bytes of their own, and a
    // third alone in its file.
    const auto a = encoded_rows(1000);
    const auto b = encoded_rows(2000);
    const auto c = encoded_rows(3000);
    const std::size_t lead = 517;
    {
        std::ofstream out(root_ / "packed", std::ios::binary);
        out << std::string(lead, '\xA5');
        out.write(reinterpret_cast<const char*>(a.first.data()), static_cast<std::streamsize>(a.first.size()));
        out.write(reinterpret_cast<const char*>(b.first.data()), static_cast<std::streamsize>(b.first.size()));
        std::ofstream alone(root_ / "alone", std::ios::binary);
        alone.write(reinterpret_cast<const char*>(c.first.data()), static_cast<std::streamsize>(c.first.size()));
    }
    const auto format = morvenic_core::chunk_datafile_format{nd::type(nd::dtype::int32, icm::shape{}), 0, 0, false};
    const auto packed_size = lead + a.first.size() + b.first.size();
    const auto datafile = [&](const char* name, std::size_t size, std::int32_t count, std::uint64_t offset,
                              std::uint64_t length) {
        return morvenic_core::datafile(storage::resource_meta{name, size, {}, {}}, nd::header_info(), format, count,
                                       offset, length);
    };
    const auto file_a = datafile("packed", packed_size, rows, lead, a.first.size());
    const auto file_b = datafile("packed", packed_size, rows, lead + a.first.size(), b.first.size());
    const auto file_c = datafile("alone", c.first.size(), rows, 0, 0);
    // Counts one row more than its chunk holds: its rows are not plain.
    const auto miscounted = datafile("alone", c.first.size(), rows + 1, 0, 0);

    morvenic::impl::stored_row_table_plan plan;
    plan.root = root_.string() + "/";
    plan.rows = 400;
    plan.files = {file_a, file_b, file_c, miscounted};
    // Positions [0, 50) are rows 50.. of a; [50, 60) no datafile holds;
    // [60, 160) are b; [160, 260) are c; [260, 300) the miscounted file.
    plan.stretches = {{0, 50, 0, 50}, {60, 100, 1, 0}, {160, 100, 2, 0}, {260, 40, 3, 0}};
    const auto table = morvenic::impl::stored_row_table::make(plan);

    struct read_case {
        const char* name;
        std::vector<std::uint64_t> positions;
        // The values, or none when the general read serves the positions.
        std::optional<std::vector<std::int32_t>> values;
    };
    const std::vector<read_case> cases{
        {"each datafile, unsorted with repeats",
         {161, 0, 159, 49, 60, 161, 259},
         std::vector<std::int32_t>{3001, 1050, 2099, 1099, 2000, 3001, 3099}},
        {"a stretch over a datafile's edge",
         {157, 158, 159, 160, 161},
         std::vector<std::int32_t>{2097, 2098, 2099, 3000, 3001}},
        {"one row", {100}, std::vector<std::int32_t>{2040}},
        {"a position no datafile holds", {3, 55}, std::nullopt},
        {"a datafile whose rows are not plain", {0, 270}, std::nullopt},
        {"a position without a stretch", {0, 300}, std::nullopt},
        {"a position past the rows", {400}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = table->read(c.positions, false);
        ASSERT_EQ(now.has_value(), c.values.has_value());
        if (!now) {
            continue;
        }
        ASSERT_EQ(now->dtype(), nd::dtype::int32);
        ASSERT_EQ(now->shape(), (icm::shape{static_cast<std::int64_t>(c.positions.size())}));
        for (std::size_t i = 0; i < c.positions.size(); ++i) {
            EXPECT_EQ((*now)[i].value<std::int32_t>(0), (*c.values)[i]) << i;
        }
    }
    const std::uint64_t one = 75;
    const auto single = table->read({&one, 1}, true);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->ndim(), 0u);
    EXPECT_EQ(single->value<std::int32_t>(0), 2015);
    // A plan that does not cover its rows makes a table that serves nothing.
    plan.covered = false;
    EXPECT_FALSE(morvenic::impl::stored_row_table::make(plan)->read({&one, 1}, true).has_value());
}

TEST(stored_value_bounds, blocks_ascend_only_end_to_end_from_the_first_row_and_in_value_order)
{
    using morvenic::impl::stored_block_bounds;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<stored_block_bounds> blocks;
        bool ascend;
    } cases[] = {
        {"ascending", {{0, 10, std::int64_t{0}, std::int64_t{9}}, {10, 20, std::int64_t{10}, std::int64_t{19}}}, true},
        {"one value across blocks",
         {{0, 10, std::int64_t{5}, std::int64_t{5}}, {10, 20, std::int64_t{5}, std::int64_t{5}}},
         true},
        {"-0.0 after 0.0", {{0, 10, -1.0, 0.0}, {10, 20, -0.0, 1.0}}, true},
        {"none", {}, false},
        {"not from the first row", {{5, 10, std::int64_t{0}, std::int64_t{9}}}, false},
        {"a gap", {{0, 10, std::int64_t{0}, std::int64_t{9}}, {11, 20, std::int64_t{10}, std::int64_t{19}}}, false},
        {"an empty block", {{0, 0, std::int64_t{0}, std::int64_t{9}}}, false},
        {"overlapping values",
         {{0, 10, std::int64_t{0}, std::int64_t{10}}, {10, 20, std::int64_t{9}, std::int64_t{19}}},
         false},
        {"descending",
         {{0, 10, std::int64_t{10}, std::int64_t{19}}, {10, 20, std::int64_t{0}, std::int64_t{9}}},
         false},
        {"lowest above highest", {{0, 10, std::int64_t{9}, std::int64_t{0}}}, false},
        {"a NaN", {{0, 10, 0.0, 1.0}, {10, 20, 2.0, nan}}, false},
        {"two alternatives",
         {{0, 10, std::int64_t{0}, std::int64_t{9}}, {10, 20, std::uint64_t{10}, std::uint64_t{19}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(morvenic::impl::blocks_ascend(c.blocks), c.ascend);
    }
}

} // namespace

namespace {

// The blocks of a table's value bounds: where each stretch of rows of a
// datafile lies, cut at the datafiles' blocks, with the values' bounds.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>>
blocks_of(const morvenic::impl::stored_row_table& table)
{
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>> out;
    const auto bounds = table.value_bounds();
    if (bounds) {
        for (const auto& block : bounds->blocks) {
            out.emplace_back(block.first, block.end, std::get<std::int64_t>(block.low),
                             std::get<std::int64_t>(block.high));
        }
    }
    return out;
}

} // namespace

// A reader that refreshes after each step of another writer makes the table
// of its new state from the one of its previous state when the step only
// added rows: after every kind of step the table equals the one a fresh
// open makes, and both copy the values written.
TEST_F(direct_row_reads, a_refreshed_readers_table_equals_a_fresh_opens_after_each_kind_of_commit)
{
    auto w = open();
    w->create_column("v", morvenic_test::int_column());
    // The value of each row, in row order.
    std::vector<std::int64_t> expected;
    std::int64_t next = 0;
    const auto append = [&](std::int64_t n) {
        append_numbered_rows(*w, next, n, false);
        for (std::int64_t r = next; r < next + n; ++r) {
            expected.push_back(7 * r - 3);
        }
        next += n;
    };
    const auto commit = [&] { await(w->create_transaction()); };
    append(30);
    commit();
    auto reader = open_fresh();
    struct step {
        const char* name;
        std::function<void()> run;
        // Whether the tables copy the rows after the step.
        bool copies;
    };
    const std::vector<step> steps{
        {"one commit of rows", [&] { append(5), commit(); }, true},
        {"another", [&] { append(1), commit(); }, true},
        {"two commits", [&] { append(3), commit(), append(4), commit(); }, true},
        {"a delete",
         [&] {
             w->delete_row(10);
             expected.erase(expected.begin() + 10);
             commit();
         },
         true},
        {"rows after the delete", [&] { append(2), commit(); }, true},
        {"a delete, then rows, in one refresh",
         [&] {
             w->delete_row(0);
             expected.erase(expected.begin());
             commit();
             append(8);
             commit();
         },
         true},
        {"rows after that", [&] { append(3), commit(), append(1), commit(); }, true},
        // Rows rewritten by an update may lie anywhere: no table copies
        // them, the refreshed reader's no more than a fresh one's.
        {"an update of an old row",
         [&] {
             await(w->update_row(
                 3, "v", nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{-100}, {})));
             expected[3] = -100;
             commit();
         },
         false},
        {"rows after the update", [&] { append(6), commit(); }, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The reader's table of the state before the step, which the next
        // one may extend.
        column_named(*reader, "v")->stored_rows_now();
        s.run();
        await(reader->refresh());
        ASSERT_EQ(reader->row_count(), expected.size());
        const auto all = await(
            column_named(*reader, "v")->request_range(0, static_cast<std::int64_t>(expected.size()), {}, nullptr));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(all[i].value<std::int64_t>(0), expected[i]) << i;
        }
        const auto refreshed = column_named(*reader, "v")->stored_rows_now();
        const auto fresh_reader = open_fresh();
        const auto fresh = column_named(*fresh_reader, "v")->stored_rows_now();
        if (!s.copies) {
            EXPECT_TRUE(refreshed == nullptr || !refreshed->copies_rows());
            EXPECT_TRUE(fresh == nullptr || !fresh->copies_rows());
            continue;
        }
        ASSERT_NE(refreshed, nullptr);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(refreshed->rows(), expected.size());
        ASSERT_EQ(fresh->rows(), expected.size());
        EXPECT_EQ(blocks_of(*refreshed), blocks_of(*fresh));
        for (const auto* table : {refreshed.get(), fresh.get()}) {
            std::vector<std::int64_t> out(expected.size());
            const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 8);
            ASSERT_TRUE(morvenic::column_view::read_range_into(*table, 0, expected.size(), nd::dtype::int64, bytes));
            EXPECT_EQ(out, expected);
            std::vector<std::uint64_t> positions;
            for (std::uint64_t p = expected.size(); p-- > 0;) {
                positions.push_back(p);
            }
            const auto listed = table->read(positions, false);
            ASSERT_TRUE(listed.has_value());
            for (std::size_t i = 0; i < positions.size(); ++i) {
                ASSERT_EQ((*listed)[i].value<std::int64_t>(0), expected[positions[i]]) << positions[i];
            }
        }
    }
}

namespace {

// Row r of the stretch tests' columns: "i" 7 r - 3, "a" pair_value(r),
// "f" r + 0.5 as float32, "t" the text "w<r>", empty for every fifth row
// (stored as a missing text, read back as the empty text).
std::string stretch_value_json(const std::string& column, std::int64_t r)
{
    if (column == "i") {
        return std::to_string(7 * r - 3);
    }
    if (column == "a") {
        return "[" + std::to_string(10 * r) + "," + std::to_string(10 * r + 1) + "]";
    }
    if (column == "f") {
        return std::to_string(r) + ".5";
    }
    return r % 5 == 0 ? "\"\"" : "\"w" + std::to_string(r) + "\"";
}

void append_stretch_rows(morvenic::data_container& c, std::int64_t first, std::int64_t n)
{
    icm::vector<std::int64_t> i;
    icm::vector<std::int64_t> a;
    icm::vector<float> f;
    icm::vector<nd::array> t;
    for (std::int64_t r = first; r < first + n; ++r) {
        i.push_back(7 * r - 3);
        a.push_back(10 * r);
        a.push_back(10 * r + 1);
        f.push_back(static_cast<float>(r) + 0.5F);
        t.push_back(nd::make_string_array(r % 5 == 0 ? std::string() : "w" + std::to_string(r)));
    }
    await(c.append_rows({{"i", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(i), icm::shape{n})},
                         {"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(a), icm::shape{n, 2})},
                         {"f", nd::impl::make_vector_array_with_shape<float>(std::move(f), icm::shape{n})},
                         {"t", nd::impl::make_dynamic_array(std::move(t))}}));
}

const std::vector<std::string> stretch_columns{"i", "a", "f", "t"};

// The JSON of rows [start, end) as written, with `changed` laid over.
std::string stretch_json(const std::string& column, std::int64_t start, std::int64_t end,
                         const std::map<std::int64_t, std::string>& changed = {})
{
    std::string out = "[";
    for (std::int64_t r = start; r < end; ++r) {
        const auto over = changed.find(r);
        out += (r == start ? "" : ",") + (over != changed.end() ? over->second : stretch_value_json(column, r));
    }
    return out + "]";
}

// The stretch read of rows [start, end): nothing, or the JSON of the rows
// it read.
std::optional<std::string> stretch_read(morvenic::column_view& column, std::int64_t start, std::int64_t end)
{
    auto read = column.request_stretch_now(start, end);
    if (!read) {
        return std::nullopt;
    }
    return nd::to_json(await(std::move(*read))).dump();
}

} // namespace

// Rows of one datafile read in one read of its reader: the values written,
// for numbers, rows of two numbers, floats and texts with empty ones; a
// range across datafiles, out of bounds or empty gives nothing.
TEST_F(direct_row_reads, stretches_of_one_datafile_hold_the_values_written_or_give_nothing)
{
    auto c = open();
    c->create_column("i", morvenic_test::int_column());
    c->create_column("a", pair_column());
    c->create_column("f", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{})));
    c->create_column("t", morvenic_core::type::make_text());
    append_stretch_rows(*c, 0, 40);
    await(c->create_transaction());
    append_stretch_rows(*c, 40, 40);
    await(c->create_transaction());
    struct range_case {
        std::int64_t start;
        std::int64_t end;
        bool served;
    };
    const std::vector<range_case> cases{{0, 40, true},  {5, 6, true},    {39, 40, true}, {40, 80, true},
                                        {60, 61, true}, {30, 50, false}, {0, 80, false}, {0, 0, false},
                                        {5, 3, false},  {-1, 3, false},  {70, 81, false}};
    for (const auto& name : stretch_columns) {
        auto column = column_named(*c, name);
        // The readers are opened by a first read; the stretches then find
        // them held by the cache.
        static_cast<void>(await(column->request_range(0, 80, {}, nullptr)));
        for (const auto& one : cases) {
            const auto read = stretch_read(*column, one.start, one.end);
            ASSERT_EQ(read.has_value(), one.served) << name << " " << one.start << ".." << one.end;
            if (read) {
                EXPECT_EQ(*read, stretch_json(name, one.start, one.end)) << name << " " << one.start << ".." << one.end;
            }
        }
    }
}

// Rows still pending, a pending update and a committed update: a stretch
// that reaches a row not in its datafile gives nothing, and one that reads
// gives the rows as they are now, never a value updated since.
TEST_F(direct_row_reads, stretches_give_nothing_for_pending_or_updated_rows_and_never_a_stale_value)
{
    auto c = open();
    for (const auto& name : stretch_columns) {
        c->create_column(name, name == "i"   ? morvenic_test::int_column()
                               : name == "a" ? pair_column()
                               : name == "f"
                                   ? morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{}))
                                   : morvenic_core::type::make_text());
    }
    append_stretch_rows(*c, 0, 40);
    await(c->create_transaction());
    for (const auto& name : stretch_columns) {
        static_cast<void>(await(column_named(*c, name)->request_range(0, 40, {}, nullptr)));
    }
    // Half the rows pending: none of them is in a datafile.
    append_stretch_rows(*c, 40, 10);
    const std::map<std::string, nd::array> updated{
        {"i", morvenic_test::ints({-1})[0]}, {"a", pair_value(-1)}, {"t", morvenic_test::text("new")}};
    const std::map<std::string, std::string> updated_json{{"i", "-1"}, {"a", "[-10,-9]"}, {"t", "\"new\""}};
    for (const auto& name : stretch_columns) {
        auto column = column_named(*c, name);
        EXPECT_FALSE(stretch_read(*column, 35, 45).has_value()) << name;
        EXPECT_FALSE(stretch_read(*column, 40, 50).has_value()) << name;
        if (const auto read = stretch_read(*column, 0, 40)) {
            EXPECT_EQ(*read, stretch_json(name, 0, 40)) << name;
        }
    }
    await(c->create_transaction());
    for (const auto& [name, value] : updated) {
        await(c->update_row(name == "t" ? 3 : 7, name, value));
    }
    for (int committed = 0; committed < 2; ++committed) {
        for (const auto& name : stretch_columns) {
            auto column = column_named(*c, name);
            std::map<std::int64_t, std::string> changed;
            if (const auto it = updated_json.find(name); it != updated_json.end()) {
                changed[name == "t" ? 3 : 7] = it->second;
            }
            if (committed == 0 && !changed.empty()) {
                EXPECT_FALSE(stretch_read(*column, 0, 20).has_value()) << name;
            }
            if (const auto read = stretch_read(*column, 0, 20)) {
                EXPECT_EQ(*read, stretch_json(name, 0, 20, changed)) << name << " committed " << committed;
            }
            if (const auto read = stretch_read(*column, 40, 50)) {
                EXPECT_EQ(*read, stretch_json(name, 40, 50)) << name << " committed " << committed;
            }
        }
        await(c->create_transaction());
    }
}

// Stretches read on several threads while a writer appends, commits and
// has the new datafiles' readers opened: every stretch read holds the rows
// as written.
TEST_F(direct_row_reads, stretches_race_appends_and_commits)
{
    auto c = with_rows(64, true);
    auto a = column_a(*c);
    race_reads_with_appends_and_commits(
        *c,
        [&](std::mt19937& random) -> std::optional<bool> {
            const auto [start, end] = random_range(random, static_cast<std::uint64_t>(a->size()));
            auto read = a->request_stretch_now(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
            if (!read || !read->is_ready()) {
                return std::nullopt;
            }
            const auto rows = read->get();
            if (rows.size() != end - start) {
                return false;
            }
            for (std::uint64_t i = 0; i < end - start; ++i) {
                if (value_at(rows, i) != 10 * static_cast<std::int64_t>(start + i)) {
                    return false;
                }
            }
            return true;
        },
        [&](std::int64_t first, std::int64_t n) {
            // Every row before `first` is committed: their readers are
            // opened for the readers' threads to find.
            static_cast<void>(await(a->request_range(0, first, {}, nullptr)));
            append_values(*c, first, n);
        });
}
