// What merge and revert requests record while the operation recorder is on:
// one record per call, written before any check, so refused calls show too.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/errors/exceptions.hpp"
#include "morvlog/log/exceptions.hpp"
#include "recorder_fixture.hpp"

namespace recorder_test {
namespace {

using test_support::failure_text;
using test_support::thrown_text;

class merge_revert_records : public recorder_fixture {};

TEST_F(merge_revert_records, each_call_is_recorded_with_the_arguments_it_was_given)
{
    facade_->start_logging();
    // This refusal is thrown by the call itself, before there is a promise, so it is caught with
    // thrown_text.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)facade_->merge("main", std::nullopt, std::nullopt); }),
              "Cannot merge the branch into itself");
    next_microsecond();
    EXPECT_EQ(thrown_text<morvenic::branch_not_found_exception>(
                  [&] { (void)facade_->merge("dev", std::string("v1"), std::string("m")); }),
              "The branch dev does not exist");
    next_microsecond();
    // This request gets past the argument checks and fails through its promise, hence
    // failure_text. The branch has no commit above 0, so there is nothing to revert.
    EXPECT_EQ(failure_text<morvlog::exception>(facade_->revert_to("main", "0000000000", std::nullopt)),
              "revert_branch: nothing to revert above target base 0; target is already the live head");
    next_microsecond();
    EXPECT_EQ(
        thrown_text<std::invalid_argument>([&] { (void)facade_->revert_to("main", "head", std::string("undo")); }),
        "Invalid commit id");
    facade_->stop_logging();

    std::vector<std::string> seen;
    for (const auto& r : records()) {
        // Reduces a record to the operation and its arguments, so that the comparison doesn't
        // depend on its other fields.
        seen.push_back(std::string(r.json["operation"].get_string()) + " " + r.json["args"].dump());
    }
    // Arguments that were not given leave no key at all instead of a null. The unknown branch
    // "dev" and the invalid version "head" appear just as they were passed, and starting and
    // stopping the log adds no entry of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "merge {\"branch_name\":\"main\"}",
                        "merge {\"branch_name\":\"dev\",\"version\":\"v1\",\"message\":\"m\"}",
                        "revert_to {\"branch_id_or_name\":\"main\",\"to_version\":\"0000000000\"}",
                        "revert_to {\"branch_id_or_name\":\"main\",\"to_version\":\"head\",\"message\":\"undo\"}",
                    }));
}

} // namespace
} // namespace recorder_test
