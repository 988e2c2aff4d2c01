#pragma once

// The operation recorder of a writable dataset: while a facade records, each
// recorded call becomes one compact JSON object stored at
// "debug_logs/<session id>/<timestamp>.json" of the dataset's root. Writes
// are started in call order, a few at a time, and never delay or fail the
// call that is recorded.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heimdall/column.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "nd/values/array.hpp"

namespace morvenic_api {

class dataset;

// One recorded call: its session, its system-clock time in microseconds
// since the Unix epoch, the operation's name and its JSON arguments. The
// recorder builds the writable form of the arguments; a reader of stored
// records keeps the parsed read-only form.
struct log_entry {
    std::string session_id;
    std::int64_t timestamp = 0;
    std::string operation;
    std::variant<icm::json, icm::const_simd_json> args;
};

// {"session_id", "timestamp", "operation", "args"}, in that order.
icm::json to_json(const log_entry& entry);

namespace debug_log {

class write_gate;

// The recorder drops the finished writes from its pending list once the list
// holds more than this many.
inline constexpr std::size_t pending_writes_prune_threshold = 100;

// The record writes in flight at most. Records made faster than they are
// stored wait in the recorder's gate, never in the storage queues the
// dataset's own reads and commits need; nothing blocks a thread meanwhile.
inline constexpr std::int32_t record_writes_in_flight = 4;

// The record writes that may wait behind those in flight, at most, and the
// text they may hold together. A record that would pass either bound is
// refused (`recorder_backlog_full`) before the call it records is made, so
// a store that falls behind never costs unbounded memory and never loses a
// record silently: the call fails and can be made again later. A single
// record larger than the text bound is still taken when nothing waits.
inline constexpr std::size_t record_backlog_records = 4096;
inline constexpr std::size_t record_backlog_bytes = std::size_t{64} << 20;

// A new gate for one recording session. Writes it holds are still started,
// and stored, once the session or its dataset is gone.
std::shared_ptr<write_gate> make_write_gate();

// 25 characters drawn from "0123456789abcdefghijklmnopqrstuvwxyz" with the
// calling thread's engine, with "/" after the second: 26 characters.
std::string new_session_id();

// "debug_logs/{session id}/{timestamp}.json".
std::string record_path(std::string_view session_id, std::int64_t timestamp);

// Queues the write of one record of `operation` with `args` (a JSON object)
// when the facade records; does nothing otherwise, and nothing when the
// dataset's commit log has no storage writer. Never throws for a failed
// write: the write's failure is logged and kept in the pending list. Throws
// `recorder_backlog_full` when the session's waiting writes are at their
// bound; the recording operations call it before their work, so the refused
// call changes nothing.
void record(dataset& facade, const std::string& operation, const icm::json& args);

// The column hooks: a writable column of the data container whose hook is
// set hands its own recorded operations to `record` of the facade. The hook
// holds the facade weakly and does nothing once the facade is gone.
// Columns that are not `morvenic::column` are left alone.
void install_column_hook(dataset& facade, heimdall::column& column);
// On every column of the facade's container.
void install_column_hooks(dataset& facade);
void clear_column_hooks(dataset& facade);

// --- argument forms of the recorded calls
// A JSON string of the base64 text of the array's serialised bytes. An array
// that cannot be serialised (a null array) is recorded as JSON null, so that
// the call still reaches the container, which reports its own error.
icm::json array_json(const nd::array& value);
// One member per column in key order, each the column's value as above.
icm::json row_values_json(const std::map<std::string, nd::array>& values);
// The row ids as JSON integers, in order.
icm::json row_ids_json(const std::vector<std::int64_t>& row_ids);

} // namespace debug_log
} // namespace morvenic_api
