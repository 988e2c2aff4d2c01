// Restoring views from the chains they store: the source reopened, the
// queries re-run in order, every failure carried to the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvenic_api/versions/view_chain.hpp"
#include "sqx/compile/exception.hpp"
#include "support/process_queues.hpp"
#include "view_support.hpp"

namespace api_test {
namespace {

class view_chain : public ::testing::Test {
protected:
    // A fixture member outlives the locals of the test body, so the queues are still there while
    // the datasets and views of a test are destroyed.
    test_support::process_queues queues_;
};

// A dataset's own description is one location; a chain holds it in an array.
std::string chain_text(const heimdall::dataset_view& v)
{
    // A query view already gives an array and is dumped as it is; a dataset gives a single object,
    // which becomes the only element of a new array.
    auto j = v.to_json();
    if (!j.is_array()) {
        auto chain = icm::json::array();
        chain.push_back(std::move(j));
        return chain.dump();
    }
    return j.dump();
}

// Goes through text, so the restored view can share nothing with the stored one except what the
// chain describes.
view_ptr restored(const heimdall::dataset_view& v)
{
    return await(morvenic_api::restore_view(chain_text(v)));
}

TEST_F(view_chain, a_restored_view_shows_the_rows_of_the_stored_one)
{
    scored_dataset data("chain_round_trip");
    const view_ptr ro = data.read_only();
    struct row {
        std::vector<std::string> queries;
        std::vector<std::int64_t> ids;
    };
    // With scores 40, 10, 30, 20 for ids 1 to 4, "score > 15" drops id 2, and ordering the rest by
    // score gives 20, 30, 40, which is ids 4, 3, 1. In the two-step case the second query sees
    // only the rows the first one kept and takes the top two, 40 and 30, so ids 1 and 3.
    const std::vector<row> cases = {
        {{}, {1, 2, 3, 4}},
        {{"SELECT * WHERE score > 15"}, {1, 3, 4}},
        {{"SELECT id WHERE score > 15 ORDER BY score"}, {4, 3, 1}},
        {{"SELECT * WHERE score > 15", "SELECT * ORDER BY score DESC LIMIT 2"}, {1, 3}},
        {{"SELECT * WHERE score > 5", "SELECT * WHERE id > 1", "SELECT * ORDER BY id DESC"}, {4, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queries.empty() ? std::string("(dataset)") : c.queries.back());
        view_ptr v = ro;
        for (const auto& q : c.queries) {
            // Each query runs over the view of the one before it, so the stored chain has to keep
            // their order.
            v = run(q, v);
        }
        // Checks the original view first, so that a wrong query result is not mistaken for a
        // failed restore.
        ASSERT_EQ(ids_of(*v), c.ids);
        const auto again = restored(*v);
        ASSERT_TRUE(again);
        EXPECT_NE(again.get(), v.get());
        EXPECT_EQ(ids_of(*again), c.ids);
        // Storing the restored view gives the same text again, so repeated saving and restoring
        // does not alter a chain.
        EXPECT_EQ(chain_text(*again), chain_text(*v));
        // The source alone is the read-only dataset itself.
        EXPECT_EQ(dynamic_cast<morvenic_api::read_only_dataset*>(again.get()) != nullptr, c.queries.empty());
    }
}

TEST_F(view_chain, a_query_over_an_older_version_restores_that_version)
{
    scored_dataset data("chain_version");
    const auto old = run("SELECT * WHERE score > 15", data.read_only());
    // Stored before the append. The new rows score 50 and 60 and would both pass the filter, so
    // their absence after the restore shows that the chain holds on to its version.
    const auto stored = old->to_json().dump();
    data.append({5, 6}, {50, 60});
    const auto again = await(morvenic_api::restore_view(stored));
    EXPECT_EQ(ids_of(*again), (std::vector<std::int64_t>{1, 3, 4}));
    // The newest state is one open away.
    EXPECT_EQ(ids_of(*run("SELECT * WHERE score > 15", data.read_only())), (std::vector<std::int64_t>{1, 3, 4, 5, 6}));
}

TEST_F(view_chain, a_query_source_names_its_own_from_and_opens_no_location)
{
    scored_dataset data("chain_from");
    // The null and the empty object ahead of the query are passed over, which makes the query the
    // source. In a raw literal the backslashes stay in the text, so the JSON parser sees escaped
    // quotes around the location. Scores 10, 30 and 20 are below 35, giving ids 2, 3 and 4.
    const std::string chain =
        R"([null, {}, {"query_string": "SELECT id FROM \")" + data.url + R"(\" WHERE score < 35"}])";
    EXPECT_EQ(ids_of(*await(morvenic_api::restore_view(chain))), (std::vector<std::int64_t>{2, 3, 4}));
}

