#pragma once

// Invariants that run.
//
// MORVENIC_ASSERT(cond, "what") checks in every build. Use it where the check
// costs a load and a comparison and sits off per-element paths: a lock's
// owner, a state machine's step, a count that cannot go below zero.
//
// MORVENIC_DEBUG_ASSERT(cond, "what") checks only where MORVENIC_CHECKS is
// defined (the sanitizer and Debug builds, which run the tests); elsewhere
// it compiles to nothing and does not evaluate `cond`. Use it on hot paths,
// such as the bounds of an element read.
//
// A failed check prints "morvenic: invariant failed at <file>:<line>: <what>
// (<cond>)" to stderr and aborts. It does not throw: a broken invariant means
// the state is already wrong, and unwinding through code that relies on it
// (or turning it into a Python exception that a caller may catch) would carry
// the damage further instead of stopping where it shows.

#include <source_location>

namespace base {

// Prints the failed check and aborts.
[[noreturn]] void invariant_failed(const char* what, const char* condition,
                                   std::source_location where = std::source_location::current()) noexcept;

// The function form, for checks made on behalf of a caller: `where` is the
// caller's place, so the report names the line that broke the rule.
inline void check_invariant(bool holds, const char* what,
                            std::source_location where = std::source_location::current()) noexcept
{
    if (!holds) [[unlikely]] {
        invariant_failed(what, "", where);
    }
}

} // namespace base

#define MORVENIC_ASSERT(cond, what) ((cond) ? static_cast<void>(0) : ::base::invariant_failed((what), #cond))

#if defined(MORVENIC_CHECKS)
#define MORVENIC_DEBUG_ASSERT(cond, what) MORVENIC_ASSERT(cond, what)
#else
#define MORVENIC_DEBUG_ASSERT(cond, what) static_cast<void>(sizeof((cond) ? 1 : 0))
#endif
