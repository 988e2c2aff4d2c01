/*
 * Decides from one listing which commit files of a branch can go, without touching storage.
 * gc_pinned_roots turns version strings into the commit ids that must stay. analyze_commit_files
 * sorts and indexes the listing, then passes one working state through fixed steps: settled
 * reserve markers, ranges covered by carriers, a check of the whole candidate set, and the report.
 * The order matters, because later steps read the candidates and counters that earlier ones
 * filled, and the index matches the listing only after sorting.
 */
#include "morvenic_api/cleanup/gc_analysis.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvlog/compaction/gc_refusals.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"

namespace morvenic_api {

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// A carrier is a compacted file whose client id holds the first commit id it covers. One with
// client id 0 names no range, so it releases nothing and, unless stale, holds back the range it
// lies in.
bool is_carrier(const morvlog::commit_file& f)
{
    return morvlog::compaction_level(f.kind()) >= 0 && f.client_id() != 0;
}

// An unknown size counts as 0, so byte totals can be lower than the real amount.
std::int64_t known_size(const morvlog::commit_file& f)
{
    return f.size ? static_cast<std::int64_t>(*f.size) : 0;
}

// Whether the file has a modification time at least `grace_seconds` old.
bool is_settled(const morvlog::commit_file& f, std::int64_t now_ns, std::int64_t grace_seconds)
{
    // Without a modification time the age cannot be shown, so the file counts as unsettled and
    // stays.
    if (!f.last_modified) {
        return false;
    }
    // The age and the grace are compared in a wide type: a grace of many
    // years must not wrap into a small or negative bound.
    const auto age = static_cast<__int128>(now_ns) - *f.last_modified;
    // A grace of 60 seconds becomes 60,000,000,000 ns, and a file of exactly that age is settled.
    // A file dated after `now_ns` has a negative age and fails any grace of zero or more.
    return age >= static_cast<__int128>(grace_seconds) * nanoseconds_per_second;
}

// Working state of one analysis. `candidates` holds a file once, while several entries of `ranges`
// may cover the same file.
struct analysis {
    std::vector<gc_range> ranges;
    std::vector<morvlog::commit_file> candidates;
    std::vector<morvlog::commit_file> reserve_files;
    morvlog::gc_refusal_list refusals;
};

} // namespace

