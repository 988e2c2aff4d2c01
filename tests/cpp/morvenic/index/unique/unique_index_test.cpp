// The unique index: its blocks, read back by an independent datafile reader
// and compared with the values written, and the checks at commit against
// the covered rows, the unindexed tail, deletes and updates.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvlog/operations/index_block_operations.hpp"

namespace {

using morvenic::indexing_mode;
using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::failure_text;
using morvenic_test::ints;
using morvenic_test::texts;

// Runs a container with a unique index on its one column, "id", through real commits, and checks
// both the block files written and the commits refused. The usual path is to create the column and
// index, commit some rows with or without blocks, leave an append or update pending, then turn the
// next commit into a string and compare it with the exact violation text. Dataset state lives in
// the fixture, so a test that loops over a table restarts it before each case. The final test runs
// commits, reads and refused duplicates on several threads at once.
template <typename T>
nd::array values_of(std::initializer_list<T> values)
{
    icm::vector<T> held;
    for (const auto& v : values) {
        held.push_back(v);
    }
    return nd::impl::make_vector_array(std::move(held));
}

// The empty shape makes each row a single scalar of dtype `d`; the float32, float16 and bfloat16
// cases get their columns this way.
morvenic_core::type scalar_column(nd::dtype d)
{
    return morvenic_core::type::make_generic(nd::type(d, icm::shape{}));
}

// unique_container hands the pair to create_index. The holder built by hand in the rows-per-block
// test takes the index kind alone.
const morvenic_core::index_type unique_type{morvenic_core::morvenic_index_type::unique,
                                            morvenic_core::index_category::unique_index};

// `writer_` and `branch_` come from the base fixture; the helpers here read files through the one
// and replace the other between table cases.
class unique_index : public morvenic_test::container_test {
protected:
    std::shared_ptr<morvenic::data_container> unique_container(const morvenic_core::type& type)
    {
        auto c = open();
        // The first column created is column 0, which the next line looks up. Column and index are
        // committed before any row exists, so later commits carry only row changes.
        c->create_column("id", type);
        c->get_column(0)->create_index(unique_type);
        await(c->create_transaction());
        return c;
    }

    // Commits `values` with blocks built for them (always) or left to the
    // unindexed tail (off).
    static void commit(morvenic::data_container& c, indexing_mode mode, nd::array values)
    {
        // The mode is chosen before the append, so both the append and the commit run under it.
        c.set_indexing_mode(mode);
        await(c.append_rows({{"id", std::move(values)}}));
        await(c.create_transaction());
    }

    // The inner cast is dereferenced at once, so "id" has to be a column_view. The outer cast
    // gives null for another kind of holder, which the first block test asserts against.
    static std::shared_ptr<morvenic::impl::unique_index_holder> holder_of(const morvenic::data_container& c)
    {
        return std::dynamic_pointer_cast<morvenic::impl::unique_index_holder>(
            std::dynamic_pointer_cast<morvenic::column_view>(column_named(c, "id"))->holder());
    }

    // The reader is picked by the format the file itself records and fetches through the writer's
    // storage, so the contents are checked without going through the index holder.
    nd::array read_file(const morvenic_core::datafile& file)
    {
        auto reader = morvenic_core::make_datafile_reader(file->format, file, writer_->get_reader());
        return await(reader->all_values());
    }

    // A new dataset for the next case of a table.
    void restart()
    {
        // GoogleTest runs these once per test, not once per table row, so they are called by hand.
        // The table loops declare their container inside the loop body, which releases it before
        // the next restart.
        TearDown();
        SetUp();
        // The branch object is replaced as well, so the next case does not go on with the one the
        // last case committed through.
        branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
    }

