/*
 * Loads what is needed to answer shape queries for a range of rows, choosing per chunk between a
 * whole read and a header read. Spans are computed first, then a list of reads is prepared, and
 * only then are requests started. Callbacks put a decoded chunk in chunks_ or a layout in headers_
 * at the span's index, and a shared join settles the range after the last one. A span of a tiled
 * row leaves both slots empty.
 */
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vek/chunk_owner.hpp"
#include "vek/errors.hpp"
#include "vek/range_join.hpp"
#include "vek/range_reads.hpp"

namespace vek {

using impl::range_join;

// All checks run before the first request, and their errors reach `done` before this returns. An
// end below begin is refused here, while load_range treats it as an empty range.
void load_range_shapes(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                       range_callback done)
{
    const auto& meta = tensor->meta();
    if (begin < 0 || end < begin || end > meta.length) {
        done(nullptr, std::make_exception_ptr(invalid_operation("The rows " + std::to_string(begin) + ".." +
                                                                std::to_string(end) + " are not rows of the tensor.")));
        return;
    }
    if (meta.is_link) {
        done(nullptr, std::make_exception_ptr(invalid_operation("A link tensor's shapes are its linked objects'.")));
        return;
    }
    const auto owner = tensor->owner();
    if (!owner) {
        done(nullptr, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return;
    }
    if (auto damaged = tensor->unindexed(begin, end)) {
        done(nullptr, damaged);
        return;
    }
    auto range = std::shared_ptr<loaded_range>(new loaded_range());
    range->tensor_ = tensor;
    range->begin_ = begin;
    range->end_ = end;
    range->spans_ = chunks_in_range(tensor->chunk_index(), begin, end);
    // Both vectors get one slot per span, so a span's index is valid in either, whichever kind of
    // read fills it.
    range->chunks_.resize(range->spans_.size());
    range->headers_.resize(range->spans_.size());

    // Keeps the span's index because skipped tiles make positions in the list differ: if the
    // second of three spans is tiled, the two reads carry spans 0 and 2.
    struct read {
        std::size_t span;
        std::string path;
        std::int32_t samples;
        bool whole;
    };
    std::vector<read> reads;
    try {
        for (std::size_t c = 0; c < range->spans_.size(); ++c) {
            const auto& span = range->spans_[c];
            const auto samples = static_cast<std::int32_t>(span.end_row - span.first_row);
            // A tiled row's chunk holds one of its tiles; the tile map gives
            // the row's shape.
            if (samples == 1 && tensor->tiles().contains(static_cast<std::int32_t>(span.first_row))) {
                continue;
            }
            const auto& entry = tensor->chunk_index().entries[span.entry];
            reads.push_back(
                {c, tensor->chunk_file(chunk_name_from_id(entry)), samples, loading_for(meta, samples, false).whole});
        }
    } catch (...) {
        done(nullptr, std::current_exception());
        return;
    }
    // Reached for an empty range and for one made only of tiled rows. Without this the range would
    // never settle, as no callback would run.
    if (reads.empty()) {
        done(std::move(range), nullptr);
        return;
    }
    auto state = std::make_shared<range_join>();
    // Counts the reads, not the spans, since tiled spans never call step.
    state->left = reads.size();
    state->range = range;
    state->done = std::move(done);
    for (const auto& r : reads) {
        const auto c = r.span;
        if (r.whole) {
            const chunk_properties properties{r.samples, meta.dtype, meta.sample_compression, meta.chunk_compression};
            owner->chunks().request(owner->reader(), r.path, properties,
                                    [state, c](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr e) {
                                        {
                                            // Released before step, which locks the same mutex.
                                            std::lock_guard lock(state->mutex);
                                            if (state->range) {
                                                state->range->chunks_[c] = std::move(chunk);
                                            }
                                        }
                                        state->step(e);
                                    });
            continue;
        }
        // The header alone: asking for one sample's shape reads it once.
        auto chunk = owner->chunks().sample_chunk_at(owner->reader(), r.path, r.samples);
        // The first requested row serves as the sample to ask for; its index must be local to the
        // chunk.
        const auto local = static_cast<std::int32_t>(range->spans_[c].local_first);
        // The returned extents are dropped, as the header they came from is what the range keeps.
        // Capturing `chunk` keeps it alive until that header has been taken.
        chunk->request_shape(local, storage::fetch_options{},
                             [state, c, chunk](std::vector<std::uint32_t>, std::exception_ptr e) {
                                 {
                                     std::lock_guard lock(state->mutex);
                                     if (!e && state->range) {
                                         state->range->headers_[c] = chunk->header();
                                     }
                                 }
                                 // Called on failure too, so the count still reaches zero and the
                                 // first error is reported.
                                 state->step(e);
                             });
    }
}

} // namespace vek
