/*
 * Turns collection refusals into records and a one-line text. A record stores its reason as a
 * number, which is mapped back to a name only when the text is built.
 */
#include "morvlog/compaction/gc_refusals.hpp"

#include <array>

namespace morvlog {

namespace {

constexpr std::size_t stem_length = 19;

// Indexed by the numeric value of `gc_refusal_reason`, so the order here must match the enum's.
constexpr std::array<std::string_view, 7> reason_names = {
    "unsettled",     "inside_retro_window",  "pinned_root",        "revert_marker",
    "revert_anchor", "compaction_in_flight", "would_empty_branch",
};

std::string cut_stem(const commit_file& file)
{
    // A shorter stem is kept whole, since `substr` clamps the length.
    return std::string(file.stem().substr(0, stem_length));
}

} // namespace

std::string_view gc_refusal_reason_name(std::uint32_t code) noexcept
{
    // Checked because the code arrives as a plain number, not as the enum.
    return code < reason_names.size() ? reason_names[code] : std::string_view("unknown");
}

void gc_add_refusal(gc_refusal_list& list, const commit_file& refused, gc_refusal_reason reason,
                    const std::optional<commit_file>& causing)
{
    list.records.push_back(
        {cut_stem(refused), static_cast<std::int32_t>(reason), causing ? cut_stem(*causing) : std::string()});
    ++list.count;
}

std::string gc_refusals_text(const gc_refusal_list& list)
{
    std::string out;
    for (const auto& r : list.records) {
        if (!out.empty()) {
            out += ',';
        }
        out += gc_refusal_reason_name(static_cast<std::uint32_t>(r.reason));
        out += '@';
        out += r.refused_stem;
    }
    return out;
}

} // namespace morvlog
