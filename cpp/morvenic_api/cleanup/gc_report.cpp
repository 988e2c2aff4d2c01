/*
 * Converts the collection mode to and from text and prints a report on one line. The environment
 * lookup hands its raw pointer straight to the parser, which accepts null. Text that matches no
 * known word ends at off, so collecting takes an exact word.
 */
#include "morvenic_api/cleanup/gc_report.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace morvenic_api {

namespace {

const char* python_bool(bool value) noexcept
{
    return value ? "True" : "False";
}

} // namespace

gc_mode gc_mode_from_text(const char* value) noexcept
{
    // Must come first: building a string_view from a null pointer is undefined.
    if (value == nullptr) {
        return gc_mode::off;
    }
    const std::string_view text(value);
    if (text == "shadow") {
        return gc_mode::shadow;
    }
    if (text == "collect" || text == "on") {
        return gc_mode::collect;
    }
    return gc_mode::off;
}

gc_mode gc_mode_from_environment()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is read, never changed, here.
    return gc_mode_from_text(std::getenv("MORVENIC_GC"));
}

std::string_view gc_mode_text(gc_mode mode) noexcept
{
    switch (mode) {
    case gc_mode::shadow: return "shadow";
    case gc_mode::collect: return "collect";
    case gc_mode::off: break;
    }
    // Also reached by a value outside the enumerators.
    return "off";
}

std::string gc_report_text(const gc_report& r)
{
    // Placeholders are filled by position, so a new field needs its label and its argument at the
    // same place in both lists.
    return fmt::format("GCReport(branch={}, mode={}, armed={}, head_base={}, floor_base={}, listed={}, carriers={}, "
                       "candidates={}, bytes={}, roots={}, refused={}, deleted={}, dry_run={})",
                       r.branch, r.mode, python_bool(r.armed), r.head_base, r.floor_base, r.listed, r.carriers,
                       r.candidate_files, r.candidate_bytes, r.roots, r.refused, r.deleted_count,
                       python_bool(r.was_dry_run));
}

} // namespace morvenic_api
