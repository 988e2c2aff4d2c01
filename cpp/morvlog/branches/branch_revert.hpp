#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// What travels along the steps of a revert; the claim fills `marker_base`.
struct revert_request {
    std::shared_ptr<commit_files_manager> manager;
    std::string branch;
    std::uint32_t target_base = 0;
    std::optional<std::string> message;
    std::uint32_t marker_base = 0;
};

// The commits of `raw` a revert may reach: stored, not an in-flight
// compaction marker, not a revert marker, neither covered by a compacted
// range nor hidden by an earlier revert.
std::vector<std::shared_ptr<commit>> live_commits(const raw_snapshot& raw);

// The marker's message when the caller gave none: "Revert commit <name>" for
// one reverted commit, else "Revert commits from <oldest> to <newest>".
// `morvlog::exception` when the target is not live or nothing is above it.
std::string checked_revert_message(const raw_snapshot& raw, std::uint32_t target_base,
                                   const std::optional<std::string>& message);

// Refuses a claimed base not above the target, waits for the predecessors of
// the marker and writes it.
async::promise<void> revert_after_claim(std::uint32_t claimed, std::shared_ptr<revert_request> request);

// Builds the marker's name and header line and stores it create-only.
async::promise<commit_file> write_revert_marker(std::shared_ptr<revert_request> request);

// Drops the record of the written marker.
void finish_revert(commit_file written);

} // namespace morvlog::impl
