/*
 * Works out which staged WAL files a fold writes, sets aside or just removes. The committed fold
 * operations of a snapshot give each writer a watermark, and every listed file at or below it
 * counts as stale. What is left is measured against the count and byte triggers. When a fold is
 * due, the pending files are read and decoded in parallel, and their outcomes are joined by
 * position into one plan. The settings, the cached listing and the snapshot are shared state,
 * reached inside `with_state`.
 */
#include "morvenic/wal/wal_fold_plan.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "async/when_all.hpp"
#include "base/assert.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_rate_tracker.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic::impl {

std::string wal_decode_reason(const wal_decode_outcome& outcome)
{
    return base::exception_text(outcome.error, "unknown error");
}

// Outcomes and files match by index alone, so the flat list is first split back by writer. With
// two files of writer 1 and one of writer 3, `by_writer` holds 1: [0, 1] and 3: [2], and file 0 of
// writer 3's group takes outcome 2.
fold_plan make_fold_plan(fold_inputs inputs, std::vector<wal_decode_outcome> outcomes)
{
    const auto& files = *inputs.pending_files;
    MORVENIC_ASSERT(files.size() == outcomes.size(), "one outcome per pending file");
    // Per writer, the places of its files (and so of their outcomes) among
    // the pending files, in their order.
    std::map<std::uint32_t, std::vector<std::size_t>> by_writer;
    for (std::size_t k = 0; k < files.size(); ++k) {
        by_writer[files[k].writer_id].push_back(k);
    }
    fold_plan plan;
    for (const auto& [writer, group] : inputs.pending_groups) {
        const auto& decoded = by_writer[writer];
        // The pending files are the groups one after another: outcome j of
        // a writer is that of the group's file j, or the plan would pair
        // one file's rows with another's path and sequence.
        MORVENIC_DEBUG_ASSERT(decoded.size() == group.size(), "a writer's pending files and group differ in number");
        for (std::size_t j = 0; j < group.size() && j < decoded.size(); ++j) {
            MORVENIC_DEBUG_ASSERT(files[decoded[j]].sequence == group[j].sequence &&
                                      files[decoded[j]].path == group[j].path,
                                  "an outcome is paired with another file of its writer");
            MORVENIC_DEBUG_ASSERT(j == 0 || group[j - 1].sequence <= group[j].sequence,
                                  "a writer's pending files are not in sequence order");
            auto& outcome = outcomes[decoded[j]];
            if (outcome.error) {
                // Set aside, the damaged entry no longer holds up the ones
                // its writer published after it.
                plan.damaged.push_back(
                    {writer, group[j].sequence, group[j].path, wal_decode_reason(outcome), std::move(outcome.stored)});
                continue;
            }
            // Neither entry nor error means the read failed, which ends this writer's run while
            // other writers go on. Were sequences 5 and 7 folded with 6 unread, a watermark of 7
            // would make `is_folded` report 6 as covered, and its file would be removed as stale
            // with its rows never written.
            if (!outcome.entry) {
                break;
            }
            auto& entry = *outcome.entry;
            plan.entries.push_back({writer, group[j].sequence, entry.row_count, std::move(entry.columns),
                                    std::move(entry.message), group[j].path, std::move(outcome.stored)});
            plan.folded_paths.push_back(group[j].path);
        }
    }
    const auto before = [](const fold_input_entry& a, const fold_input_entry& b) {
        return std::pair(a.writer_id, a.sequence) < std::pair(b.writer_id, b.sequence);
    };
    // The groups come in writer order, each in sequence order, so the
    // entries are in order already, each beside the removal of its file.
    MORVENIC_DEBUG_ASSERT(std::is_sorted(plan.entries.begin(), plan.entries.end(), before),
                          "a fold's entries were taken out of their writers' order");
    MORVENIC_DEBUG_ASSERT(plan.folded_paths.size() == plan.entries.size(), "a fold removes other files than it writes");
    std::sort(plan.entries.begin(), plan.entries.end(), before);
    plan.stale_paths = std::move(inputs.stale_paths);
    return plan;
}

async::promise<wal_decode_outcome> decode_staged_wal_file(async::result<base::read_buffer>&& read)
{
    // Handled before the `try`, because the catch-all below would turn a cancellation into an
    // empty outcome, which the plan takes for an unreadable file.
    if (read.is_cancelled()) {
        auto [handle, cancelled] = async::make_promise_handle<wal_decode_outcome>();
        handle.cancel(false);
        return std::move(cancelled);
    }
    try {
        auto bytes = std::move(read).get();
        auto outcome = decode_stored_wal_entry(bytes);
        // The bytes are moved only after decoding has read them. An outcome that carries a decode
        // error gets them too, so the damaged content reaches the plan.
        outcome.stored = std::move(bytes);
        return async::make_fulfilled_promise(std::move(outcome));
    } catch (...) {
        // The file is gone or unreadable: this writer's run stops before it.
        return async::make_fulfilled_promise(wal_decode_outcome{});
    }
}