    // The result of committing the change, "" when it lands.
    static std::string commit_result(morvenic::data_container& c)
    {
        // Only a uniqueness violation becomes text. Another exception passes through and fails the
        // test, so it cannot be mistaken for a refused duplicate.
        try {
            await(c.create_transaction());
            return "";
        } catch (const morvenic::uniqueness_violation_exception& e) {
            return e.what();
        }
    }
};

// Rebuilds the whole message, so the cases pin the printed form of the value as well as the
// refusal.
std::string violation(const std::string& value)
{
    return "Uniqueness constraint violated for column 'id': duplicate value '" + value + "'";
}

TEST_F(unique_index, a_block_stores_every_distinct_value_with_the_positions_holding_it)
{
    auto c = unique_container(morvenic_test::int_column());
    commit(*c, indexing_mode::always, ints({30, -5, 12, 7, 100}));
    const auto holder = holder_of(*c);
    ASSERT_NE(holder, nullptr);
    const auto blocks = holder->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    // The block's data is cast without a runtime check, relying on the unique index keeping its
    // blocks in the inverted index's structure. `blocks` stays a named local because `data` refers
    // into what it holds.
    const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks[0].data.get());
    ASSERT_TRUE(data.documentLengthFile);
    // A row counts as one token, so five rows with five tokens average 1.0.
    EXPECT_EQ(data.avgDocLength, 1.0);
    // The start and end tokens are the smallest and largest keys, not the first and last rows
    // written: the rows begin with 30, yet the start is -5.
    EXPECT_EQ(data.startToken.value<std::int64_t>(0), -5);
    EXPECT_EQ(data.endToken.value<std::int64_t>(0), 100);
    ASSERT_EQ(data.invertedIndexData.size(), 1u);
    // The key, position and frequency files run in parallel: entry k of each describes the same
    // key. Keys are in ascending order, so 12, written third, is entry 2 and holds position 2.
    const auto keys = read_file(data.invertedIndexData[0].invertedTokenFile);
    const auto positions = read_file(data.invertedIndexData[0].invertedDocidsFile);
    // Each part stores its term frequencies too, as an inverted block does.
    ASSERT_TRUE(data.invertedIndexData[0].invertedTermFrequencyFile);
    const auto frequencies = read_file(data.invertedIndexData[0].invertedTermFrequencyFile);
    // Written: 30 -5 12 7 100 at positions 0..4.
    const std::vector<std::pair<std::int64_t, std::int32_t>> expected{{-5, 1}, {7, 3}, {12, 2}, {30, 0}, {100, 4}};
    ASSERT_EQ(keys.size(), expected.size());
    ASSERT_EQ(positions.size(), expected.size());
    ASSERT_EQ(frequencies.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(keys.value<std::int64_t>(k), expected[k].first);
        // An entry is a list of row positions. With distinct values it has exactly one element.
        const nd::array held = positions[k];
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.value<std::int32_t>(0), expected[k].second);
        // A row holds its one value once.
        const nd::array counted = frequencies[k];
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_EQ(counted.value<std::int32_t>(0), 1);
    }
    // Lengths are stored by row, not by key, hence five entries for the five rows.
    const auto lengths = read_file(data.documentLengthFile);
    ASSERT_EQ(lengths.size(), 5u);
    EXPECT_EQ(lengths.value<std::int32_t>(4), 1);
}

// Splitting texts into words would give the keys blue, car and red. Here "red car" stays whole and
// sorts after "red", its own prefix.
TEST_F(unique_index, a_text_block_keeps_each_whole_text_as_one_key)
{
    auto c = unique_container(morvenic_core::type::make_text());
    commit(*c, indexing_mode::always, texts({"red car", "red", "blue"}));
    const auto blocks = holder_of(*c)->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    const auto& data = *static_cast<const morvenic::impl::inverted_hmaps_t*>(blocks[0].data.get());
    ASSERT_EQ(data.invertedIndexData.size(), 1u);
    const auto keys = read_file(data.invertedIndexData[0].invertedTokenFile);
    EXPECT_EQ(nd::to_json(keys).dump(), R"(["blue","red","red car"])");
}

