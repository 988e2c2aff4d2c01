#pragma once

#include <cstdint>

#include "async/bg_queue.hpp"

namespace query_engine {

// The worker count of the query queue for a reported hardware concurrency:
// clamped to 4..16, and 4 when the concurrency is unknown (0).
std::int32_t query_thread_count(unsigned hardware_concurrency) noexcept;

// The process-wide queue every PostgreSQL-dialect query runs on, one worker
// per running query. Made on first use, never destroyed; a forked child
// makes a fresh one of the same size on its first use there.
async::bg_queue query_queue();

// The process-wide queue the engine's helper threads run on (see
// "query_engine/engine_threads.hpp"): one worker per thread the engine
// budget can lend, its limit less one (at least one). Made on first use,
// never destroyed, made afresh in a forked child as the query queue is.
async::bg_queue engine_helper_queue();

} // namespace query_engine
