#pragma once

#include "async/queue.hpp"

namespace storage {

// The pool that runs the blocking work of the local readers (usable CPUs x 8
// threads). The process services publish it; without one a pool of that
// size is made on first use.
async::queue storage_work_queue();
// Replaces the published pool (an empty handle drops it, as before a fork).
void set_storage_work_queue(async::queue q);

// The general background queue of the process services; before they have
// published one, a pool of max(4, usable CPUs) threads made on first use.
async::queue general_work_queue();

} // namespace storage
