#pragma once

#include <memory>

#include "base/logger.hpp"

namespace base {

// Sets up the process services unless they are up: the general worker pool
// (max(4, usable CPUs) threads) published as the general background queue,
// the main queue when there is none, `adapter` as a log sink (once until the
// services are stopped), and the storage pool (usable CPUs x 8 threads).
// Called by the module object at start-up and after every fork.
void initialize_process_services(std::shared_ptr<logger_adapter> adapter);

// Stops the process services before a fork: marks them down, so that the
// next start sets the storage platform and its read caches up again. The
// general pool, the storage pool, the main queue and the detached promises
// are left alone, so that the work other threads have in flight around the
// fork is neither dropped, cancelled nor refused; the child replaces them
// (`forget_queues_in_child`).
//
// The log sinks stay: the Python sink's worker may be waiting inside
// `logging` for a lock the forking thread holds until the fork is over (the
// module lock `logging` takes before every fork, or any lock the caller of
// `fork` holds), so it can be neither joined nor destroyed here. The parent
// goes on logging through the same sinks; the child forgets them with
// `forget_log_sinks_in_child`.
void stop_process_services();

// In a forked child, on the forking thread: forgets the log sinks inherited
// from the parent without touching them, so that the next start of the
// services adds a sink of the child's own.
void forget_log_sinks_in_child() noexcept;

// In a forked child, on the forking thread: lets go of the parent's queues,
// whose threads do not exist here, so that the next start of the services
// builds queues of the child's own.
void forget_queues_in_child() noexcept;

bool process_services_up();

// Whether a log sink added by `initialize_process_services` is listed (it
// stays listed in the parent across a fork).
bool process_log_sink_up();

} // namespace base
