// The string-list match of the scan: rows of a text column whose value is in
// a list, checked against the values written.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/pushdown/string_list_match.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using test_support::await;
using rows = std::vector<std::uint64_t>;

// A text column; std::nullopt stands for a null row.
std::shared_ptr<test_columns::memory_column> text_column(const std::vector<std::optional<std::string>>& values)
{
    // A null becomes a none array and "" an ordinary string array, so the column keeps the two
    // apart.
    icm::vector<nd::array> elements;
    for (const auto& v : values) {
        elements.push_back(v ? nd::make_string_array(*v) : nd::impl::make_none_array(0, nd::dtype::str));
    }
    return std::make_shared<test_columns::memory_column>("t", nd::impl::make_dynamic_array(std::move(elements)),
                                                         morvenic_core::type::make_text());
}

// Runs one match to its end and returns its rows in the order the match gave them, so comparing
// with an expected list checks the order too.
rows matched(const std::shared_ptr<heimdall::column_view>& column, std::int64_t row_count,
             std::vector<std::string> values)
{
    query_engine::match_string_list match(column, row_count, std::move(values));
    const auto sets = await(match());
    EXPECT_EQ(sets.size(), 1u);
    // EXPECT_EQ does not stop the helper, so this keeps front() from being called on an empty
    // vector.
    if (sets.empty()) {
        return {};
    }
    const auto all = sets.front().to_vector();
    return {all.begin(), all.end()};
}

TEST(match_string_list, selects_exactly_the_rows_holding_a_listed_string)
{
    // "cat" stands at rows 0 and 6, with near misses at 1 and 2; row 3 is empty, row 4 null, and
    // row 7 holds 37 bytes.
    const auto column =
        text_column({"cat", "Cat", "cat ", "", std::nullopt, "dog", "cat", "a longer text than twenty-three bytes"});
    struct case_t {
        const char* name;
        std::vector<std::string> values;
        rows expected;
    };
    // The expected rows ascend whatever the order of the list: {"dog", "Cat"} finds rows 5 and 1
    // and must give {1, 5}.
    const std::vector<case_t> cases = {
        {"exact bytes only: letter case and trailing blanks differ", {"cat"}, {0, 6}},
        {"several constants", {"dog", "Cat"}, {1, 5}},
        {"duplicates collapse", {"cat", "cat", "cat"}, {0, 6}},
        // NULL = '' is not true: the null row 4 stays out.
        {"the empty string matches the empty row, never the null one", {""}, {3}},
        {"a long text", {"a longer text than twenty-three bytes"}, {7}},
        {"nothing listed is stored", {"bird"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matched(column, 8, c.values), c.expected);
    }
}

TEST(match_string_list, reads_only_the_rows_before_the_row_count)
{
    // Row 3 holds "a" as well, but a row count of 3 ends the match before it. With a count of 0
    // the match still returns one set, an empty one, which matched() checks.
    const auto column = text_column({"a", "b", "a", "a"});
    EXPECT_EQ(matched(column, 3, {"a"}), (rows{0, 2}));
    EXPECT_EQ(matched(column, 0, {"a"}), rows{});
}

TEST(match_string_list, can_run_again)
{
    // One object is called twice, so the first run must not use up the list or the column it
    // holds.
    query_engine::match_string_list match(text_column({"x", "y", "x"}), 3, {"x"});
    EXPECT_EQ(await(match()).front().to_vector(), (icm::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(await(match()).front().to_vector(), (icm::vector<std::uint64_t>{0, 2}));
}

// A column whose ranged read answers as told.
class answering_column final : public test_columns::memory_column {
public:
    // The base gets a null array because the override below answers every ranged read without
    // using the base's data.
    explicit answering_column(async::promise<nd::array> (*answer)())
        : memory_column("t", nd::array(), morvenic_core::type::make_text())
        , answer_(answer)
    {
    }
    // The range, the options and the allocator are ignored; each call asks answer_ for a fresh
    // promise.
    async::promise<nd::array> request_range(std::int64_t, std::int64_t, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        return answer_();
    }

private:
    // A plain function pointer: the lambdas passed in must capture nothing, or they would not
    // convert to it.
    async::promise<nd::array> (*answer_)();
};

TEST(match_string_list, a_failed_read_or_a_scalar_answer_fails_the_match)
{
    // The read's own exception must come out of the match with its type and text unchanged.
    query_engine::match_string_list failed(std::make_shared<answering_column>([] {
                                               return async::make_error_promise<nd::array>(
                                                   std::make_exception_ptr(std::out_of_range("range outside")));
                                           }),
                                           5, {"a"});
    EXPECT_EQ(test_support::failure_text<std::out_of_range>(failed()), "range outside");

    // A lone string has no rows to count, so the answer fails the match although its text is the
    // one listed.
    query_engine::match_string_list scalar(
        std::make_shared<answering_column>([] { return async::make_fulfilled_promise(nd::make_string_array("a")); }), 1,
        {"a"});
    EXPECT_EQ(test_support::failure_text<nd::invalid_operation>(scalar()),
              "Invalid Operation: Can't get size of scalar array.");

    // A null answer is no error, but it is not an empty text either: the list holds "" and still
    // no row is found.
    query_engine::match_string_list nothing(
        std::make_shared<answering_column>([] { return async::make_fulfilled_promise(nd::array()); }), 1, {""});
    EXPECT_TRUE(await(nothing()).front().empty());
}

} // namespace

namespace {

TEST(match_string_list, a_long_column_matched_in_slices_on_the_pool_gives_every_row)
{
    // Declared first, so it is destroyed after the column and the values the match works on.
    test_support::process_queues queues(3);
    std::vector<std::optional<std::string>> values;
    rows expected;
    for (std::uint64_t i = 0; i < 200003; ++i) {
        // 1001 is a multiple of 7, so the null rows fall where "w0" would have stood and take
        // nothing from the "w3" and "w5" rows.
        if (i % 1001 == 0) {
            values.emplace_back(std::nullopt);
            continue;
        }
        values.emplace_back("w" + std::to_string(i % 7));
        // Filled in step with the values, so the expected rows ascend: 3, 5, 10, 12 and so on.
        if (i % 7 == 3 || i % 7 == 5) {
            expected.push_back(i);
        }
    }
    EXPECT_EQ(matched(text_column(values), static_cast<std::int64_t>(values.size()), {"w3", "w5"}), expected);
}

} // namespace