TEST_F(unique_index, rows_per_block_follow_the_first_blocks_average_length)
{
    struct row {
        std::optional<double> average;
        std::uint64_t rows;
    };
    // The expected count is 2000000 divided by the average length, with the fraction dropped:
    // 2000000 / 3 gives 666666. Without a block, or with an average of zero or NaN, which cannot
    // serve as a divisor, it stays at 2000000.
    const std::vector<row> cases{
        {std::nullopt, 2000000},
        {2.0, 1000000},
        {3.0, 666666},
        {0.0, 2000000},
        {std::numeric_limits<double>::quiet_NaN(), 2000000},
    };
    auto c = unique_container(morvenic_test::int_column());
    // Indexing is off, so these two rows have no block of their own and are there for the
    // hand-made block to cover.
    commit(*c, indexing_mode::off, ints({1, 2}));
    for (const auto& [average, rows] : cases) {
        SCOPED_TRACE(average ? std::to_string(*average) : "no block");
        // Each case needs its own holder, since the first block applied decides the result and one
        // left from an earlier case would fix it.
        auto holder = std::make_shared<morvenic::impl::unique_index_holder>(
            std::dynamic_pointer_cast<morvenic::column_view>(column_named(*c, "id")),
            morvenic_core::morvenic_index_type::unique);
        if (average) {
            morvenic::impl::add_inverted_block_op op;
            op.columnId = 0;
            const auto ids = morvenic_test::row_ids_of(*c);
            // The range starts at the id of the first row, and 2 matches the two rows committed
            // above. The block gets an average length but no files, as the row count needs nothing
            // else.
            op.range = morvenic::impl::index_row_range{ids.row_id_at(0), 2};
            auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
            data->avgDocLength = *average;
            op.data = data;
            ASSERT_FALSE(c->with_state([&] { return holder->apply_block(op, c->row_ids()); }));
        }
        EXPECT_EQ(holder->rows_per_block(), rows);
    }
}

// Each case commits its rows (in blocks, or left unindexed), optionally
// deletes row positions and commits that, then appends its change.
struct duplicate_case {
    std::string name;
    // Each entry is one commit, made in this order, so a case can put a tail behind a block or one
    // block behind another.
    std::vector<std::pair<indexing_mode, std::vector<std::int64_t>>> committed;
    // Positions count from 0 over the committed rows; an empty list skips the delete and its
    // commit.
    std::vector<std::int64_t> deleted_positions;
    std::vector<std::int64_t> appended;
    // The full violation text, or "" when the commit must land.
    std::string expected;
};

// Does the work of values_of for a vector, since the case tables hold their values as vectors and
// not as initializer lists.
nd::array int_rows(const std::vector<std::int64_t>& values)
{
    icm::vector<std::int64_t> held;
    for (auto v : values) {
        held.push_back(v);
    }
    return nd::impl::make_vector_array(std::move(held));
}

TEST_F(unique_index, appended_values_are_checked_against_blocks_and_the_unindexed_tail)
{
    using m = indexing_mode;
    // Fresh values placed before the duplicate, such as 7 ahead of 42, must pass without hiding
    // it. In the last case 2^53 + 1 has no exact double, so the message shows its neighbour
    // 9007199254740992 while the value held is 9007199254740993.
    const std::vector<duplicate_case> cases{
        {"in a block", {{m::always, {1, 2, 42}}}, {}, {7, 42}, violation("42")},
        {"in the unindexed tail", {{m::off, {1, 2, 42}}}, {}, {42}, violation("42")},
        {"in the tail after a block", {{m::always, {1, 2}}, {m::off, {42, 5}}}, {}, {42}, violation("42")},
        {"in the block before a tail", {{m::always, {1, 42}}, {m::off, {3, 5}}}, {}, {42}, violation("42")},
        {"in a later block", {{m::always, {1, 2}}, {m::always, {8, 42}}}, {}, {42}, violation("42")},
        {"in a segment of many keys",
         {{m::always,
           [] {
               // The keys are the multiples of 3 from 0 to 8997. The appended 2 and 4 fall between
               // neighbouring keys and must not match, while 2997 is 3 * 999 and must.
               std::vector<std::int64_t> v;
               for (std::int64_t i = 0; i < 3000; ++i) {
                   v.push_back(3 * i);
               }
               return v;
           }()}},
         {},
         {2, 4, 2997},
         violation("2997")},
        {"inside one append", {{m::always, {1}}}, {}, {42, 3, 42}, violation("42")},
        {"nowhere", {{m::always, {1, 2}}, {m::off, {3}}}, {}, {4, 5}, ""},
        {"deleted from a block", {{m::always, {1, 42, 3}}}, {1}, {42}, ""},
        {"deleted from the tail", {{m::off, {1, 42, 3}}}, {1}, {42}, ""},
        {"still held after another row's delete", {{m::always, {1, 42, 3}}}, {0}, {42}, violation("42")},
        {"beyond 2^53", {{m::always, {9007199254740993}}}, {}, {9007199254740993}, violation("9007199254740992")},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        restart();
        auto c = unique_container(morvenic_test::int_column());
        for (const auto& [mode, values] : t.committed) {
            commit(*c, mode, int_rows(values));
        }
        if (!t.deleted_positions.empty()) {
            // The delete gets its own commit, so the append below is checked against a state that
            // has already lost the row.
            c->delete_rows(t.deleted_positions);
            await(c->create_transaction());
        }
        await(c->append_rows({{"id", int_rows(t.appended)}}));
        EXPECT_EQ(commit_result(*c), t.expected);
    }
}

