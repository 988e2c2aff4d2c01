// Tags of query result views and their opens: what each kind of view
// stores, and that opening gives back the tagged rows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/bridges/pg_query_hook.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvenic_api/versions/view_chain.hpp"
#include "morvenic_api/versions/view_tags.hpp"
#include "morvlog/log/exceptions.hpp"
#include "sqx/compile/exception.hpp"
#include "support/process_queues.hpp"
#include "view_support.hpp"

namespace api_test {
namespace {

using row_selection = icm::index_mapping_t<std::int64_t>;

class view_tags : public ::testing::Test {
protected:
    // Held by the fixture, so it exists for the whole body of each test, including the threads
    // that the last test starts and joins.
    test_support::process_queues queues_;
};

// Tags and waits, so a refusal would throw here. The tests of refusals call tag_dataset_view
// directly, because failure_text takes the unfinished result. By default the tag is pinned to the
// version of the view; passing false makes one that follows the branch head.
morvenic_api::tag tag_of(const view_ptr& view, const std::string& name, bool fixed_version = true)
{
    return await(morvenic_api::tag_dataset_view(name, "m", view, fixed_version));
}

// Also checks which form was stored: std::get throws std::bad_variant_access when the record holds
// a query text instead of a row selection.
std::vector<std::int64_t> stored_rows(const morvenic_api::tag& t)
{
    std::vector<std::int64_t> out;
    const auto& rows = std::get<row_selection>(t.record()->query);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out.push_back(rows[i]);
    }
    return out;
}

TEST_F(view_tags, each_kind_of_view_stores_what_reproduces_its_rows)
{
    scored_dataset data("tags_kinds");
    enum class stored { rows_and_query, query_only };
    struct row {
        std::string query;
        stored what;
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> ids;
    };
    // Rows are positions in the source dataset and ids are the values read there, one higher than
    // the position: rows 1, 3, 2 read as ids 2, 4, 3. A query over all columns is stored as rows,
    // in result order and also when nested. One that narrows the columns cannot be rebuilt from
    // row positions, so its text is stored.
    const std::vector<row> cases = {
        {"SELECT * WHERE score > 15", stored::rows_and_query, {0, 2, 3}, {1, 3, 4}},
        {"SELECT * ORDER BY score LIMIT 3", stored::rows_and_query, {1, 3, 2}, {2, 4, 3}},
        {"SELECT * FROM (SELECT * WHERE score > 15) ORDER BY id DESC", stored::rows_and_query, {3, 2, 0}, {4, 3, 1}},
        {"SELECT id WHERE score > 15", stored::query_only, {}, {1, 3, 4}},
        {"SELECT * FROM (SELECT id WHERE score > 15)", stored::query_only, {}, {1, 3, 4}},
    };
    // Each case is tagged once per handle on the same dataset, and a name can be used once, so the
    // counter gives the ten tags separate names.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        for (const view_ptr& over : {view_ptr(data.writable), view_ptr(data.read_only())}) {
            const auto view = run(c.query, over);
            const auto made = tag_of(view, "t" + std::to_string(n++));
            EXPECT_EQ(made.version(), data.writable->version());
            EXPECT_EQ(made.query(), c.query);
            if (c.what == stored::rows_and_query) {
                EXPECT_EQ(stored_rows(made), c.rows);
            } else {
                EXPECT_EQ(std::get<std::string>(made.record()->query), c.query);
            }
            const auto opened = await(made.open());
            EXPECT_EQ(ids_of(*opened), c.ids);
            // The opened view carries the query text in its JSON even when the tag was reopened
            // from stored rows and the query did not need to run again.
            EXPECT_EQ(opened->to_json().at(1)["query_string"].get_string(), c.query);
        }
    }
}

