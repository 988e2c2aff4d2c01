/*
 * Reports a broken invariant on stderr and ends the process; an empty condition text, which
 * check_invariant passes, leaves out the bracketed part.
 */
#include "base/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void invariant_failed(const char* what, const char* condition, std::source_location where) noexcept
{
    if (condition[0] != '\0') {
        std::fprintf(stderr, "morvenic: invariant failed at %s:%u: %s (%s)\n", where.file_name(),
                     static_cast<unsigned>(where.line()), what, condition);
    } else {
        std::fprintf(stderr, "morvenic: invariant failed at %s:%u: %s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), what);
    }
    // Flushed here because abort need not write out buffered streams.
    std::fflush(stderr);
    std::abort();
}

} // namespace base
