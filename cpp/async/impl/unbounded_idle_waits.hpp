#pragma once

namespace async::impl {

// For tests only: while set, an idle pool worker sleeps until a push, a
// request to look again or a stop wakes it, instead of looking at the lists
// again when its idle wait runs out. A test then knows that a task it sees
// start on such a worker was handed to it or stolen on request, whatever the
// load of the machine, with no bound on how soon.
void set_unbounded_idle_waits(bool unbounded) noexcept;

// How many pool workers are asleep in such a wait (or hold their lock on
// the way into it, so that a push reaching them finds them asleep).
int workers_asleep_without_deadline() noexcept;

} // namespace async::impl
