#pragma once

// The deleting end of a collection: soft delete into the trash folder, then
// removal, on an armed branch only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvenic_api/cleanup/gc_report.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_api {

inline constexpr const char* gc_trash_folder = "_morvenic_gc_trash";

// Copies every path (each below `log_prefix`) to `trash_prefix` + the rest
// of the path, 32 copies at a time; the first failed copy fails the whole
// with its error and later batches are not started.
// Answers the byte count of each copied path, in path order.
async::promise<std::vector<std::uint64_t>> soft_delete_copies(std::shared_ptr<storage::reader> reader,
                                                              std::shared_ptr<storage::writer> writer,
                                                              std::shared_ptr<const std::vector<std::string>> paths,
                                                              std::string log_prefix, std::string trash_prefix);

// Refuses (a dry-run report, a warning) when `armed` is false; else evicts
// the branch's cache keys, soft-deletes the report's candidates and removes
// them, counting the outcome into the report.
async::promise<gc_report> collect_candidates(std::shared_ptr<storage::reader> reader,
                                             std::shared_ptr<storage::writer> writer, std::shared_ptr<gc_report> report,
                                             bool armed);

} // namespace morvenic_api
