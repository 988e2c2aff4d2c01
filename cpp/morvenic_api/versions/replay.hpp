#pragma once

// Replaying a dataset's recorded operations ("debug_logs/" of its storage)
// onto a new dataset, in time order and spaced as they were recorded.
// Progress goes to standard output, failures to standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic_api {

class dataset;

namespace debug_log {

// Performs one recorded call on the destination.
using operation_handler =
    std::function<async::promise<void>(std::shared_ptr<dataset>, const icm::const_simd_json& args)>;

// The replayable operations by exact name; built on first use, read-only
// afterwards.
const std::unordered_map<std::string, operation_handler>& operation_handlers();

// A JSON object of column name to base64 array; anything else is no values.
std::map<std::string, nd::array> row_values_from_json(const icm::const_simd_json& value);
// A JSON array of row ids; anything else is no ids.
std::vector<std::int64_t> row_ids_from_json(const icm::const_simd_json& value);

// One step of a replay: after the previous step succeeded, waits until
// `due`, then runs the entry's handler on `ds`. An unknown name is reported
// and skipped; a handler that throws is reported and fails the step; a
// failed previous step is handed on untouched.
async::promise<void> replay_entry(async::result<void>&& previous, std::shared_ptr<dataset> ds, const log_entry& entry,
                                  std::chrono::steady_clock::time_point due);

// Replay order: by timestamp, then by session id byte by byte.
bool entry_before(const log_entry& a, const log_entry& b) noexcept;

// A stored record as an entry; the JSON reader's error for a record without
// "session_id", "timestamp", "operation" or "args", or of the wrong types.
log_entry parse_entry(const icm::const_simd_json& record);

// The ".json" records anywhere below one session folder, in listing order.
async::promise<std::vector<log_entry>> read_session_entries(const storage::meta_list& listed,
                                                            std::shared_ptr<storage::reader> reader);
// The records of every session folder, session after session.
async::promise<std::vector<log_entry>> read_entries(const storage::dir_list& sessions,
                                                    std::shared_ptr<storage::reader> reader);

// Sorts the entries, creates the destination and replays onto it.
async::promise<void> replay_entries(std::vector<log_entry> entries, std::string destination,
                                    storage::credentials_map destination_creds);
// Chains one step per entry (sorted) on the created destination.
async::promise<void> schedule_entries(std::shared_ptr<dataset> ds, std::vector<log_entry> entries);

// Opens the source (writable), reads its recorded sessions and replays them
// onto a dataset created at `destination`.
async::promise<void> replay(const std::string& source, storage::credentials_map source_creds,
                            const std::string& destination, storage::credentials_map destination_creds);

// Writes "Replay failed: " and the error's text to standard error for a
// failed replay; always settles successfully.
async::promise<void> report_replay_failure(async::promise<void> replayed);

} // namespace debug_log
} // namespace morvenic_api
