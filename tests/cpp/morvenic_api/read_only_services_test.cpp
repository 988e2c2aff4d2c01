// The in-place refresh of a read-only dataset and its reopening from saved
// state.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_services.hpp"

namespace api_test {
namespace {

// Checks a read-only dataset against a writable facade on the same memory location. The facade
// commits, and the reading side catches up either by a refresh in place or by being opened again
// from its JSON state. Both tests open the reader through one helper, without credentials, and
// compare its row count and version with the writer's.
std::shared_ptr<morvenic_api::read_only_dataset> open_reading(const std::string& url)
{
    storage::credentials_map creds;
    return await(morvenic_api::open_read_only(url, creds, std::nullopt));
}

bool refresh(const std::shared_ptr<morvenic_api::read_only_dataset>& ro)
{
    return await(morvenic_api::impl::refresh_views(ro->container, ro->dataset));
}

TEST(read_only_services, refresh_reports_whether_either_view_changed_and_changes_them_in_place)
{
    const auto url = fresh_memory_location("ro-refresh");
    auto ds = make_facade(url);
    ds->add_column("a", int_column());
    await(ds->commit("columns"));
    const auto ro = open_reading(url);
    // Nothing was committed since the open, so this refresh reports no change; after the second
    // commit the same call gives true once and then false again.
    EXPECT_FALSE(refresh(ro));
    EXPECT_EQ(ro->size(), 0);

    await(ds->append_rows({{"a", ints({1, 2})}}));
    await(ds->commit("rows"));
    EXPECT_TRUE(refresh(ro));
    EXPECT_EQ(ro->size(), 2);
    EXPECT_EQ(ro->version(), ds->version());
    EXPECT_FALSE(refresh(ro));
}

TEST(read_only_services, saved_state_reopens_through_its_descriptors_and_branch)
{
    const auto url = fresh_memory_location("ro-state");
    auto ds = make_facade(url);
    ds->add_column("a", int_column());
    await(ds->append_rows({{"a", ints({5, 6, 7})}}));
    await(ds->commit("rows"));
    const auto state = open_reading(url)->to_json();
    ASSERT_FALSE(state.contains("writer"));

    const auto again = await(morvenic_api::read_only_dataset_from_state(icm::parse_json(state.dump())));
    EXPECT_EQ(again->size(), 3);
    EXPECT_EQ(again->version(), ds->version());

    auto no_branch = state;
    // A well-formed id that no branch has gets past the reading of the state, so the failure comes
    // from the branch lookup and has to name the id.
    no_branch.set("branch_id", icm::json("0123456789abcdef0123456789abcdef"));
    const auto from_text = [](const std::string& text) {
        return morvenic_api::read_only_dataset_from_state(icm::parse_json(text));
    };
    // With nothing but a branch id, the state fails as invalid log JSON and not as an unknown
    // branch.
    EXPECT_EQ(failure_text<std::invalid_argument>(from_text(R"({"branch_id":"x"})")), "Invalid JSON for morvlog");
    EXPECT_NE(failure_text<morvenic::branch_not_found_exception>(from_text(no_branch.dump()))
                  .find("0123456789abcdef0123456789abcdef"),
              std::string::npos);
}

} // namespace
} // namespace api_test
