// Handles that follow a branch across the log's folds of its small commits
// into range files: after every refresh a reader's and the writer's state
// (the runs of row ids, every column's blocks and the records of their
// datafiles) equal a freshly opened handle's, and every row read equals
// the value written. Then a fold that fails midway, and readers that read
// and refresh while a writer commits through several folds.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container_fixture.hpp"
#include "support/gated_writer.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::state_text;

// A writer of rows whose "v" value is 7 id - 3 and whose "a" value is
// (10 id, 10 id + 1), with the ids of the committed rows in row order.
class folded_commits : public morvenic_test::container_test {
public:
    void update(std::size_t row, std::int64_t value)
    {
        await(writer->update_row(
            static_cast<std::int64_t>(row), "v",
            nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{value}, {})));
        pending[row].first = value;
    }
    void erase(std::size_t row)
    {
        writer->delete_row(static_cast<std::int64_t>(row));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(row));
    }
    void commit()
    {
        await(writer->create_transaction());
        committed = pending;
    }
    // Copies the live rows of the tail into one block; the rows keep their
    // values and order.
    void compact_data()
    {
        auto t = std::make_shared<morvlog::transaction>();
        t->message = "Heavy compaction";
        await(writer->heavy_compact(t));
    }

protected:
    void start()
    {
        writer = open();
        writer->create_column("v", morvenic_test::int_column());
        writer->create_column("a", morvenic_test::pair_column());
        append(4);
        commit();
        reader = open_fresh();
    }

    void append(std::int64_t n)
    {
        icm::vector<std::int64_t> values;
        icm::vector<std::int64_t> pairs;
        for (std::int64_t id = next_id; id < next_id + n; ++id) {
            values.push_back(7 * id - 3);
            pairs.push_back(10 * id);
            pairs.push_back(10 * id + 1);
            pending.push_back({7 * id - 3, 10 * id});
        }
        await(writer->append_rows(
            {{"v", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n})},
             {"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(pairs), icm::shape{n, 2})}}));
        next_id += n;
    }
    // The range files of the log (in-flight markers not counted).
    std::size_t range_files() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "_morvenic_log")) {
            const auto name = entry.path().filename().string();
            if (name.size() >= 19 && std::string_view("opqst").find(name[10]) != std::string_view::npos &&
                name.compare(11, 8, "00000000") != 0) {
                ++count;
            }
        }
        return count;
    }

    // The handle's rows equal the committed values, and its state a fresh
    // open's.
    void check(const morvenic::data_container& c, const std::string& fresh)
    {
        ASSERT_EQ(c.row_count(), committed.size());
        const auto n = static_cast<std::int64_t>(committed.size());
        const auto v = await(column_named(c, "v")->request_range(0, n, {}, nullptr));
        const auto a = await(column_named(c, "a")->request_range(0, n, {}, nullptr));
        for (std::size_t i = 0; i < committed.size(); ++i) {
            ASSERT_EQ(v[i].value<std::int64_t>(0), committed[i].first) << i;
            ASSERT_EQ(a[i].value<std::int64_t>(0), committed[i].second) << i;
            ASSERT_EQ(a[i].value<std::int64_t>(1), committed[i].second + 1) << i;
        }
        EXPECT_EQ(state_text(c), fresh);
    }
    // The handle's table of the stored rows of "v" copies rows when a fresh
    // open's does, and then the values written.
    void check_table(const morvenic::data_container& c, const morvenic::data_container& fresh)
    {
        const auto table = column_named(c, "v")->stored_rows_now();
        const auto fresh_table = column_named(fresh, "v")->stored_rows_now();
        const bool copies = fresh_table != nullptr && fresh_table->copies_rows();
        ASSERT_EQ(table != nullptr && table->copies_rows(), copies);
        if (!copies) {
            return;
        }
        ++tables_compared;
        ASSERT_EQ(table->rows(), committed.size());
        std::vector<std::uint64_t> positions;
        for (std::uint64_t p = committed.size(); p-- > 0;) {
            positions.push_back(p);
        }
        const auto listed = table->read(positions, false);
        ASSERT_TRUE(listed.has_value());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            ASSERT_EQ((*listed)[i].value<std::int64_t>(0), committed[positions[i]].first) << positions[i];
        }
    }
    void check_both()
    {
        const auto fresh_handle = open_fresh();
        const auto fresh = state_text(*fresh_handle);
        check(*reader, fresh);
        check(*writer, fresh);
        check_table(*reader, *fresh_handle);
        check_table(*writer, *fresh_handle);
    }

    std::shared_ptr<morvenic::data_container> writer;
    std::shared_ptr<morvenic::data_container> reader;
    std::int64_t next_id = 0;
    // The checks that found tables copying rows.
    int tables_compared = 0;
    // "v" and the first value of "a", by row.
    std::vector<std::pair<std::int64_t, std::int64_t>> pending;
    std::vector<std::pair<std::int64_t, std::int64_t>> committed;
};