std::map<std::uint32_t, std::uint64_t> folded_watermarks(const std::shared_ptr<morvlog::snapshot>& snapshot)
{
    std::map<std::uint32_t, std::uint64_t> watermarks;
    if (!snapshot) {
        return watermarks;
    }
    for (const auto& c : snapshot->commits) {
        for (const auto& op : c->operations) {
            const auto* fold = dynamic_cast<const fold_wal_op*>(op.get());
            if (fold == nullptr) {
                continue;
            }
            for (const auto& [writer, sequence] : fold->watermarks) {
                // Keeps the maximum, so the order of commits does not matter: folds that recorded
                // 14 and 10 for one writer give 14 either way round.
                auto [it, inserted] = watermarks.try_emplace(writer, sequence);
                if (!inserted) {
                    it->second = std::max(it->second, sequence);
                }
            }
        }
    }
    return watermarks;
}

// The bound is inclusive: with a watermark of 14, sequence 14 is folded and 15 is pending. A
// writer without a watermark has nothing folded, not even sequence 0.
bool is_folded(const std::map<std::uint32_t, std::uint64_t>& watermarks, std::uint32_t writer_id,
               std::uint64_t sequence)
{
    const auto found = watermarks.find(writer_id);
    return found != watermarks.end() && sequence <= found->second;
}

// Weighs the fixed cost of a fold against the cost of refreshes that meet unfolded entries. With 2
// publishes and 4 refreshes per unit of time, a fixed cost of 100 and a holding cost of 1, x is 4
// and the threshold is sqrt(2 * 2 * 100 / 4) = 10, before the bounds apply.
std::int64_t calibrated_fold_max_entries(data_container_base& container)
{
    const auto [fixed_cost, holding_cost, low, high] = container.with_state([&] {
        const auto& s = wal_state_locked(container);
        return std::tuple(s.fixed_cost_ms, s.holding_cost_per_entry_ms, s.adaptive_min_entries, s.adaptive_max_entries);
    });
    const double p = container.publish_rate_tracker().observed_rate(steady_clock_ns());
    const double r = container.refresh_rate_tracker().observed_rate(steady_clock_ns());
    const double x = r * holding_cost;
    std::int64_t t = 0;
    // Without refreshes or a holding cost, waiting costs nothing, so the threshold goes to the
    // upper bound. This also keeps the division below away from zero.
    if (x <= 0) {
        t = std::max(low, high);
    } else if (p > 0) {
        t = std::max<std::int64_t>(low, std::llround(std::sqrt(2.0 * p * fixed_cost / x)));
    } else {
        // Entries are held at a cost but none are being published, so the lowest threshold
        // applies.
        t = low;
    }
    // The upper bound is applied last and wins if the two bounds ever cross.
    return std::min(t, high);
}

std::int64_t effective_fold_max_entries(data_container_base& container)
{
    const auto [adaptive, fixed] = container.with_state([&] {
        const auto& s = wal_state_locked(container);
        return std::pair(s.fold_adaptive, s.fold_max_entries);
    });
    return adaptive ? calibrated_fold_max_entries(container) : fixed;
}

namespace {

// Enters `with_state` itself, more than once, so callers fetch the triggers before they enter it.
fold_triggers triggers_of(data_container_base& container)
{
    const auto max_entries = effective_fold_max_entries(container);
    const auto max_bytes = container.with_state([&] { return wal_state_locked(container).fold_max_bytes; });
    return {max_entries, max_bytes};
}

} // namespace

async::promise<bool> check_fold_due(const std::shared_ptr<data_container_base>& container,
                                    async::result<wal_listing>&& listing)
{
    // The listing's value is dropped: `get()` is called so that a failed listing throws here, and
    // the counting below uses the cache.
    std::move(listing).get();
    const auto triggers = triggers_of(*container);
    // Snapshot, cache and own entries are read in one locked step, so the count cannot mix
    // watermarks of one moment with entries of another.
    const auto [count, bytes] = container->with_state([&] {
        const auto watermarks = folded_watermarks(container->snapshot_locked());
        auto& state = wal_state_locked(*container);
        std::erase_if(state.listing_cache, [&](const auto& cached) {
            return is_folded(watermarks, cached.first.first, cached.first.second);
        });
        // A set, because an own entry may be listed already: cached (1,4) and (1,5) with own (1,5)
        // and (1,6) make three entries, not four.
        std::set<wal_key> keys;
        std::int64_t pending_bytes = 0;
        for (const auto& [key, item] : state.listing_cache) {
            keys.insert(key);
            pending_bytes += static_cast<std::int64_t>(item.size);
        }
        // Own entries raise only the count. Their bytes are counted once the files show up in the
        // cached listing.
        for (const auto& own : state.own_entries) {
            if (!is_folded(watermarks, own.writer_id, own.sequence)) {
                keys.insert({own.writer_id, own.sequence});
            }
        }
        return std::pair(static_cast<std::int64_t>(keys.size()), pending_bytes);
    });
    // Reaching either trigger is enough, and equality counts: with `max_entries` at 10, the tenth
    // entry makes the fold due.
    return async::make_fulfilled_promise(count >= triggers.max_entries || bytes >= triggers.max_bytes);
}

