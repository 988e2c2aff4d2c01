// Finding a version of a history by position and by id.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/history.hpp"
#include "morvlog/exceptions.hpp"

namespace api_test {
namespace {

TEST(HistoryLookup, FindsVersionsByPositionAndIdAndNamesWhatIsMissing)
{
    auto ds = make_facade(fresh_memory_location("history-lookup"));
    ds->add_column("a", int_column());
    await(ds->commit("one"));
    await(ds->append_rows({{"a", ints({1})}}));
    await(ds->commit("two"));
    const auto h = ds->history();
    ASSERT_GE(h->versions.size(), 2u);
    for (std::size_t i = 0; i < h->versions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h->at(i).id(), h->versions[i].id());
        EXPECT_EQ(&h->find(h->versions[i].id()), &h->versions[i]);
    }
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
            ADD_FAILURE() << "no exception";
        } catch (const morvlog::version_not_found_exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

} // namespace
} // namespace api_test
