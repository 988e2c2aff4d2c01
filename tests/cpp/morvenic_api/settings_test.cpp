// The per-handle settings of the writable dataset: recorded while the
// recorder is on, always written to the data container.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace recorder_test {
namespace {

using settings = recorder_fixture;

// One step of the settings sequence: the call, the exact text of its record, and the container's
// whole state after it, including the settings the call does not touch.
struct setting_case {
    std::function<void(morvenic_api::dataset&)> change;
    std::string record;
    // The container's indexing mode, compaction mode and WAL flag afterwards.
    std::uint32_t indexing;
    std::uint32_t compaction;
    bool wal;
};

// The steps build on each other, so their order matters: turning compaction off expects indexing 1
// because the step before it left the mode at automatic. The first step expects compaction 0 and
// the WAL flag off, which must hold on a new dataset and also after the last step, since the list
// is run twice on one handle.
std::vector<setting_case> setting_cases()
{
    using morvenic::compaction_mode;
    using morvenic::indexing_mode;
    return {
        {[](auto& d) { d.set_indexing_mode(indexing_mode::always); }, R"(set_indexing_mode {"mode":0})", 0, 0, false},
        {[](auto& d) { d.set_indexing_mode(indexing_mode::off); }, R"(set_indexing_mode {"mode":2})", 2, 0, false},
        {[](auto& d) { d.set_indexing_mode(indexing_mode::automatic); }, R"(set_indexing_mode {"mode":1})", 1, 0,
         false},
        {[](auto& d) { d.set_compaction_mode(compaction_mode::off); }, R"(set_compaction_mode {"mode":1})", 1, 1,
         false},
        {[](auto& d) { d.set_compaction_mode(compaction_mode::automatic); }, R"(set_compaction_mode {"mode":0})", 1, 0,
         false},
        {[](auto& d) { d.set_wal_read_enabled(true); }, R"(set_wal_read_enabled {"enabled":true})", 1, 0, true},
        {[](auto& d) { d.set_wal_read_enabled(false); }, R"(set_wal_read_enabled {"enabled":false})", 1, 0, false},
    };
}

TEST_F(settings, each_change_is_recorded_when_recording_and_always_reaches_the_container)
{
    // The recording pass has to come first: the second pass proves that nothing was recorded by
    // finding the record count still equal to the number of steps.
    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording ? "recording" : "not recording");
        if (recording) {
            facade_->start_logging();
        }
        std::vector<std::string> expected;
        for (const auto& c : setting_cases()) {
            c.change(*facade_);
            // Kept in a local so that the reference below does not outlive the returned handle.
            const auto held = facade_->container();
            const auto& container = *held;
            // Compared as numbers, the same form in which the record stores the mode.
            EXPECT_EQ(static_cast<std::uint32_t>(container.indexing_mode()), c.indexing) << c.record;
            EXPECT_EQ(static_cast<std::uint32_t>(container.compaction_mode()), c.compaction) << c.record;
            EXPECT_EQ(container.wal_read_enabled(), c.wal) << c.record;
            expected.push_back(c.record);
            next_microsecond();
        }
        if (recording) {
            facade_->stop_logging();
            std::vector<std::string> stored;
            for (const auto& r : records()) {
                stored.push_back(std::string(r.json["operation"].get_string()) + " " + r.json["args"].dump());
            }
            EXPECT_EQ(stored, expected);
        } else {
            // Nothing was added to the first session's records.
            EXPECT_EQ(records().size(), expected.size());
        }
    }
}

// Changing the build configuration does not reach the container by itself, and neither does
// setting the compaction mode; the multiplier travels with set_indexing_mode.
TEST_F(settings, the_indexing_mode_carries_the_current_build_multiplier_to_the_container)
{
    EXPECT_EQ(facade_->container()->index_build_multiplier(), 4u);
    facade_->build_config().build_multiplier = 8;
    facade_->set_compaction_mode(morvenic::compaction_mode::off);
    EXPECT_EQ(facade_->container()->index_build_multiplier(), 4u);
    facade_->set_indexing_mode(morvenic::indexing_mode::automatic);
    EXPECT_EQ(facade_->container()->index_build_multiplier(), 8u);
    facade_->build_config().build_multiplier = 2;
    // The mode is already automatic here, yet the call must still pass on the new multiplier, so
    // an early return for an unchanged mode would break this.
    facade_->set_indexing_mode(morvenic::indexing_mode::automatic);
    EXPECT_EQ(facade_->container()->index_build_multiplier(), 2u);
}

} // namespace
} // namespace recorder_test
