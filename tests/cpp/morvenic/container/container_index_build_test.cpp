// Index blocks built after a commit, committed as a transaction of their own.
#include "base/progress_bar.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/operations/registration.hpp"
#include "support/captured_stdout.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;

// A stored index block that only records its rows.
class counted_block final : public morvenic::impl::add_indexed_block_op {
public:
    // Serves as the key in the written JSON and as the name under which SetUp registers the
    // factory; the two must agree for a stored block to be read back.
    static constexpr std::string_view name = "testCountedBlock";

    counted_block(std::uint64_t first, std::uint64_t rows) : first(first), rows(rows)
    {
        range = morvenic::impl::index_row_range{first, rows};
    }

    std::string_view type_name() const override { return name; }
    using morvlog::operation::to_json;
    // Writes one object under the type name, for example {"testCountedBlock":{"f":0,"r":2}}. The
    // factory in SetUp reads the same two fields. The using declaration above keeps the base's
    // other to_json overloads visible, which this override would otherwise hide.
    void to_json(icm::json& out) const override
    {
        out.set(std::string(name), icm::json::object({{"f", icm::json(first)}, {"r", icm::json(rows)}}));
    }
    std::string describe() const override { return "counted block"; }
    std::unique_ptr<morvlog::operation> clone() const override { return std::make_unique<counted_block>(*this); }
    // Does nothing, so applying a block hands no index data to a holder; the tests look at the
    // commits instead.
    void apply(morvenic::impl::operation_applier&) override {}
    // Only the start is mapped, the row count stays. The base's range is rebuilt from both, as it
    // would otherwise keep the old id.
    void remap_row_ids(const row_id_mapping& map) override
    {
        first = map(first);
        range = morvenic::impl::index_row_range{first, rows};
    }

    std::uint64_t first;
    std::uint64_t rows;
};

// A holder that builds one counted block per range; with `skew` each block
// claims to start that many rows later than its range.
class counting_holder final : public morvenic::impl::index_holder {
public:
    explicit counting_holder(std::uint64_t rows_per_block, std::uint64_t skew = 0)
        : index_holder({}, 0)
        , rows_per_block_(rows_per_block)
        , skew_(skew)
    {
    }

    std::uint64_t rows_per_block() const override { return rows_per_block_; }
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "counting"; }
    // Overrides the build of the whole list, so blocks come out in the order of their ranges.
    // Progress is reported after each one: with two ranges 0.5 and then 1.0, which the terminal
    // test sees as 50% and 100%.
    async::promise<block_list> build_blocks(std::vector<block_range> ranges, progress_callback progress) override
    {
        block_list built;
        for (const auto& range : ranges) {
            // The skew moves the start but not the length, so a skewed block claims the right
            // number of rows in the wrong place.
            built.push_back(std::make_unique<counted_block>(range.first_row_id + skew_, range.rows));
            progress(static_cast<double>(built.size()) / static_cast<double>(ranges.size()));
        }
        return async::make_fulfilled_promise(std::move(built));
    }

private:
    std::uint64_t rows_per_block_;
    std::uint64_t skew_;
};

class container_index_build : public morvenic_test::container_test {
protected:
    void SetUp() override
    {
        container_test::SetUp();
        // Starts from the standard registry and adds the test's block, so the ordinary operations
        // of a commit stay readable next to it.
        auto registry = morvenic::impl::make_operation_registry();
        registry->add(std::string(counted_block::name),
                      [](const icm::const_simd_json& fields) -> morvlog::operation_ptr {
                          return std::make_unique<counted_block>(fields["f"].get_uint64(), fields["r"].get_uint64());
                      });
        morvlog::set_operation_registry(std::move(registry));
    }

