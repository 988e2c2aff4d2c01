#pragma once

// Query databases made ahead of the queries that use them. Creating and
// configuring a database costs far more than most queries, so a few helper
// threads of their own keep spares ready and destroy the spent ones; a query
// thread takes a spare and hands it back when done. A helper resets a
// database handed back (see `session_database::reset`) and keeps it as a
// spare when the reset vouches that nothing of its query remains; any other
// is destroyed. So every query starts from a database in the state a fresh
// one has, and back-to-back queries that change no catalog rarely wait for a
// build.
//
// Taking a database when the spares (with those being made or reset) run
// low starts builds up to the target; a database that cannot be reset is
// replaced as soon as the reset fails, and one reset is kept while the ready
// spares number fewer than the target and the databases queries hold (at
// most twice the target): queries from several threads then find the
// databases of the queries before them instead of waiting for builds.
// When no spare is ready, a query waits for one being made when there is one
// nobody else waits for (at most one waiting query per helper thread);
// otherwise it makes its own. The helpers finish the database they are making
// before a fork and stop at module exit.

#include <cstddef>
#include <cstdint>

#include "query_engine/session/session_database.hpp"

namespace query_engine {

// A fresh database: a ready spare, one a helper is finishing, or else one
// made on the calling thread. A replacement is then made in the background.
session_database take_session_database();

// Tells the helpers that a database taken is about to be handed back: a
// query that answers before it hands its database back calls this first, so
// that a take meanwhile counts that database among those being reset, as it
// would once handed back (waiting for it rather than starting builds when no
// spare is ready), instead of finding the spares short.
void announce_session_database_return() noexcept;

// Hands a spent database to the helpers, which reset it for reuse or destroy
// it. When too many wait already (or the helpers are stopped), it is
// destroyed at once on the calling thread. `announced`: its return was
// announced (`announce_session_database_return`).
void retire_session_database(session_database spent, bool announced = false) noexcept;

// Hands back a database taken whose connection ran no statement (a query
// answered by its scan alone): nothing of that query is in its catalogs,
// so it goes back to the spares as it is, without a reset, while they have
// room for it; otherwise as `retire_session_database` does.
void return_untouched_session_database(session_database untouched) noexcept;

// Lets the running builds finish, then destroys the spares and stops the
// helpers. Later takes make their database on the calling thread and
// retires destroy it there. Called once the interpreter exits.
void stop_spare_databases() noexcept;

// The spares ready now: a query answers before it hands its database back
// only while one is ready for the caller's next query.
std::size_t ready_spare_count();

// How the databases handed out were obtained, since the process started.
struct spare_database_counts {
    // Ready when taken.
    std::uint64_t taken_ready = 0;
    // Being made by a helper when asked for; the query waited for it.
    std::uint64_t taken_when_made = 0;
    // Made on the query's own thread.
    std::uint64_t made_by_query = 0;
    // Handed back, reset, and kept as a spare or handed to a waiting query.
    std::uint64_t reused = 0;
};
spare_database_counts spare_database_usage();

// How many spares the helpers keep ready.
inline constexpr std::size_t spare_database_target = 4;

// The helper threads for `hardware_threads` reported hardware threads (0 when
// unknown): a quarter of them, at least 2 and at most 4.
std::int32_t spare_builder_count(unsigned hardware_threads) noexcept;

} // namespace query_engine
