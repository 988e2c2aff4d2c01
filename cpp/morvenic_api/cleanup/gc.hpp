#pragma once

// Commit-file garbage collection of one branch of an open dataset: the
// read-only analysis, the arming fence and the collection. All three queue
// their work on the background queue and answer through promises.

#include <memory>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvenic_api/cleanup/gc_report.hpp"

namespace morvenic_api {

class dataset;

// Which commit files of the branch (by name, else the current one) range
// files have made redundant. Never writes. `std::runtime_error` "gc_candidates
// requires a readable dataset" from the call without a storage reader.
async::promise<gc_report> gc_candidates(std::shared_ptr<dataset> ds, std::optional<std::string> branch,
                                        gc_options options);

// Commits a `gcArmed` operation on the branch unless its snapshot holds one.
// `std::runtime_error` "gc_arm requires a dataset opened in write mode" from
// the call without a storage writer.
async::promise<void> gc_arm(std::shared_ptr<dataset> ds, std::optional<std::string> branch, gc_options options);

// The analysis, then, only when MORVENIC_GC is collect, `options.dry_run` is
// false, there are candidates, no pinned version blocked the analysis and
// the branch is armed: evicts the branch's cache keys, copies every
// candidate to "_morvenic_gc_trash/<branch id>/" and removes the candidates.
// Otherwise the analysis comes back as a dry run. `std::runtime_error`
// "gc_collect requires a dataset opened in write mode" from the call without
// a storage reader and writer.
async::promise<gc_report> gc_collect(std::shared_ptr<dataset> ds, std::optional<std::string> branch,
                                     gc_options options);

} // namespace morvenic_api