async::promise<fold_plan> select_fold_inputs(const std::shared_ptr<data_container_base>& container,
                                             async::result<wal_listing>&& listing, bool force)
{
    auto listed = std::move(listing).get();
    const auto watermarks = container->with_state([&] { return folded_watermarks(container->snapshot_locked()); });
    fold_inputs inputs;
    std::int64_t pending_count = 0;
    std::int64_t pending_bytes = 0;
    for (auto& item : listed.items) {
        if (is_folded(watermarks, item.writer_id, item.sequence)) {
            inputs.stale_paths.push_back(std::move(item.path));
            continue;
        }
        pending_bytes += static_cast<std::int64_t>(item.size);
        inputs.pending_groups[item.writer_id].push_back(std::move(item));
    }
    for (auto& [writer, group] : inputs.pending_groups) {
        // `make_fold_plan` stops a writer's run at the first unread file, which is only right if
        // the group ascends by sequence, whatever order the listing had.
        std::sort(group.begin(), group.end(),
                  [](const wal_listing_item& a, const wal_listing_item& b) { return a.sequence < b.sequence; });
        pending_count += static_cast<std::int64_t>(group.size());
    }
    // Moves the stale paths out of `inputs`, so each call must be followed by a return. Files
    // covered by earlier folds are thus still handed on for removal when nothing is folded.
    const auto not_due = [&] {
        fold_plan plan;
        plan.stale_paths = std::move(inputs.stale_paths);
        return async::make_fulfilled_promise(std::move(plan));
    };
    // Applies to forced folds as well, and comes before the triggers, since a count trigger of
    // zero would otherwise let an empty selection through.
    if (pending_count == 0) {
        return not_due();
    }
    if (!force) {
        const auto triggers = triggers_of(*container);
        // The exact opposite of the test in `check_fold_due`, repeated on the fresh listing: both
        // values must be below their triggers for the fold to wait.
        if (pending_count < triggers.max_entries && pending_bytes < triggers.max_bytes) {
            return not_due();
        }
    }
    inputs.pending_files = std::make_shared<std::vector<wal_listing_item>>();
    inputs.pending_files->reserve(static_cast<std::size_t>(pending_count));
    // The map iterates by ascending writer id, which fixes the flat order: writer 1 with 4 and 5
    // and writer 3 with 2 give (1,4), (1,5), (3,2). The items are copied because the plan needs
    // the groups too.
    for (const auto& [writer, group] : inputs.pending_groups) {
        inputs.pending_files->insert(inputs.pending_files->end(), group.begin(), group.end());
    }
    MORVENIC_DEBUG_ASSERT(inputs.pending_files->size() == static_cast<std::size_t>(pending_count),
                          "the pending files differ from the groups counted");
    auto reader = container->dataset_reader();
    std::vector<async::promise<wal_decode_outcome>> reads;
    reads.reserve(inputs.pending_files->size());
    // Starts each read without waiting for the one before. The promises are collected in file
    // order, which is what lets outcome k be matched to file k.
    for (const auto& file : *inputs.pending_files) {
        auto [handle, decoded] = async::make_promise_handle<wal_decode_outcome>();
        reader->get(file.path, storage::whole_object, storage::fetch_options{})
            .then(
                [handle = handle](async::result<base::read_buffer>&& read) {
                    decode_staged_wal_file(std::move(read))
                        .then(
                            [handle](async::result<wal_decode_outcome>&& outcome) {
                                if (outcome.has_value()) {
                                    handle.set_value(std::move(outcome.value()));
                                } else {
                                    // `decode_staged_wal_file` reports failed reads as values, so
                                    // an outcome without a value is a cancellation. It is passed
                                    // on so that the joined promise is not left waiting for this
                                    // file.
                                    handle.cancel(false);
                                }
                            },
                            async::continuation_target::any_thread());
                },
                async::continuation_target::any_thread());
        reads.push_back(std::move(decoded));
    }
    return async::when_all(std::move(reads))
        .then(
            [inputs = std::move(inputs)](std::vector<wal_decode_outcome> outcomes) mutable {
                return make_fold_plan(std::move(inputs), std::move(outcomes));
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