struct scenario {
    const char* name;
    int commits;
    // The reader refreshes after every this many commits.
    int refresh_every;
    // Run before the commit of that number, after its rows are appended.
    std::function<void(folded_commits&, int)> edit;

    friend void PrintTo(const scenario& s, std::ostream* out) { *out << s.name; }
};

class folded_commits_scenarios : public folded_commits, public ::testing::WithParamInterface<scenario> {};

TEST_P(folded_commits_scenarios, handles_equal_a_fresh_open_after_each_refresh)
{
    const auto& s = GetParam();
    start();
    for (int k = 0; k < s.commits; ++k) {
        SCOPED_TRACE("commit " + std::to_string(k));
        append(1 + k % 3);
        if (s.edit) {
            s.edit(*this, k);
        }
        commit();
        if ((k + 1) % s.refresh_every == 0) {
            await(reader->refresh());
            check_both();
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    await(reader->refresh());
    check_both();
    EXPECT_GE(range_files(), 2u);
    EXPECT_GT(tables_compared, 0);
}

INSTANTIATE_TEST_SUITE_P(folded_commits, folded_commits_scenarios,
                         ::testing::Values(scenario{"rows_refreshed_after_each_commit", 140, 1, {}},
                                           scenario{"rows_refreshed_every_fifth_commit", 140, 5, {}},
                                           scenario{"rows_refreshed_every_seventeenth_commit", 140, 17, {}},
                                           scenario{"an_update_and_a_delete_after_the_first_fold", 140, 1,
                                                    [](folded_commits& t, int k) {
                                                        if (k == 80) {
                                                            t.update(3, -100);
                                                        } else if (k == 90) {
                                                            t.erase(7);
                                                        }
                                                    }},
                                           scenario{"an_update_and_a_delete_among_the_folded_commits", 140, 1,
                                                    [](folded_commits& t, int k) {
                                                        if (k == 20) {
                                                            t.update(5, -200);
                                                        } else if (k == 30) {
                                                            t.erase(2);
                                                        } else if (k == 100) {
                                                            t.update(40, -300);
                                                            t.erase(41);
                                                        }
                                                    }},
                                           scenario{"a_data_compaction_between_folds", 160, 1,
                                                    [](folded_commits& t, int k) {
                                                        if (k == 90) {
                                                            t.commit();
                                                            t.compact_data();
                                                        }
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer whose puts of datafiles are refused once armed, after as many
// as pass: the commit's own datafiles pass, the fold's packed ones do not.
class failing_fold : public folded_commits {
protected:
    void SetUp() override
    {
        folded_commits::SetUp();
        gate_ = std::make_shared<test_support::gated_writer>(std::shared_ptr<storage::writer>(refusing_),
                                                             [this](const std::string& path) {
                                                                 if (path.rfind("_morvenic_log/", 0) == 0 || !armed_) {
                                                                     return false;
                                                                 }
                                                                 return passed_.fetch_add(1) >= pass_;
                                                             });
        gate_->refuse = true;
        writer_ = gate_;
        log_ = std::make_shared<morvlog::morvlog>(writer_);
    }

    std::shared_ptr<test_support::gated_writer> gate_;
    std::atomic<bool> armed_{false};
    std::atomic<int> passed_{0};
    int pass_ = 0;
};

TEST_F(failing_fold, a_fold_refused_midway_leaves_readers_whole_and_the_next_commits_fold)
{
    start();
    // Each commit of rows writes one datafile per column.
    pass_ = 2;
    for (int k = 0; k < 80; ++k) {
        append(2);
        passed_ = 0;
        armed_ = true;
        commit();
        armed_ = false;
        await(reader->refresh());
        check_both();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(range_files(), 0u);
    EXPECT_GT(gate_->refused.load(), 0);
    // Nothing half done stays: the in-flight marker is gone, and the next
    // commits fold the run.
    for (int more = 0; more < 3; ++more) {
        append(1);
        commit();
        await(reader->refresh());
        check_both();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(range_files(), 1u);
}

// Readers reading and refreshing one handle while a writer commits through
// several folds: every row read holds the value written for its position.
TEST_F(folded_commits, readers_refreshing_while_a_writer_folds_read_the_rows_written)
{
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    const auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            try {
                while (!stop) {
                    if (t == 0) {
                        await(reader->refresh());
                        continue;
                    }
                    const auto n = static_cast<std::int64_t>(reader->row_count());
                    const auto v = await(column_named(*reader, "v")->request_range(0, n, {}, nullptr));
                    for (std::int64_t i = 0; i < n; ++i) {
                        if (v[i].value<std::int64_t>(0) != 7 * i - 3) {
                            fail("row " + std::to_string(i) + " of " + std::to_string(n));
                            return;
                        }
                    }
                    ++reads;
                }
            } catch (const std::exception& e) {
                fail(e.what());
            }
        });
    }
    for (int k = 0; k < 140; ++k) {
        append(1 + k % 3);
        commit();
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(reads.load(), 0);
    EXPECT_GE(range_files(), 2u);
    await(reader->refresh());
    check_both();
}

} // namespace
