// A dataset from creation to reading its past: columns of three kinds,
// 10,000 appended rows, single-row and range updates, each state read back
// row for row by a process that wrote none of it (for local files a child
// process, for a memory store a new log and view), and the first version
// still reading its old values after the updates. Every value derives from
// its row number and is compared exactly.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/child_process.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset_support.hpp"

namespace morvenic_test {
namespace {

using morvenic::dataset;
using morvenic::dataset_view;

constexpr std::int64_t row_total = 10'000;
constexpr std::int64_t batch_rows = 1'000;
constexpr std::int64_t vector_size = 128;

const std::string vector_column = "embedding";
const std::string number_column = "number";
const std::string label_column = "label";

// What the child process is told: where the dataset is, which state to
// expect, and the version to open (the head when unset).
constexpr const char* location_variable = "MORVENIC_E2E_LOCATION";
constexpr const char* state_variable = "MORVENIC_E2E_STATE";
constexpr const char* version_variable = "MORVENIC_E2E_VERSION";

const std::string child_test = "dataset_end_to_end_child.DISABLED_reads_the_dataset_named_by_the_environment";

// The stored state a reader expects: the appended rows only, or with the
// updates laid over them.
enum class state { appended, updated };

const char* state_name(state s)
{
    return s == state::appended ? "appended" : "updated";
}

// ---------------------------------------------------------------- the values

// The rows that the updates give new values, per column: single rows at both
// ends and in the middle, a short range across the boundary of two append
// batches and a long range, placed differently for each column so that a
// value landing in the wrong column shows.
struct update_plan {
    std::vector<std::int64_t> single_rows;
    // [first, last) ranges.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

