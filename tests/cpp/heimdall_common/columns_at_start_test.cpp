/*
 * Tests columns_at_start, which makes a view over columns taken from a source whose column list
 * may change later. The fake source counts its reads over all columns at once and adds 1000 to
 * each value it returns that way. A result therefore shows by itself whether it came from the
 * joint read or from the kept columns. The tests make the view first, then change the source or
 * make it fail, and only then read through the view.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.hpp"
#include "heimdall_common/columns_at_start.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;
using column_ptr = std::shared_ptr<heimdall::column_view>;

// A type that only this test throws, so catching it proves that the source's own exception came
// through and not a substitute.
BASE_EXCEPTION_CLASS(source_failure, base::exception);

// A source whose range reads over all columns at once answer with the
// columns a test sets (the ones of its current state), or throw what the
// test sets; the rows of each come from the column itself.
class changing_source final : public heimdall::dataset_view {
public:
    explicit changing_source(std::vector<column_ptr> columns) : columns_(std::move(columns)) {}

    // Replaces only the source's list. A view made earlier was given its own list of the kept
    // columns.
    void set_columns(std::vector<column_ptr> columns) { columns_ = std::move(columns); }
    // The function is expected to throw; if it returns, the read carries on as usual.
    void set_failure(std::function<void()> fail) { fail_ = std::move(fail); }
    [[nodiscard]] int together_reads() const { return together_reads_; }

    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    // There is no range check, so the index must lie between 0 and columns_count() - 1.
    column_ptr get_column_view(std::int32_t index) const override { return columns_[static_cast<std::size_t>(index)]; }
    bool columns_share_rows() const override { return true; }
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>&,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override
    {
        // Counted before the failure hook runs, so a read that throws counts as well.
        ++together_reads_;
        if (fail_) {
            fail_();
        }
        std::vector<heimdall::column_rows> rows;
        for (const auto& column : columns_) {
            // Offset by 1000, so that a test sees which read answered.
            icm::vector<std::int64_t> shifted;
            // Waits for each column here, so the promises handed out below are already fulfilled.
            // A null would come out as 1000.
            for (const auto& v : row_values(await(column->request_range(begin, end, options, allocator)))) {
                shifted.push_back(v.value_or(0) + 1000);
            }
            // Taken before the vector is moved from in the next statement, where its size could no
            // longer be relied on.
            const auto rows_read = static_cast<std::int64_t>(shifted.size());
            // The entry carries the column itself beside its name, because the name alone cannot
            // tell a column from another one added later under the same name.
            rows.push_back({column->name(),
                            async::make_fulfilled_promise(nd::impl::make_vector_array_with_shape<std::int64_t>(
                                std::move(shifted), icm::shape{rows_read})),
                            column});
        }
        return rows;
    }

private:
    std::vector<column_ptr> columns_;
    std::function<void()> fail_;
    // Mutable because the read that counts is a const method.
    mutable int together_reads_ = 0;
};

// Gives one vector for each column, in the order of the view, with the rows begin to end - 1
// inside. The promise is moved out of its entry, which is why the loop takes a non-const
// reference.
std::vector<values> read_rows(const heimdall::dataset_view& view, std::int64_t begin, std::int64_t end)
{
    std::vector<values> out;
    for (auto& column : view.request_column_rows(begin, end, {}, {}, nullptr)) {
        out.push_back(row_values(await(std::move(column.values))));
    }
    return out;
}

struct state_case {
    const char* what;
    // The source's columns after the loop started, from the ones it started with.
    std::function<std::vector<column_ptr>(const std::vector<column_ptr>&)> now;
    // True expects the values with 1000 added, false the plain values of the kept columns.
    bool read_together;
};

TEST(columns_at_start, a_source_with_the_columns_kept_is_read_together_any_other_column_list_column_by_column)
{
    const std::vector<state_case> cases{
        {"the same columns", [](const auto& kept) { return kept; }, true},
        {"a column dropped and added again under its name",
         [](const auto& kept) {
             // The new column has the kept one's name but holds only sevens, so the expected 5 and
             // 6 can come only from the kept column.
             return std::vector<column_ptr>{kept[0], scalar_column("b", {7, 7, 7})};
         },
         false},
        {"a column added",
         [](const auto& kept) {
             return std::vector<column_ptr>{kept[0], kept[1], scalar_column("c", {1, 2, 3})};
         },
         false},
        {"a column dropped", [](const auto& kept) { return std::vector<column_ptr>{kept[0]}; }, false},
        {"the columns swapped",
         [](const auto& kept) {
             // The same two columns in another order also count as a changed list, and the result
             // must still come in the kept order.
             return std::vector<column_ptr>{kept[1], kept[0]};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<column_ptr> kept{scalar_column("a", {1, 2, 3}), scalar_column("b", {4, 5, 6})};
        const auto source = std::make_shared<changing_source>(kept);
        const auto view = heimdall_common::columns_at_start(source, {kept.begin(), kept.end()});
        source->set_columns(c.now(kept));
        // Rows 1 and 2 of {1, 2, 3} and {4, 5, 6}: 2, 3 and 5, 6 when read column by column.
        const auto got = read_rows(*view, 1, 3);
        if (c.read_together) {
            EXPECT_EQ(got, (std::vector<values>{{1002, 1003}, {1005, 1006}}));
        } else {
            EXPECT_EQ(got, (std::vector<values>{{2, 3}, {5, 6}}));
        }
        // One joint read in every case: the view asks the source even when its answer turns out
        // unusable, and does not ask again.
        EXPECT_EQ(source->together_reads(), 1);
    }
}

TEST(columns_at_start, rows_the_source_no_longer_holds_are_read_from_the_kept_columns)
{
    const std::vector<column_ptr> kept{scalar_column("a", {1, 2, 3})};
    const auto source = std::make_shared<changing_source>(kept);
    const auto view = heimdall_common::columns_at_start(source, {kept.begin(), kept.end()});
    // std::out_of_range stands for rows that are gone from the source. The view must take it as a
    // reason to use the kept columns, so 1 and 2 arrive without the added 1000.
    source->set_failure([] { throw std::out_of_range("Index 3 is out of range."); });
    EXPECT_EQ(read_rows(*view, 0, 2), (std::vector<values>{{1, 2}}));
}

TEST(columns_at_start, any_other_failure_of_the_source_propagates_with_its_message)
{
    const std::vector<column_ptr> kept{scalar_column("a", {1, 2, 3})};
    const auto source = std::make_shared<changing_source>(kept);
    const auto view = heimdall_common::columns_at_start(source, {kept.begin(), kept.end()});
    source->set_failure([] { throw source_failure("The dataset's storage is gone."); });
    try {
        // The exception has to leave this call itself; no promise is awaited here that could
        // deliver it.
        static_cast<void>(view->request_column_rows(0, 2, {}, {}, nullptr));
        FAIL() << "the failure was swallowed";
    } catch (const source_failure& e) {
        EXPECT_STREQ(e.what(), "The dataset's storage is gone.");
    }
}

} // namespace
