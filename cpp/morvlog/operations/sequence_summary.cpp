/*
 * Joins the sequence runs of several data files into one list by copying the first file's runs and
 * appending the others' to them. A run holds the rows per sequence, the offset of its first row
 * and the index of its last sequence, inclusive, so its sequence count has to be derived from the
 * run before it.
 */
#include "morvlog/operations/sequence_summary.hpp"

#include "morvenic_core/datafile/datafile.hpp"

namespace morvenic::impl {

std::uint32_t sequences_in_run(const sequence_runs& runs, std::size_t index)
{
    // Last indexes 2 and 6 give 3 and 4 sequences; index must name an existing run.
    return index == 0 ? runs[0].last + 1 : runs[index].last - runs[index - 1].last;
}

void append_sequences(sequence_runs& runs, std::uint32_t length, std::uint32_t repeat)
{
    if (repeat == 0) {
        return;
    }
    if (runs.empty()) {
        runs.push_back({length, 0, repeat - 1});
        return;
    }
    auto& last = runs.back();
    if (last.count == length) {
        last.last += repeat;
        return;
    }
    const std::uint32_t held = sequences_in_run(runs, runs.size() - 1);
    // After {100, 0, 2}, two sequences of 50 rows give {50, 300, 4}, since the 3 held sequences
    // cover 300 rows.
    const nd::sequence_record::entry next{length, last.start + last.count * held, last.last + repeat};
    runs.push_back(next);
}

std::optional<sequence_runs> sequence_summary(const std::vector<morvenic_core::datafile>& files)
{
    if (files.empty() || !files.front() || !files.front()->sequence) {
        return std::nullopt;
    }
    sequence_runs summary = files.front()->sequence->sequences;
    for (std::size_t f = 1; f < files.size(); ++f) {
        if (!files[f] || !files[f]->sequence) {
            break;
        }
        const auto& runs = files[f]->sequence->sequences;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // Only length and count are taken over, because a file's own offsets and indexes do
            // not continue the summary's.
            append_sequences(summary, runs[r].count, sequences_in_run(runs, r));
        }
    }
    return summary;
}

icm::json sequence_runs_to_json(const sequence_runs& runs)
{
    if (runs.empty()) {
        return icm::json::object();
    }
    auto out = icm::json::array();
    for (const auto& run : runs) {
        out.push_back(icm::json::array({icm::json(run.count), icm::json(run.start), icm::json(run.last)}));
    }
    return out;
}

} // namespace morvenic::impl