// The same view is tagged in both ways. The pinned tag stores rows 0, 2 and 3, while the head tag
// stores the query text with an empty version, so it is evaluated against whatever the branch
// holds when it is opened.
TEST_F(view_tags, a_fixed_tag_keeps_its_rows_and_a_head_tag_follows_the_branch)
{
    scored_dataset data("tags_head");
    const auto view = run("SELECT * WHERE score > 15", data.writable);
    const auto fixed = tag_of(view, "fixed");
    const auto head = tag_of(view, "head", false);
    EXPECT_EQ(head.version(), "");
    EXPECT_EQ(std::get<std::string>(head.record()->query), "SELECT * WHERE score > 15");
    // The new row has id 5 and score 99. It passes score > 15, so the head tag must gain it, and
    // the pinned tag must not.
    data.append({5}, {99});
    EXPECT_EQ(ids_of(*await(fixed.open())), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(ids_of(*await(head.open())), (std::vector<std::int64_t>{1, 3, 4, 5}));
}

TEST_F(view_tags, views_that_cannot_be_tagged)
{
    scored_dataset data("tags_refused");
    const std::string prefix = "Cannot tag the dataset view. ";
    // The dataset itself carries no query, so there is nothing to record for it, even at a fixed
    // version.
    EXPECT_EQ(failure_text<morvenic_api::cannot_tag_view>(morvenic_api::tag_dataset_view("a", "", data.writable, true)),
              prefix + "The given view is not a result of query.");
    // A view of row 1 made without a query. Its positions mean something at one version, but a
    // head tag needs a query to run again, so this view can be pinned but cannot follow the head.
    const auto rows_only =
        heimdall_common::make_chained_dataset(data.read_only(), icm::index_mapping_t<long>::list({1}));
    EXPECT_EQ(failure_text<morvenic_api::cannot_tag_view>(morvenic_api::tag_dataset_view("b", "", rows_only, false)),
              prefix + "Cannot open a non-query view on the branch HEAD.");
    // Uncommitted rows: the source's version is the sentinel, which no commit carries.
    await(data.writable->append_rows({{"id", ints({9})}, {"score", ints({9})}}));
    const auto pending = run("SELECT * WHERE score > 15", data.writable);
    EXPECT_EQ(
        failure_text<morvlog::version_not_found_exception>(morvenic_api::tag_dataset_view("c", "", pending, true)),
        "The version 9999999999vzzzzzzzz does not exist");
    // The same uncommitted view is accepted as a head tag, since that stores an empty version and
    // needs no commit to point to. The next check reuses the name and must fail, which shows that
    // this call did store it.
    EXPECT_EQ(await(morvenic_api::tag_dataset_view("d", "", pending, false)).version(), "");
    EXPECT_EQ(failure_text<morvenic::tag_exists_exception>(morvenic_api::tag_dataset_view("d", "", pending, false)),
              "The tag d already exists");
}

TEST_F(view_tags, a_rows_tag_without_a_query_opens_its_saved_rows)
{
    scored_dataset data("tags_rows");
    // Row 3 appears twice and out of order, so a tag that sorted or deduplicated its rows would
    // fail here. Rows 3, 3, 1 must come back as ids 4, 4, 2.
    const auto rows_only =
        heimdall_common::make_chained_dataset(data.read_only(), icm::index_mapping_t<long>::list({3, 3, 1}));
    const auto made = tag_of(rows_only, "rows");
    EXPECT_EQ(stored_rows(made), (std::vector<std::int64_t>{3, 3, 1}));
    EXPECT_EQ(made.query(), std::nullopt);
    EXPECT_EQ(ids_of(*await(made.open())), (std::vector<std::int64_t>{4, 4, 2}));
}

TEST_F(view_tags, a_stored_query_that_fails_reports_its_error)
{
    scored_dataset data("tags_failing");
    const auto version = data.writable->version();
    // Creating the tag directly accepts a query on a column that does not exist; the text is not
    // run until the tag is opened, which is where the error must appear.
    await(data.writable->tag("bad", version, "", "SELECT * WHERE nope > 1", "", ""));
    const auto t = data.writable->tags()->at("bad");
    // The wording of the error is left open and the test asks for the column name in it, so it
    // catches the exception itself instead of comparing a full text.
    try {
        const auto opened = await(t.open());
        ADD_FAILURE() << "opened a view of " << opened->size() << " rows";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos) << e.what();
    }
}