    [[nodiscard]] bool covers(std::int64_t row) const
    {
        for (const auto r : single_rows) {
            if (r == row) {
                return true;
            }
        }
        for (const auto& [first, last] : ranges) {
            if (row >= first && row < last) {
                return true;
            }
        }
        return false;
    }
};

update_plan plan_for(std::int64_t column_index)
{
    return {
        {0, 4321 + column_index, row_total - 1},
        {{995 + 3 * column_index, 1010 + 3 * column_index}, {6000 + 1000 * column_index, 6500 + 1000 * column_index}}};
}

const update_plan& vector_plan()
{
    static const update_plan plan = plan_for(0);
    return plan;
}
const update_plan& number_plan()
{
    static const update_plan plan = plan_for(1);
    return plan;
}
const update_plan& label_plan()
{
    static const update_plan plan = plan_for(2);
    return plan;
}

// Whole numbers below 2^24, so every float32 is exact.
float vector_element(std::int64_t row, std::int64_t k, bool updated)
{
    const auto base = static_cast<float>(row * vector_size + k);
    return updated ? -base - 1.0f : base;
}

std::int64_t number_value(std::int64_t row, bool updated)
{
    return updated ? -row * 10 - 1 : row * 1000 + 7;
}

// Lengths from 5 to 50 bytes: short texts and texts past an inline value.
std::string label_value(std::int64_t row, bool updated)
{
    return (updated ? "updated " : "row ") + std::to_string(row) + std::string(static_cast<std::size_t>(row % 41), '.');
}

bool updated_in(state s, const update_plan& plan, std::int64_t row)
{
    return s == state::updated && plan.covers(row);
}

nd::array vectors(std::int64_t first, std::int64_t count, bool updated)
{
    icm::vector<float> values;
    values.reserve(static_cast<std::size_t>(count * vector_size));
    for (std::int64_t r = first; r < first + count; ++r) {
        for (std::int64_t k = 0; k < vector_size; ++k) {
            values.push_back(vector_element(r, k, updated));
        }
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{count, vector_size});
}

nd::array numbers(std::int64_t first, std::int64_t count, bool updated)
{
    icm::vector<std::int64_t> values;
    for (std::int64_t r = first; r < first + count; ++r) {
        values.push_back(number_value(r, updated));
    }
    return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{count});
}

nd::array labels(std::int64_t first, std::int64_t count, bool updated)
{
    icm::vector<nd::array> rows;
    for (std::int64_t r = first; r < first + count; ++r) {
        rows.push_back(nd::make_string_array(label_value(r, updated)));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

std::string text_of(const nd::array& value)
{
    const auto bytes = value.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------- checking a table

// Collects the differences found, keeping the first few in full.
class mismatches {
public:
    void add(std::string what)
    {
        ++count_;
        if (kept_.size() < 10) {
            kept_.push_back(std::move(what));
        }
    }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::string text() const
    {
        std::string out = std::to_string(count_) + " mismatches";
        for (const auto& k : kept_) {
            out += "\n  " + k;
        }
        return out;
    }

private:
    std::size_t count_ = 0;
    std::vector<std::string> kept_;
};

morvenic::column_view& column_named(const morvenic::impl::data_container_base& table, const std::string& name)
{
    return *table.column_by_id(table.column_id_by_name(name));
}

nd::array whole_column(const morvenic::impl::data_container_base& table, const std::string& name)
{
    return await(column_named(table, name).request_range(0, static_cast<std::int64_t>(table.row_count()), {}, nullptr));
}

void check_vector_row(const nd::array& value, std::int64_t row, state s, mismatches& found)
{
    const bool updated = updated_in(s, vector_plan(), row);
    if (value.dtype() != nd::dtype::float32 || value.shape() != icm::shape{vector_size}) {
        found.add(vector_column + " row " + std::to_string(row) + ": not a float32[128] value");
        return;
    }
    for (std::int64_t k = 0; k < vector_size; ++k) {
        const auto got = value.value<float>(static_cast<std::uint64_t>(k));
        if (got != vector_element(row, k, updated)) {
            found.add(vector_column + " row " + std::to_string(row) + " element " + std::to_string(k) + ": " +
                      std::to_string(got) + " instead of " + std::to_string(vector_element(row, k, updated)));
            return;
        }
    }
}

void check_number_row(const nd::array& value, std::int64_t row, state s, mismatches& found)
{
    const auto expected = number_value(row, updated_in(s, number_plan(), row));
    const auto got = value.value<std::int64_t>(0);
    if (value.dtype() != nd::dtype::int64 || got != expected) {
        found.add(number_column + " row " + std::to_string(row) + ": " + std::to_string(got) + " instead of " +
                  std::to_string(expected));
    }
}

void check_label_row(const nd::array& value, std::int64_t row, state s, mismatches& found)
{
    const auto expected = label_value(row, updated_in(s, label_plan(), row));
    const auto got = value.dtype() == nd::dtype::str ? text_of(value) : std::string("<not text>");
    if (got != expected) {
        found.add(label_column + " row " + std::to_string(row) + ": '" + got + "' instead of '" + expected + "'");
    }
}

// Reads every row of every column (each column as one range) and compares
// it with the values of the state.
std::string problems_of(const morvenic::impl::data_container_base& table, state s)
{
    mismatches found;
    if (table.row_count() != static_cast<std::uint64_t>(row_total) || table.column_count() != 3) {
        return std::to_string(table.row_count()) + " rows and " + std::to_string(table.column_count()) +
               " columns instead of 10000 rows and 3 columns";
    }
    const auto all_vectors = whole_column(table, vector_column);
    const auto all_numbers = whole_column(table, number_column);
    const auto all_labels = whole_column(table, label_column);
    if (all_vectors.size() != static_cast<std::uint64_t>(row_total) ||
        all_numbers.size() != static_cast<std::uint64_t>(row_total) ||
        all_labels.size() != static_cast<std::uint64_t>(row_total)) {
        return "a range read of every row returned fewer rows";
    }
    for (std::int64_t row = 0; row < row_total; ++row) {
        const auto i = static_cast<std::uint64_t>(row);
        check_vector_row(all_vectors[i], row, s, found);
        check_number_row(all_numbers[i], row, s, found);
        check_label_row(all_labels[i], row, s, found);
    }
    return found.empty() ? std::string() : found.text();
}

// ---------------------------------------------------------------- opening

// A read-only table with the view it came from: the view's branches stay
// attached while the table is in use.
struct read_only_table {
    std::shared_ptr<dataset_view> view;
    std::shared_ptr<morvenic::data_container_view> table;
};

// Opens the dataset at `location` over a new log: the head of "main", or
// "main" at `version`.
read_only_table open_read_only(const std::string& location, const std::optional<std::string>& version)
{
    read_only_table out;
    out.view = await(dataset_view::open_from_reader(location, {}));
    if (!version) {
        out.table = await(out.view->checkout("main"));
    } else {
        const auto main = morvenic::branches(out.view).find_branch("main");
        out.table = await(morvenic::data_container_view::open(main, *version, out.view->log));
    }
    return out;
}

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// Runs only as the child that the tests below start.
TEST(dataset_end_to_end_child, DISABLED_reads_the_dataset_named_by_the_environment)
{
    const auto location = environment_value(location_variable);
    const auto expected = environment_value(state_variable);
    ASSERT_TRUE(location && expected) << "started without " << location_variable << " and " << state_variable;
    ASSERT_TRUE(*expected == "appended" || *expected == "updated") << *expected;
    install_json_columns();
    const auto opened = open_read_only(*location, environment_value(version_variable));
    EXPECT_EQ(problems_of(*opened.table, *expected == "appended" ? state::appended : state::updated), "");
}

// ---------------------------------------------------------------- the tests

enum class store_kind { local_files, memory };

std::string store_name(const ::testing::TestParamInfo<store_kind>& info)
{
    return info.param == store_kind::local_files ? "local_files" : "memory";
}

class dataset_end_to_end : public ::testing::TestWithParam<store_kind> {
protected:
    void SetUp() override
    {
        install_json_columns();
        if (GetParam() == store_kind::local_files) {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_e2e_XXXXXX").string();
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            root_ = pattern;
            location_ = (root_ / "dataset").string() + "/";
        } else {
            location_ = fresh_memory_location("end-to-end");
        }
    }
    void TearDown() override
    {
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    // Creates the dataset, adds the three columns to "main" and appends
    // every row in batches, committing after every `batches_per_commit`
    // batches and after the last; answers the version of the first commit.
    std::string create_and_fill(std::int64_t batches_per_commit)
    {
        const auto ds = await(dataset::create(writer_at(location_)));
        const auto main = await(dataset::open_branch_container(ds, "main"));
        main->create_column(vector_column,
                            morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{vector_size})));
        main->create_column(number_column, int_column());
        main->create_column(label_column, morvenic_core::type::make_text());
        std::string first_version;
        std::int64_t batches = 0;
        for (std::int64_t first = 0; first < row_total; first += batch_rows) {
            await(main->append_rows({{vector_column, vectors(first, batch_rows, false)},
                                     {number_column, numbers(first, batch_rows, false)},
                                     {label_column, labels(first, batch_rows, false)}}));
            if (++batches % batches_per_commit == 0 || first + batch_rows == row_total) {
                await(main->create_transaction(std::to_string(first + batch_rows) + " rows"));
                if (first_version.empty()) {
                    first_version = head_version();
                }
            }
        }
        EXPECT_EQ(main->row_count(), static_cast<std::uint64_t>(row_total));
        EXPECT_FALSE(main->has_uncommitted_changes());
        return first_version;
    }

    // The updates of every column's plan: single rows one by one, ranges as
    // one call each.
    static void apply_updates(morvenic::data_container& main)
    {
        const auto update_column = [&](const std::string& name, const update_plan& plan, auto make_rows) {
            for (const auto row : plan.single_rows) {
                await(main.update_row(row, name, make_rows(row, 1, true)[0]));
            }
            for (const auto& [first, last] : plan.ranges) {
                await(main.update_rows(first, last, name, make_rows(first, last - first, true)));
            }
        };
        update_column(vector_column, vector_plan(), vectors);
        update_column(number_column, number_plan(), numbers);
        update_column(label_column, label_plan(), labels);
    }

    // "main" of the dataset opened for writing anew.
    std::pair<std::shared_ptr<dataset>, std::shared_ptr<morvenic::data_container>> open_for_writing() const
    {
        auto ds = await(dataset::open_log(writer_at(location_)));
        auto main = await(dataset::open_branch_container(ds, "main"));
        return {std::move(ds), std::move(main)};
    }

    std::string head_version() const
    {
        const auto opened = open_read_only(location_, std::nullopt);
        return opened.table->snapshot()->version;
    }

    // Local files: a child process opens the dataset and reads it. Memory:
    // a new log and view in this process do.
    void expect_reopened_reads(state s, const std::optional<std::string>& version = std::nullopt)
    {
        SCOPED_TRACE(std::string("reopened, ") + state_name(s) + (version ? " at " + *version : " at the head"));
        if (GetParam() == store_kind::memory) {
            EXPECT_EQ(problems_of(*open_read_only(location_, version).table, s), "");
            return;
        }
        environment_list env = {{location_variable, location_}, {state_variable, state_name(s)}};
        env.emplace_back(version_variable, version.value_or(""));
        const auto output = (root_ / ("child-" + std::to_string(++children_) + ".txt")).string();
        const auto [status, text] = wait_child(start_child(child_test, env, output), std::chrono::seconds(120));
        EXPECT_EQ(status, 0) << text;
        EXPECT_TRUE(passed_one(text)) << text;
    }

    std::filesystem::path root_;
    std::string location_;
    int children_ = 0;
};

TEST_P(dataset_end_to_end, rows_written_updated_and_of_the_first_version_read_back_exactly)
{
    // One commit of every row.
    const auto first_version = create_and_fill(row_total / batch_rows);
    ASSERT_FALSE(first_version.empty());
    expect_reopened_reads(state::appended);

    {
        const auto [ds, main] = open_for_writing();
        ASSERT_EQ(main->row_count(), static_cast<std::uint64_t>(row_total));
        apply_updates(*main);
        // The writer reads its own uncommitted values.
        EXPECT_EQ(problems_of(*main, state::updated), "");
        await(main->create_transaction("updated rows"));
        EXPECT_EQ(problems_of(*main, state::updated), "");
    }
    const auto second_version = head_version();
    EXPECT_NE(second_version, first_version);
    expect_reopened_reads(state::updated);

    // The first version keeps its values, read here and by a new process.
    EXPECT_EQ(problems_of(*open_read_only(location_, first_version).table, state::appended), "");
    expect_reopened_reads(state::appended, first_version);
    expect_reopened_reads(state::updated, second_version);
}

// Reads every row of every column on its own and compares it with the values
// of the state.
std::string problems_of_rows_read_alone(const morvenic::impl::data_container_base& table, state s)
{
    mismatches found;
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(table.row_count()); ++row) {
        check_vector_row(await(column_named(table, vector_column).request_sample(row, {})), row, s, found);
        check_number_row(await(column_named(table, number_column).request_sample(row, {})), row, s, found);
        check_label_row(await(column_named(table, label_column).request_sample(row, {})), row, s, found);
    }
    return found.empty() ? std::string() : found.text();
}

TEST_P(dataset_end_to_end, every_row_read_alone_holds_the_values_written)
{
    // A block per batch: the short update ranges cross from one block into
    // the next.
    create_and_fill(1);
    const auto [ds, main] = open_for_writing();
    apply_updates(*main);
    // Stored rows and rows with new values still in memory.
    EXPECT_EQ(problems_of_rows_read_alone(*main, state::updated), "");
    await(main->create_transaction("updated rows"));
    const auto reopened = open_read_only(location_, std::nullopt);
    EXPECT_EQ(column_named(*reopened.table, number_column).chunk_boundaries().size(),
              static_cast<std::size_t>(row_total / batch_rows));
    EXPECT_EQ(problems_of(*reopened.table, state::updated), "");
    EXPECT_EQ(problems_of_rows_read_alone(*reopened.table, state::updated), "");
}

INSTANTIATE_TEST_SUITE_P(, dataset_end_to_end, ::testing::Values(store_kind::local_files, store_kind::memory),
                         store_name);

} // namespace
} // namespace morvenic_test
