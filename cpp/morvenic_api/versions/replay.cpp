// The replay driver: sessions and records of "debug_logs/" read in parallel,
// sorted once, then one chained step per entry on the main queue.

#include "morvenic_api/versions/replay.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "storage/dispatch/json_reads.hpp"

namespace morvenic_api::debug_log {

using async::targets::main_queue;

namespace {

// `std::endl` also flushes, so a progress line shows at once even when the next step sleeps for a
// long time.
void write_line(std::ostream& stream, std::string_view text)
{
    stream << text << std::endl;
}

// Continues `p` with `next`, which receives the outcome (value or error) and
// returns the promise that the result follows.
template <typename F>
async::promise<void> on_outcome(async::promise<void> p, F next)
{
    // The handle settles `out`. `next` gets the whole result rather than a plain value, so it
    // decides itself whether an error is passed on, as in `replay_entry`, or ends there, as in
    // `report_replay_failure`.
    auto [handle, out] = async::make_promise_handle<void>();
    p.then(
        [handle = handle, next = std::move(next)](async::result<void>&& r) mutable {
            async::promise<void> following;
            try {
                // `next` may throw before it has a promise to return. The error must reach the
                // handle here, otherwise `out` would stay unsettled and the steps chained to it
                // would not run.
                following = next(std::move(r));
            } catch (...) {
                handle.set_exception(std::current_exception());
                return;
            }
            // This callback only forwards the outcome to the handle, so it does not ask for the
            // main queue as the outer one does.
            following.then(
                [handle](async::result<void>&& done) mutable {
                    if (done.has_exception()) {
                        handle.set_exception(done.exception());
                    } else {
                        handle.set_value();
                    }
                },
                async::targets::here());
        },
        main_queue());
    // `out` is a structured binding, which `return` does not move from implicitly, so the move is
    // spelled out.
    return std::move(out);
}

dataset::deleter plain_release()
{
    return [](dataset* ds) { delete ds; };
}

} // namespace

// An entry of session "b" at time 10 comes before one of session "a" at time 20; if both are at
// 10, "a" comes first. Two entries equal in both fields compare false either way, as `std::sort`
// requires of its ordering.
bool entry_before(const log_entry& a, const log_entry& b) noexcept
{
    if (a.timestamp != b.timestamp) {
        return a.timestamp < b.timestamp;
    }
    // std::string compares its bytes as unsigned characters.
    return a.session_id < b.session_id;
}

log_entry parse_entry(const icm::const_simd_json& record)
{
    log_entry entry;
    entry.session_id = record.at("session_id").as_string();
    entry.timestamp = record.at("timestamp").get_int64();
    entry.operation = record.at("operation").as_string();
    // The arguments stay JSON here. `replay_entry` takes them out with
    // `std::get<icm::const_simd_json>`, so this alternative of the field must be the one that is
    // set.
    entry.args = record.at("args");
    return entry;
}

async::promise<std::vector<log_entry>> read_session_entries(const storage::meta_list& listed,
                                                            std::shared_ptr<storage::reader> reader)
{
    std::vector<async::promise<log_entry>> reads;
    for (const auto& object : listed) {
        if (object.path.size() > 4 && object.path.ends_with(".json")) {
            reads.push_back(storage::read_json(reader, object.path, 0)
                                .then([](icm::const_simd_json&& record) { return parse_entry(record); }, main_queue()));
        }
    }
    // A folder without ".json" records counts as a session with no entries, not as an error.
    if (reads.empty()) {
        return async::make_fulfilled_promise(std::vector<log_entry>());
    }
    return async::when_all(std::move(reads));
}

async::promise<std::vector<log_entry>> read_entries(const storage::dir_list& sessions,
                                                    std::shared_ptr<storage::reader> reader)
{
    // The empty list still travels on to `replay_entries`, which prints its own message and
    // returns before it creates a destination.
    if (sessions.empty()) {
        write_line(std::cout, "No log sessions found in debug_logs/");
        return async::make_fulfilled_promise(std::vector<log_entry>());
    }
    std::vector<async::promise<std::vector<log_entry>>> per_session;
    for (const auto& folder : sessions) {
        per_session.push_back(
            reader->list(folder + "/")
                .then([reader](storage::meta_list&& listed) { return read_session_entries(listed, reader); },
                      main_queue()));
    }
    return async::when_all(std::move(per_session))
        .then(
            [](std::vector<std::vector<log_entry>>&& lists) {
                std::vector<log_entry> all;
                for (auto& list : lists) {
                    // The entries are moved out of the per-session lists, which are not used
                    // again. The merged list is in session order only; `replay_entries` does the
                    // sorting.
                    std::move(list.begin(), list.end(), std::back_inserter(all));
                }
                return all;
            },
            main_queue());
}

async::promise<void> replay_entries(std::vector<log_entry> entries, std::string destination,
                                    storage::credentials_map destination_creds)
{
    // `schedule_entries` takes the front entry as the start of the recording, so the sort must
    // come before it.
    std::sort(entries.begin(), entries.end(), entry_before);
    if (entries.empty()) {
        write_line(std::cout, "No log entries found to replay");
        return async::make_fulfilled_void();
    }
    write_line(std::cout, "Found " + std::to_string(entries.size()) + " log entries to replay");
    // The continuation is not `mutable`, so its captures are const. Holding the vector through a
    // pointer still lets the entries be moved out instead of copied; this works because the
    // continuation runs once.
    auto held = std::make_shared<std::vector<log_entry>>(std::move(entries));
    return create(destination, destination_creds, std::nullopt, false, plain_release())
        .then([held](std::shared_ptr<dataset> ds) { return schedule_entries(std::move(ds), std::move(*held)); },
              main_queue());
}

async::promise<void> schedule_entries(std::shared_ptr<dataset> ds, std::vector<log_entry> entries)
{
    // Every due time is counted from this one start, so a slow step does not push back all the
    // later ones.
    const auto start = std::chrono::steady_clock::now();
    // `front()` of an empty vector is undefined, hence the check; with no entries the value is not
    // used.
    const auto first = entries.empty() ? 0 : entries.front().timestamp;
    auto chain = async::make_fulfilled_void();
    for (auto& entry : entries) {
        // The factor turns recorded units into nanoseconds. With a first timestamp of 5,000,000,
        // an entry at 5,250,000 is due 250,000 * 1000 = 250,000,000 ns, or 250 ms, after the
        // start.
        const auto due = start + std::chrono::nanoseconds((entry.timestamp - first) * 1000);
        // Each step owns its entry and shares the dataset, because it runs after this function has
        // returned and its vector is gone. Chaining on the previous step's promise lets only one
        // operation run at a time.
        chain = on_outcome(std::move(chain), [ds, entry = std::move(entry), due](async::result<void>&& previous) {
            return replay_entry(std::move(previous), ds, entry, due);
        });
    }
    return std::move(chain).then([]() { write_line(std::cout, "Replay complete!"); }, main_queue());
}

async::promise<void> replay(const std::string& source, storage::credentials_map source_creds,
                            const std::string& destination, storage::credentials_map destination_creds)
{
    return open(source, source_creds, std::nullopt, plain_release())
        .then(
            [](std::shared_ptr<dataset> opened) {
                auto reader = opened->container()->dataset_reader();
                // The callback captures the reader, which is needed again for listing the session
                // folders and reading their records.
                return reader->list_dirs("debug_logs/")
                    .then([reader](storage::dir_list&& sessions) { return read_entries(sessions, reader); },
                          main_queue());
            },
            main_queue())
        .then(
            [destination, destination_creds](std::vector<log_entry>&& entries) {
                // `destination` came in as a reference that may be gone by now, so the lambda
                // carries its own copies of the name and the credentials.
                return replay_entries(std::move(entries), destination, destination_creds);
            },
            main_queue());
}

async::promise<void> report_replay_failure(async::promise<void> replayed)
{
    return on_outcome(std::move(replayed), [](async::result<void>&& outcome) {
        if (outcome.has_exception()) {
            try {
                // Rethrowing is how the stored exception gets its type back, so that `what()` can
                // be read from it.
                std::rethrow_exception(outcome.exception());
            } catch (const std::exception& e) {
                write_line(std::cerr, std::string("Replay failed: ") + e.what());
                base::log_error(base::logger_names::root, "Replay failed: {}", e.what());
            } catch (...) {
                // The replay's promise is fulfilled whatever happened, so a
                // failure of an unknown kind is at least logged.
                write_line(std::cerr, "Replay failed: Unknown Error");
                base::log_error(base::logger_names::root, "Replay failed: Unknown Error");
            }
        }
        return async::make_fulfilled_void();
    });
}

} // namespace morvenic_api::debug_log