    std::shared_ptr<morvenic::data_container> indexed_rows(morvenic::indexing_mode mode, std::uint64_t skew = 0)
    {
        auto c = open();
        c->set_indexing_mode(mode);
        c->create_column("a", int_column());
        // Set before the commit, because the build that follows the commit uses it. At two rows
        // per block, the four rows give two blocks.
        c->column_by_id(c->column_id_by_name("a"))->set_holder(std::make_shared<counting_holder>(2, skew));
        await(c->append_rows({{"a", ints({1, 2, 3, 4})}}));
        await(c->create_transaction());
        return c;
    }

    std::vector<morvlog::commit_file> commit_files()
    {
        return await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    }
};

TEST_F(container_index_build, a_commit_is_followed_by_its_index_blocks)
{
    auto c = indexed_rows(morvenic::indexing_mode::automatic);
    // One file for the rows and one for the blocks: the index is committed separately, after the
    // data it covers.
    ASSERT_EQ(commit_files().size(), 2u);
    const auto held = c->snapshot();
    ASSERT_EQ(held->commits.size(), 2u);
    const auto& blocks = *held->commits.back();
    EXPECT_EQ(blocks.message, "Build indexes");
    ASSERT_EQ(blocks.operations.size(), 2u);
    // A cast to a reference throws when the operation is of another type, so a wrong operation
    // fails the test here.
    const auto& first = dynamic_cast<const counted_block&>(*blocks.operations[0]);
    const auto& second = dynamic_cast<const counted_block&>(*blocks.operations[1]);
    EXPECT_EQ(first.first, row_ids_of(*c).row_id_at(0));
    EXPECT_EQ(second.first, row_ids_of(*c).row_id_at(2));
    EXPECT_EQ(first.rows + second.rows, 4u);
}

TEST_F(container_index_build, a_build_on_a_terminal_shows_one_bar_per_column)
{
    const auto drawn = test_support::stdout_of(100, [&] { indexed_rows(morvenic::indexing_mode::automatic); });
    // One line made for the one column, then its bar on that line: drawn at
    // 0, then after each of the two blocks.
    EXPECT_EQ(drawn.rfind("\r\n\x1b[1A\ra|  0%|", 0), 0u) << drawn;
    // Each redraw goes up to the bar's line and returns to its start, so later states overwrite
    // earlier ones on screen while all remain in the captured text.
    const auto half = drawn.find("\x1b[1A\ra| 50%|");
    const auto full = drawn.find("\x1b[1A\ra|100%|");
    EXPECT_NE(half, std::string::npos);
    EXPECT_NE(full, std::string::npos);
    EXPECT_LT(half, full);
    // The last four bytes move the cursor down again, leaving it below the bar for later output.
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\x1b[1B");
    EXPECT_EQ(commit_files().size(), 2u);
    test_support::stdout_of(100, [] { base::progress_bar::open_group(0); });
}

TEST_F(container_index_build, a_build_without_a_terminal_draws_nothing)
{
    const auto piped = test_support::stdout_of(0, [&] { indexed_rows(morvenic::indexing_mode::automatic); });
    EXPECT_EQ(piped, "");
    // Only the drawing is left out; the blocks are still built and committed.
    EXPECT_EQ(commit_files().size(), 2u);
}

TEST_F(container_index_build, blocks_that_do_not_continue_the_covered_rows_are_never_committed)
{
    // Each block claims to start one row after its range: the first one
    // already leaves a gap, so nothing is committed and the report, which
    // tells what the stored blocks show, stays empty.
    auto c = indexed_rows(morvenic::indexing_mode::automatic, 1);
    // Only the commit of the rows exists. Nothing is covered yet, so a block must start at the
    // first row, and the skewed one starts at the second.
    EXPECT_EQ(commit_files().size(), 1u);
    EXPECT_TRUE(c->integrity_report().empty());
}

TEST_F(container_index_build, indexing_off_builds_nothing)
{
    // The returned container is dropped, since the number of files in storage is all that matters
    // here.
    indexed_rows(morvenic::indexing_mode::off);
    EXPECT_EQ(commit_files().size(), 1u);
}

} // namespace