TEST_F(unique_index, a_change_is_checked_against_the_state_it_follows_not_its_own_rows)
{
    auto c = unique_container(morvenic_test::int_column());
    commit(*c, indexing_mode::off, ints({1}));
    // The change's rows are in the container's rows already; they must not
    // meet themselves in the unindexed tail.
    await(c->append_rows({{"id", ints({2, 3})}}));
    // A second append to the same change: both sets of rows are pending together when the commit
    // checks them.
    await(c->append_rows({{"id", ints({4})}}));
    EXPECT_EQ(commit_result(*c), "");
    // A newly opened container starts from the commit that just landed, so 4 now belongs to the
    // earlier state and is refused.
    auto other = open_fresh();
    await(other->append_rows({{"id", ints({4})}}));
    EXPECT_EQ(commit_result(*other), violation("4"));
}

struct update_case {
    std::string name;
    indexing_mode mode;
    // Row position -> new value.
    std::map<std::int64_t, std::int64_t> updates;
    std::vector<std::int64_t> appended;
    std::string expected;
};

TEST_F(unique_index, updated_rows_may_keep_or_exchange_their_values)
{
    using m = indexing_mode;
    // Committed: 10 20 30.
    const std::vector<update_case> cases{
        {"keeps its own value", m::always, {{0, 10}}, {}, ""},
        {"exchanges with another updated row", m::always, {{0, 20}, {1, 10}}, {}, ""},
        {"exchanges in the tail", m::off, {{0, 20}, {1, 10}}, {}, ""},
        {"takes another row's value", m::always, {{0, 30}}, {}, violation("30")},
        {"takes a tail row's value", m::off, {{2, 10}}, {}, violation("10")},
        {"an append takes an updated row's old value", m::always, {{0, 11}}, {10}, violation("10")},
    };
    // Updated rows are compared without the old values of the rows being updated, which lets two
    // rows swap. An appended value still meets those old values: changing 10 to 11 and appending
    // 10 is refused, although 11 20 30 10 would hold no duplicate.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        restart();
        auto c = unique_container(morvenic_test::int_column());
        commit(*c, t.mode, ints({10, 20, 30}));
        for (const auto& [row, value] : t.updates) {
            // Rows are updated one call at a time. A swap on 10 20 30 passes through 20 20 30
            // before reaching 20 10 30, so uniqueness can only be judged at the commit.
            await(c->update_row(row, "id", values_of<std::int64_t>({value})[0]));
        }
        if (!t.appended.empty()) {
            await(c->append_rows({{"id", int_rows(t.appended)}}));
        }
        EXPECT_EQ(commit_result(*c), t.expected);
    }
}