std::optional<std::uint32_t> parse_commit_base(std::string_view version)
{
    // Too short or not numeric gives an empty result, which the caller turns into a refusal; only
    // a number out of range throws.
    if (version.size() < 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Only the first ten characters count, so "0000000042abc" gives 42. Ten digits reach at most
    // 9,999,999,999, which fits 64 bits, so the sum cannot overflow before the range check.
    for (const char c : version.substr(0, 10)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 4294967295 is the largest id accepted; 4294967296 throws, since cutting it to 32 bits would
    // pin commit 0 instead.
    if (value > 0xFFFF'FFFFULL) {
        throw std::invalid_argument("Invalid commit id");
    }
    return static_cast<std::uint32_t>(value);
}

gc_roots gc_pinned_roots(const morvenic::branch& b, const morvenic::branch_table& table)
{
    gc_roots roots;
    auto pin = [&roots](const std::string& version) {
        if (const auto base = parse_commit_base(version)) {
            roots.bases.insert(*base);
        } else {
            // The remaining versions are still collected, so the count of roots in the report
            // covers the readable ones.
            roots.refused = true;
        }
    };
    for (const auto& version : b.child_base_versions()) {
        pin(version);
    }
    for (const auto& merge_commit : b.merge_commits()) {
        pin(merge_commit);
    }
    for (const auto& [id, t] : b.tags()) {
        // A tag without a version pins nothing; passing the empty string to `pin` would refuse the
        // whole analysis.
        if (!t->version.empty()) {
            pin(t->version);
        }
    }
    for (const auto& [id, other] : table.live) {
        if (other->id() == b.id()) {
            continue;
        }
        // A live branch may have no base, or a base without a branch; only those forked from `b`
        // pin a commit here.
        if (const auto base = other->base(); base && base->first && base->first->id() == b.id()) {
            pin(base->second);
        }
    }
    return roots;
}

namespace {

// What the analysis reads of the sorted listing, parsed once: a malformed
// name fails the analysis here.
struct listing_index {
    // Parallel to the sorted listing: ids[n] belongs to listed[n]. The binary search in
    // files_covered_by needs them ascending, so the listing has to be sorted before it is indexed.
    std::vector<std::uint32_t> ids;
    // The commits a revert marker ('w') goes back to.
    std::unordered_set<std::uint32_t> anchors;
};

listing_index index_listing(const std::vector<morvlog::commit_file>& listed)
{
    listing_index index;
    index.ids.reserve(listed.size());
    for (const auto& f : listed) {
        index.ids.push_back(f.commit_id());
        if (f.kind() == 'w') {
            index.anchors.insert(f.client_id());
        }
    }
    return index;
}

// The id of the last file that is not a reserve marker.
std::optional<std::uint64_t> head_base_of(const std::vector<morvlog::commit_file>& listed)
{
    // Walks back from the newest file. With commits 7 and 9 followed by a reserve marker 10 the
    // head is 9. A listing of reserve markers alone has no head, and the report keeps its
    // head_base.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        if (it->kind() != 'r') {
            return it->commit_id();
        }
    }
    return std::nullopt;
}

// Settled reserve markers are candidates of their own; others are counted.
void take_settled_reserves(const std::vector<morvlog::commit_file>& listed, const gc_options& options,
                           std::int64_t now_ns, analysis& a, gc_report& report)
{
    // Reserve markers are judged by age alone. The carrier walk skips them, so this is the only
    // place where they become candidates.
    for (const auto& f : listed) {
        if (f.kind() != 'r') {
            continue;
        }
        if (is_settled(f, now_ns, options.grace_seconds)) {
            a.reserve_files.push_back(f);
            a.candidates.push_back(f);
            ++report.reserves;
            report.reserve_bytes += known_size(f);
        } else {
            ++report.unsettled_markers;
        }
    }
}

// Why a file below a carrier must stay, if it must.
std::optional<morvlog::gc_refusal_reason> reason_to_keep(const morvlog::commit_file& file, std::uint32_t id,
                                                         const listing_index& index,
                                                         const std::unordered_set<std::uint32_t>& roots)
{
    // The order of the checks decides which reason is recorded when several apply. Carriers were
    // skipped by the caller, so a compacted kind seen here has client id 0.
    const char kind = file.kind();
    if (kind == 'w') {
        return morvlog::gc_refusal_reason::revert_marker;
    }
    if (morvlog::compaction_level(kind) >= 0) {
        return morvlog::gc_refusal_reason::compaction_in_flight;
    }
    if (index.anchors.contains(id)) {
        return morvlog::gc_refusal_reason::revert_anchor;
    }
    if (roots.contains(id)) {
        return morvlog::gc_refusal_reason::pinned_root;
    }
    return std::nullopt;
}

// The commit files the carrier at `n` covers, or nothing when one of them
// must stay (the refusal is recorded) or none is left to remove.
std::optional<std::vector<morvlog::commit_file>> files_covered_by(const std::vector<morvlog::commit_file>& listed,
                                                                  std::size_t n, const listing_index& index,
                                                                  const std::unordered_set<std::uint32_t>& roots,
                                                                  std::int64_t now_ns, analysis& a)
{
    const auto& carrier = listed[n];
    // Files below the first covered id sort before every covered one: the
    // walk starts at the first id the carrier covers.
    const auto first_id = carrier.client_id();
    const auto& ids = index.ids;
    // The search stops at the carrier itself. With ids 3, 5, 8 before a carrier at n = 3 that
    // starts at 5, `f` is 1 and the walk visits 5 and 8. If the first id lies above all of them,
    // `f` equals `n` and nothing is covered.
    auto f = static_cast<std::size_t>(
        std::lower_bound(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), first_id) - ids.begin());
    std::vector<morvlog::commit_file> covered;
    for (; f < n; ++f) {
        const auto& file = listed[f];
        // A marker its compaction outlived for good holds nothing back; the
        // branch's next compaction removes it.
        if (is_carrier(file) || file.kind() == 'r' || morvlog::impl::is_stale_marker(file, now_ns)) {
            continue;
        }
        // One file that must stay holds back the entire range: files already gathered are dropped,
        // and only this first reason is recorded for the carrier.
        if (const auto reason = reason_to_keep(file, ids[f], index, roots)) {
            morvlog::gc_add_refusal(a.refusals, carrier, *reason, file);
            return std::nullopt;
        }
        covered.push_back(file);
    }
    // A range with nothing left to remove is skipped without counting as a refusal.
    if (covered.empty()) {
        return std::nullopt;
    }
    return covered;
}

