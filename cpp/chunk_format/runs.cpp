#include "chunk_format/runs.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "chunk_format/exception.hpp"

namespace chunk_format {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
// 0xFFFFFFFF as a last index marks a table without per-sample layout, so the
// last usable index is one below it.
constexpr std::uint64_t max_last_index = u32_limit - 1;

[[noreturn]] [[gnu::cold]] void refuse_value(const char* what, std::uint64_t value)
{
    throw exception(std::string(what) + " of " + std::to_string(value) + " does not fit a chunk table");
}

[[noreturn]] [[gnu::cold]] void refuse_entries()
{
    throw exception("a chunk table holds at most " + std::to_string(max_last_index) + " entries");
}

[[noreturn]] [[gnu::cold]] void refuse_start(std::uint64_t start)
{
    throw exception("chunk contents reach " + std::to_string(start) + ", more than 32-bit offsets can hold");
}

// The counted-run rule shared by byte runs and sequence runs: `Value` is the
// field that members of one run share (byte length or item count). The
// refusals are out of line so that the rule itself inlines into loops.
template <typename Run, std::uint32_t Run::*Value>
inline void append_counted(icm::vector<Run>& runs, std::uint64_t value, const char* what)
{
    if (value > u32_limit) {
        refuse_value(what, value);
    }
    const auto n = static_cast<std::uint32_t>(value);
    if (runs.empty()) {
        Run run{};
        run.*Value = n;
        runs.push_back(run);
        return;
    }
    Run& back = runs.back();
    const std::uint64_t next_index = std::uint64_t(back.last) + 1;
    if (next_index > max_last_index) {
        refuse_entries();
    }
    if (back.*Value == n) {
        ++back.last;
        return;
    }
    const std::int64_t previous_last = runs.size() >= 2 ? std::int64_t(runs[runs.size() - 2].last) : -1;
    const std::uint64_t start =
        std::uint64_t(back.start) + std::uint64_t(back.*Value) * run_members(back.last, previous_last);
    if (start > u32_limit) {
        refuse_start(start);
    }
    // Written in place: a run built aside and copied in would be read back
    // as one word right after its fields were stored one by one, a stall.
    Run& added = runs.emplace_back();
    added.*Value = n;
    added.start = static_cast<std::uint32_t>(start);
    added.last = static_cast<std::uint32_t>(next_index);
}

} // namespace

void append_byte_run(icm::vector<byte_run>& runs, std::uint64_t length)
{
    append_counted<byte_run, &byte_run::length>(runs, length, "sample byte length");
}

void append_text_byte_runs(icm::vector<byte_run>& runs, const std::string_view* texts, std::uint64_t count)
{
    // Texts of many lengths start a run nearly each: room for one per text
    // is made up front, growing by doubling as blocks of texts come (pages
    // never written are never mapped).
    if (runs.capacity() - runs.size() < count) {
        runs.reserve(std::max<std::size_t>(runs.size() + count, runs.capacity() * 2));
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        append_counted<byte_run, &byte_run::length>(runs, texts[k].size(), "sample byte length");
    }
}

void append_sequence_run(icm::vector<sequence_run>& runs, std::uint64_t items)
{
    append_counted<sequence_run, &sequence_run::count>(runs, items, "sequence item count");
}

void append_shape_run(icm::vector<shape_run>& runs, const icm::shape& shape)
{
    if (runs.empty()) {
        runs.push_back(shape_run{shape, 0});
        return;
    }
    shape_run& back = runs.back();
    if (back.last + 1 > max_last_index) {
        refuse_entries();
    }
    if (back.shape == shape) {
        ++back.last;
        return;
    }
    runs.push_back(shape_run{shape, back.last + 1});
}

} // namespace chunk_format
