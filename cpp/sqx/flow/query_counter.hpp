#pragma once

#include <memory>

#include "telemetry/metrics.hpp"

namespace sqx {

// The process-wide counter of query runs, "sqx.queries" ("Number of SQX
// queries executed", unit "queries"), with its rate gauge. Every call may
// come from any thread; the counter is replaced only under its lock, and it
// is dropped before the process forks.

// Counts one run (a sub-query is a run of its own). With telemetry on, the
// counter is made when absent; with telemetry off, it is dropped when
// present; then, when there is one, it grows by 1.
void count_query(bool telemetry_on);
// As above, with the process's telemetry switch.
void count_query();

// Makes the counter whatever the telemetry setting (at module start).
void make_query_counter();

// The counter, or null.
std::shared_ptr<telemetry::counter<unsigned long>> query_counter();

} // namespace sqx
