// Finding a version of a history by position and by id.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"

namespace api_test {
namespace {

TEST(history_lookup, finds_versions_by_position_and_id_and_names_what_is_missing)
{
    auto ds = make_facade(fresh_memory_location("history-lookup"));
    ds->add_column("a", int_column());
    await(ds->commit("one"));
    await(ds->append_rows({{"a", ints({1})}}));
    await(ds->commit("two"));
    const auto h = ds->history();
    // The loop below would prove little on an empty history, so the two commits made above must
    // show first.
    ASSERT_GE(h->versions.size(), 2u);
    for (std::size_t i = 0; i < h->versions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h->at(i).id(), h->versions[i].id());
        // Compares addresses, not just ids: find must return a reference to the element inside
        // versions, not to a copy.
        EXPECT_EQ(&h->find(h->versions[i].id()), &h->versions[i]);
    }
    // Calls that must fail, each with its exact message. The first asks for the position one past
    // the last, the smallest that is out of range; the last asks an empty history for position 0,
    // which shows that the bounds check also covers a history without versions.
    const std::vector<std::pair<std::function<void()>, std::string>> misses{
        {[&] { (void)h->at(h->versions.size()); },
         "The version offset: " + std::to_string(h->versions.size()) + " does not exist"},
        {[&] { (void)h->find("0000000099vnothere"); }, "The version 0000000099vnothere does not exist"},
        {[&] { (void)morvenic_api::history{}.at(0); }, "The version offset: 0 does not exist"},
    };
    for (const auto& [call, message] : misses) {
        SCOPED_TRACE(message);
        try {
            call();
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const morvlog::version_not_found_exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// A history line names the commit by the stem of its file, padded to 19
// characters, whatever its version id.
TEST(history_line, names_the_commit_file_stem)
{
    struct case_type {
        const char* stem;
        const char* version_id;
        std::optional<std::string> message;
        std::string expected;
    };
    // Each version id differs from its stem, so a line built from the wrong field would show. The
    // first two stems are already 19 characters long and get just the two separating spaces;
    // "short" has 5 and gets 14 more as padding, 16 spaces in all. A missing message turns into a
    // placeholder, and a line break in a message is kept as it is.
    const std::vector<case_type> cases{
        {"0000000003c00000000", "0000000003vabc", std::nullopt, "0000000003c00000000  (no message)"},
        {"0000000012m0000abcd", "0000000012vzz", "two\nlines", "0000000012m0000abcd  two\nlines"},
        {"short", "0000000001v1", "m", "short                m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        morvlog::commit commit;
        commit.stem = c.stem;
        commit.version_id = c.version_id;
        commit.message = c.message;
        EXPECT_EQ(morvenic_api::format_history_line(commit), c.expected);
    }
}

} // namespace
} // namespace api_test