// Every carrier old and settled enough releases the files it covers.
void take_covered_ranges(const std::vector<morvlog::commit_file>& listed, const listing_index& index,
                         const std::unordered_set<std::uint32_t>& roots, const gc_options& options, std::int64_t now_ns,
                         analysis& a, gc_report& report)
{
    const auto head = static_cast<std::uint32_t>(report.head_base);
    const auto window = static_cast<std::uint32_t>(options.retro_window);
    // With head 100 and window 20 the floor is 80: a carrier with id 80 may release files, one
    // with 81 may not. A window larger than the head gives 0, where the unsigned subtraction would
    // wrap to a huge floor.
    const std::uint32_t floor = head >= window ? head - window : 0;

    // Stems already chosen, starting with the reserve markers, so that overlapping carriers add a
    // shared file to the candidates once.
    std::unordered_set<std::string> released;
    for (const auto& f : a.candidates) {
        released.emplace(f.stem());
    }
    for (std::size_t n = 0; n < listed.size(); ++n) {
        const auto& carrier = listed[n];
        if (!is_carrier(carrier)) {
            continue;
        }
        // Counted before the checks below, so the total includes carriers that are too low, too
        // recent or unsettled.
        ++report.carriers;
        if (morvlog::compaction_level(carrier.kind()) < options.min_compaction_level) {
            ++report.below_level;
            continue;
        }
        if (index.ids[n] > floor) {
            morvlog::gc_add_refusal(a.refusals, carrier, morvlog::gc_refusal_reason::inside_retro_window);
            continue;
        }
        if (!is_settled(carrier, now_ns, options.grace_seconds)) {
            morvlog::gc_add_refusal(a.refusals, carrier, morvlog::gc_refusal_reason::unsettled);
            continue;
        }
        auto covered = files_covered_by(listed, n, index, roots, now_ns, a);
        if (!covered) {
            continue;
        }
        gc_range range{carrier, std::move(*covered), 0};
        for (const auto& c : range.covered) {
            // Counts each file of this range, even one an earlier range released. If carriers over
            // 1-10 and 1-20 both cover commit 5, its size is in both ranges but only once in
            // candidate_bytes.
            range.covered_bytes += known_size(c);
            if (released.emplace(c.stem()).second) {
                a.candidates.push_back(c);
            }
        }
        a.ranges.push_back(std::move(range));
    }
}

// The candidates are sorted and counted; a collection that would leave the
// branch without a file is refused whole.
void settle_candidates(const std::vector<morvlog::commit_file>& listed, analysis& a, gc_report& report)
{
    // Carriers do not become candidates, so both sizes match only when the listing consists of
    // settled reserve markers alone.
    if (a.candidates.size() < listed.size()) {
        std::sort(a.candidates.begin(), a.candidates.end(), morvlog::commit_file_less);
        report.candidate_files = static_cast<std::int64_t>(a.candidates.size());
        for (const auto& c : a.candidates) {
            report.candidate_bytes += known_size(c);
            if (c.kind() != 'r') {
                // Ends as the highest commit id to be removed; reserve markers do not raise it.
                report.floor_base = std::max<std::uint64_t>(report.floor_base, c.commit_id());
            }
        }
        return;
    }
    morvlog::gc_add_refusal(a.refusals, listed.back(), morvlog::gc_refusal_reason::would_empty_branch);
    a.ranges.clear();
    a.candidates.clear();
    a.reserve_files.clear();
    // These two were already filled by take_settled_reserves and must go back to zero along with
    // the dropped candidates.
    report.reserves = 0;
    report.reserve_bytes = 0;
}

void write_report(analysis& a, gc_report& report)
{
    report.refused = a.refusals.count;
    report.candidate_stems.clear();
    report.candidate_paths.clear();
    // Stems and paths are filled together, so equal positions in the two lists name the same file.
    for (const auto& c : a.candidates) {
        report.candidate_stems.emplace_back(c.stem());
        report.candidate_paths.push_back(c.path);
    }
    report.carrier_summaries.clear();
    for (const auto& r : a.ranges) {
        gc_carrier_summary summary{std::string(r.range.stem()), {}, r.covered_bytes};
        for (const auto& c : r.covered) {
            summary.covered_stems.emplace_back(c.stem());
        }
        report.carrier_summaries.push_back(std::move(summary));
    }
    // Moves the ranges out, so it has to come after the summaries that read them.
    report.ranges = std::move(a.ranges);
}

} // namespace

std::string analyze_commit_files(std::vector<morvlog::commit_file> listed,
                                 const std::unordered_set<std::uint32_t>& roots, const gc_options& options,
                                 std::int64_t now_ns, gc_report& report)
{
    analysis a;
    report.listed = static_cast<std::int64_t>(listed.size());
    // An empty listing skips the steps, as settle_candidates reads the last file, but the report
    // is still written and the line logged.
    if (!listed.empty()) {
        std::sort(listed.begin(), listed.end(), morvlog::commit_file_less);
        const auto index = index_listing(listed);
        if (const auto head = head_base_of(listed)) {
            report.head_base = *head;
        }
        take_settled_reserves(listed, options, now_ns, a, report);
        take_covered_ranges(listed, index, roots, options, now_ns, a, report);
        settle_candidates(listed, a, report);
    }
    // Taken now because write_report moves the ranges away, and the log line below still needs
    // their number.
    const auto range_count = a.ranges.size();
    write_report(a, report);
    auto refusals = morvlog::gc_refusals_text(a.refusals);
    base::log_info(base::logger_names::root,
                   "gc_shadow branch={} head_base={} floor_base={} listed={} carriers={} below_level={} ranges={} "
                   "candidates={} bytes={} reserves={} reserve_bytes={} roots={} refused={} refusals=[{}]",
                   report.branch, report.head_base, report.floor_base, report.listed, report.carriers,
                   report.below_level, range_count, report.candidate_files, report.candidate_bytes, report.reserves,
                   report.reserve_bytes, report.roots, report.refused, refusals);
    return refusals;
}

} // namespace morvenic_api