TEST_F(unique_index, text_and_float_values_follow_their_equality)
{
    struct value_case {
        std::string name;
        morvenic_core::type type;
        indexing_mode mode;
        nd::array committed;
        nd::array appended;
        std::string expected;
    };
    // NaN is unequal even to itself, so a column may hold it repeatedly, whether the earlier one
    // sits in a block or in the tail.
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto f32 = scalar_column(nd::dtype::float32);
    const auto f16 = scalar_column(nd::dtype::float16);
    const auto text = morvenic_core::type::make_text();
    // Floats are printed through double, so float32 0.1 appears as 0.10000000149011612. Texts
    // match only as a whole: "red" is free although "red car" is held.
    const std::vector<value_case> cases{
        {"a whole text", text, indexing_mode::always, texts({"red car", "blue"}), texts({"red car"}),
         violation("red car")},
        {"a word of a text", text, indexing_mode::always, texts({"red car", "blue"}), texts({"red"}), ""},
        {"a text in the tail", text, indexing_mode::off, texts({"red car", "blue"}), texts({"blue"}),
         violation("blue")},
        {"float32 NaN in a block", f32, indexing_mode::always, values_of<float>({nan, 1.5f}), values_of<float>({nan}),
         ""},
        {"float32 NaN in the tail", f32, indexing_mode::off, values_of<float>({nan, 1.5f}), values_of<float>({nan}),
         ""},
        // The message names the value the dataset holds.
        {"float32 -0 meets 0", f32, indexing_mode::always, values_of<float>({0.0f}), values_of<float>({-0.0f}),
         violation("0")},
        {"float32 0.1", f32, indexing_mode::always, values_of<float>({0.1f}), values_of<float>({0.1f}),
         violation("0.10000000149011612")},
        {"float16 NaN in a block", f16, indexing_mode::always,
         values_of<base::half>({base::half(nan), base::half(2.0f)}), values_of<base::half>({base::half(nan)}), ""},
        {"float16 NaN in the tail", f16, indexing_mode::off, values_of<base::half>({base::half(nan), base::half(2.0f)}),
         values_of<base::half>({base::half(nan)}), ""},
        {"float16 value", f16, indexing_mode::always, values_of<base::half>({base::half(nan), base::half(2.5f)}),
         values_of<base::half>({base::half(2.5f)}), violation("2.5")},
        {"bfloat16 NaN", scalar_column(nd::dtype::bfloat16), indexing_mode::always,
         values_of<base::bfloat16>({base::bfloat16(nan)}), values_of<base::bfloat16>({base::bfloat16(nan)}), ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        restart();
        auto c = unique_container(t.type);
        commit(*c, t.mode, t.committed);
        await(c->append_rows({{"id", t.appended}}));
        EXPECT_EQ(commit_result(*c), t.expected);
    }
}

TEST_F(unique_index, commits_run_clean_while_other_threads_read_and_check)
{
    auto c = unique_container(morvenic_test::int_column());
    // The value 0 is committed before any thread starts, so the duplicates thread has something to
    // collide with from its first attempt.
    commit(*c, indexing_mode::always, ints({0}));
    constexpr int commits = 12;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread writer([&] {
        for (std::int64_t i = 1; i <= commits; ++i) {
            // Even values get a block and odd ones stay in the tail, so the readers and the
            // duplicate checks meet both layouts while they change.
            commit(*c, i % 2 == 0 ? indexing_mode::always : indexing_mode::off, ints({i}));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // The count is taken first and exactly that many rows are requested. Rows are only
                // added in this test, so the range remains valid if a commit lands between the two
                // calls.
                const auto rows = static_cast<std::int64_t>(c->row_count());
                const auto read = await(column_named(*c, "id")->request_range(0, rows, {}, nullptr));
                EXPECT_EQ(static_cast<std::int64_t>(read.size()), rows);
                (void)holder_of(*c)->blocks();
            }
        });
    }
    // A second writer keeps trying to commit a value the first one holds.
    std::thread duplicates([&] {
        for (int i = 0; i < 4; ++i) {
            // Each attempt opens its own container, so it starts from a recent commit and carries
            // no rows from a refused one.
            auto other = open_fresh();
            await(other->append_rows({{"id", ints({0})}}));
            if (commit_result(*other) == violation("0")) {
                ++refused;
            }
        }
    });
    // The writer is joined before the readers because it sets `done`, the flag that ends their
    // loops.
    writer.join();
    duplicates.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(refused.load(), 4);
    std::set<std::int64_t> seen;
    // Reads the 13 rows expected, 0 to 12. A set of 13 different values shows that no commit was
    // lost and that no refused 0 slipped in among them.
    const auto all = await(column_named(*open_fresh(), "id")->request_range(0, commits + 1, {}, nullptr));
    for (std::uint64_t i = 0; i < all.size(); ++i) {
        seen.insert(all.value<std::int64_t>(i));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(commits + 1));
}

} // namespace
