#pragma once

#include <signal.h>

#include <cstddef>

namespace base {

// The process's SIGBUS handler. A read of a mapped file's page that the file
// no longer holds (another program shortened it) raises SIGBUS, whose default
// action ends the process. Two kinds of mapping survive it:
//
// - a copy that guards itself: the hook asked first (see
//   `ensure_bus_fault_handler`) jumps away from the fault when it lies in the
//   mapping the faulting thread is copying out of;
// - a whole-file mapping registered with `register_survivable_mapping`: the
//   faulting page is replaced with zeros, the mapping is marked damaged, and
//   the faulting read goes on, reading zeros. Whoever read the mapping asks
//   for its damage before trusting what it read.
//
// Every other SIGBUS goes on to the handler that was installed before ours
// (or to the default action).
//
// Asked first by the handler, on the faulting thread; returns when the fault
// is not its own. Must be async-signal-safe.
using bus_fault_hook = void (*)(const siginfo_t* info) noexcept;

// Puts ours in front of whatever SIGBUS handler the process has now,
// remembering that one to chain to, and sets the hook when `hook` is not
// null (there is one hook per process: the last set is kept). Checks at most
// once a millisecond that the handler is still ours: one installed later
// (Python's faulthandler, a sanitizer) is chained to, and ours is put back
// in front of it.
void ensure_bus_fault_handler(bus_fault_hook hook = nullptr) noexcept;

// Whole-file mappings whose faults the handler turns into zero pages. The
// registry has fixed slots, read by the handler without a lock.
inline constexpr int survivable_mapping_slots = 1024;

// Registers [begin, begin + length), page-aligned at `begin`, and returns its
// slot, or -1 when every slot is taken. Installs the handler first.
int register_survivable_mapping(const void* begin, std::size_t length) noexcept;

// Forgets the mapping of the slot; called before it is unmapped.
void release_survivable_mapping(int slot) noexcept;

// Whether a page of the slot's mapping faulted since it was registered: the
// bytes read from it since then may be zeros the file never held.
[[nodiscard]] bool survivable_mapping_damaged(int slot) noexcept;

} // namespace base