TEST_F(view_chain, empty_and_malformed_chains)
{
    scored_dataset data("chain_malformed");
    const auto location = data.read_only()->to_json().dump();
    // A chain with nothing to open is not an error: the promise succeeds with a null view, which
    // callers have to check for.
    for (const std::string text : {"[]", "null", "{}", "[null, {}, []]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(await(morvenic_api::restore_view(text)), nullptr);
    }
    // These throw from the call itself, before there is a result to await.
    for (const std::string text : {R"({"a": 1})", "5", R"("text")"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)morvenic_api::restore_view(text), std::exception);
    }
    // A "query_string" that is not text fails while the chain is built.
    EXPECT_THROW((void)morvenic_api::restore_view("[" + location + R"(, {"query_string": 3}])"), std::exception);
    // An empty source query is no query: the element is a location, and
    // this one names none.
    EXPECT_EQ(
        thrown_text<std::invalid_argument>([&] { (void)morvenic_api::restore_view(R"([{"query_string": ""}])"); }),
        "Invalid JSON for morvlog");
}

// Unlike a malformed chain, a query that fails does not throw from restore_view; its error arrives
// through the returned promise, where failure_text picks it up.
TEST_F(view_chain, a_failing_step_ends_the_chain_with_its_error)
{
    scored_dataset data("chain_failures");
    const auto location = data.read_only()->to_json().dump();
    struct row {
        std::string steps;
        std::string error_start;
    };
    // In the last case the third query is valid, but the error of the second is the one reported.
    // Counting from zero, position 12 of "SELECT nope WHERE" is the start of WHERE, the last word
    // of the text.
    const std::vector<row> cases = {
        // An element without a query runs the empty query: refused, never skipped.
        {R"({"type": "chained_dataset_view"})", "Pos 0 - syntax error"},
        {R"(7)", "Pos 0 - syntax error"},
        {R"({"query_string": "SELECT * WHERE score > 15"}, {"query_string": "SELECT nope WHERE"},
            {"query_string": "SELECT * WHERE id > 0"})",
         "Pos 12 - syntax error, unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        const auto text =
            failure_text<sqx::exception>(morvenic_api::restore_view("[" + location + "," + c.steps + "]"));
        // Searching backwards from position 0 makes this a prefix test, so the rest of the message
        // may vary.
        EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
    }
}

TEST_F(view_chain, locations_outside_the_dataset_schemes_are_refused)
{
    const std::vector<std::string> refused = {"ftp://host/x/", "tmp://x/", "javascript://x", "zz://x/"};
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        // Only the location differs between the cases; the reader, its parameters and the branch
        // have the same form throughout.
        const auto chain = R"([{"reader": {"url": ")" + url + R"(", "params": {}}, "branch_id": "main"}])";
        EXPECT_THROW((void)morvenic_api::restore_view(chain), std::invalid_argument);
    }
    // A missing reader, a location that is not text and an array in place of an object all end in
    // the same message.
    for (const std::string location : {R"({"branch_id": "main"})", R"({"reader": {"url": 5}})", R"(["x"])"}) {
        SCOPED_TRACE(location);
        EXPECT_EQ(thrown_text<std::invalid_argument>(
                      [&] { (void)morvenic_api::open_view_from_json(icm::json::parse(location)); }),
                  "Invalid JSON for morvlog");
    }
}

// Every cut and a byte flip at every position of a stored chain: the restore
// throws, fails its promise, or yields a view; it never reads past the text.
TEST_F(view_chain, truncated_and_mutated_chains_fail_cleanly)
{
    scored_dataset data("chain_mutations");
    const auto text = run("SELECT * WHERE score > 15", data.read_only())->to_json().dump();
    // The await sits inside the try block, so an immediate throw and a failed promise are both
    // accepted, as is a null view. An exception of another type would still fail the test.
    const auto attempt = [](const std::string& chain) {
        try {
            auto restored = morvenic_api::restore_view(chain);
            (void)await(std::move(restored));
        } catch (const std::exception&) {
        }
    };
    // Starts with the empty text and stops one byte short of the whole, which is restored at the
    // end.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        attempt(text.substr(0, cut));
    }
    for (std::size_t at = 0; at < text.size(); at += 3) {
        SCOPED_TRACE(at);
        // Covers an embedded null, characters that break strings and nesting, and a byte that
        // never occurs in valid UTF-8.
        for (const char replacement : {'\0', '"', '[', '}', '\xff'}) {
            auto mutated = text;
            mutated[at] = replacement;
            attempt(mutated);
        }
    }
    // The intact text must still restore after all the failed attempts.
    EXPECT_EQ(ids_of(*await(morvenic_api::restore_view(text))), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST_F(view_chain, layers_apply_in_order_over_a_base)
{
    scored_dataset data("chain_layers");
    // The order shows in the result: filtering first leaves 40, 30 and 20, and the lowest two are
    // ids 4 and 3. Taking the lowest two first would pick 10 and 20, and the filter would then
    // leave id 4 alone.
    const auto layers = icm::json::parse(
        R"([{"query_string": "SELECT * WHERE score > 15"}, {"query_string": "SELECT * ORDER BY score LIMIT 2"}])");
    // The base is handed over without being awaited here.
    auto base = morvenic_api::open_view_from_json(data.read_only()->to_json());
    EXPECT_EQ(ids_of(*await(morvenic_api::apply_view_layers(layers, std::move(base)))),
              (std::vector<std::int64_t>{4, 3}));
}

} // namespace
} // namespace api_test