TEST_F(view_tags, the_dialect_decides_who_runs_a_tag_query)
{
    scored_dataset data("tags_dialect");
    const auto version = data.writable->version();
    // The prefix keeps the tag name non-empty for the empty dialect, whose tag is called "q_".
    for (const std::string dialect : {"pg", "postgres", "PG", "sqx", ""}) {
        await(data.writable->tag("q_" + dialect, version, "", "SELECT * WHERE score > 15", dialect, "morvenic"));
    }
    const auto open = [&](const std::string& dialect) { return data.writable->tags()->at("q_" + dialect).open(); };
    const std::string missing =
        "pg-dialect query tags are not supported in this build (no pg/DuckDB query engine registered)";
    EXPECT_EQ(failure_text<morvenic_api::exception>(open("pg")), missing);
    EXPECT_EQ(failure_text<morvenic_api::exception>(open("postgres")), missing);
    // The match on the dialect is case-sensitive: "PG" is not taken for "pg", so like "sqx" and
    // the empty dialect it is run by the built-in engine, with no hook registered.
    for (const std::string dialect : {"PG", "sqx", ""}) {
        SCOPED_TRACE(dialect);
        EXPECT_EQ(ids_of(*await(open(dialect))), (std::vector<std::int64_t>{1, 3, 4}));
    }
    std::vector<std::string> seen;
    // The hook hands back the view it was given without filtering. Opening then yields all four
    // ids instead of 1, 3, 4, which proves that the built-in engine did not run the query as well.
    morvenic_api::set_pg_query_hook([&seen](view_ptr view, const std::string& query, const std::string& source) {
        seen.push_back(query + "|" + source);
        return async::make_fulfilled_promise(std::move(view));
    });
    EXPECT_EQ(ids_of(*await(open("pg"))), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(ids_of(*await(open("postgres"))), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The hook outlives this test unless it is cleared, and it refers to the local vector seen, so
    // it has to be removed before that vector is destroyed.
    morvenic_api::set_pg_query_hook({});
    EXPECT_EQ(seen, (std::vector<std::string>(2, "SELECT * WHERE score > 15|morvenic")));
}

TEST_F(view_tags, names_and_queries_round_trip_byte_exact_through_storage)
{
    scored_dataset data("tags_bytes");
    const auto version = data.writable->version();
    // Quotes, a backslash and multi-byte UTF-8 are the characters that escaping in stored JSON
    // could change.
    const std::vector<std::string> names = {"q\"uo'te", "na\xC3\xAFve \xE2\x9C\x93", "back\\slash"};
    // The added condition compares a literal with itself, and the doubled single quote is the SQL
    // escape for one quote. It is there to carry awkward bytes through the query text.
    const std::string query = "SELECT * WHERE score > 15 AND 'it''s \"\xC3\xA9\"' = 'it''s \"\xC3\xA9\"'";
    for (const auto& name : names) {
        await(data.writable->tag(name, version, "m\xC3\xA9ssage", query, "", ""));
    }
    // A fresh reader of the storage replays the tags from the commit log.
    const auto reread = data.read_only();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto t = morvenic_api::tags(reread->dataset).at(name);
        EXPECT_EQ(t.name(), name);
        EXPECT_EQ(t.query(), query);
        EXPECT_EQ(t.message(), "m\xC3\xA9ssage");
    }
}

} // namespace
} // namespace api_test

namespace api_test {
namespace {

// Threads restore stored chains and open query and row tags while another
// commits to the same dataset: every restore and open shows the rows of its
// own version, whatever the writer does meanwhile.
TEST_F(view_tags, restores_and_tag_opens_race_a_writer)
{
    scored_dataset data("tags_stress");
    const auto query = run("SELECT * WHERE score > 15", data.read_only());
    const auto stored = query->to_json().dump();
    const auto rows_tag = tag_of(query, "rows");
    const auto head_tag = tag_of(run("SELECT id WHERE score > 15", data.writable), "head", false);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Six appends with scores from 1000 to 1005, all above 15, so each one adds a row to what the
    // head tag shows.
    std::thread writer([&] {
        for (int i = 0; i < 6; ++i) {
            data.append({100 + i}, {1000 + i});
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            int runs = 0;
            // Each reader makes at least three rounds even if the writer has finished before it
            // starts. Mismatches are counted and checked after the joins.
            while (!done || runs < 3) {
                const std::vector<std::int64_t> fixed = {1, 3, 4};
                if (ids_of(*await(morvenic_api::restore_view(stored))) != fixed) {
                    bad.fetch_add(1);
                }
                if (ids_of(*await(rows_tag.open())) != fixed) {
                    bad.fetch_add(1);
                }
                // The head tag sees some prefix of the writer's commits.
                const auto head = ids_of(*await(head_tag.open()));
                // New rows come after the first ones, so a head result starts with 1, 3, 4 however
                // many appends it saw. The size is tested first so that the indexing stays in
                // range.
                if (head.size() < 3 || head[0] != 1 || head[2] != 4) {
                    bad.fetch_add(1);
                }
                ++runs;
            }
        });
    }
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // With the writer joined, the head tag must show the three original matches and all six
    // appended ones.
    EXPECT_EQ(ids_of(*await(head_tag.open())).size(), 9u);
}

} // namespace
} // namespace api_test
