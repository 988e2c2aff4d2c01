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

// Stops the process services before a fork: releases the storage pool,
// settles the detached promises (one second of grace), then releases the
// main queue, the log sinks and the general pool, joining their threads.
// Does nothing while the services are down. The caller must not hold the
// interpreter lock: the main-queue thread may be waiting for it.
void stop_process_services();

bool process_services_up();

} // namespace base
