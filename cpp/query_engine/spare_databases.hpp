#pragma once

// Query databases made ahead of the queries that use them. Creating and
// configuring a database costs far more than most queries, so a helper
// thread of its own keeps a few spares ready and destroys the spent ones;
// a query thread only takes a spare (or, when none is ready, makes one
// itself) and hands it back when done. Each spare serves one query, so
// every query still starts from a fresh database.

#include <cstddef>

#include "query_engine/session_database.hpp"

namespace query_engine {

// A fresh database: a ready spare when there is one, else one made on the
// calling thread. Either way a replacement is then made in the background.
// Never waits for the helper thread.
session_database take_session_database();

// Hands a spent database to the helper thread, which destroys it (or, when
// that fails, destroys it at once).
void retire_session_database(session_database spent) noexcept;

// The spares ready now (for tests).
std::size_t ready_spare_count();

// How many spares the helper keeps ready.
inline constexpr std::size_t spare_database_target = 4;

} // namespace query_engine
