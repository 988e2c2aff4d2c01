/*
 * Maps a range of tensor rows to the chunks that store it, loads them and serves samples, shapes
 * and arrays from the result. A load first computes its spans, then sizes one slot per span (per
 * row for a link tensor) and sets the join's count, and only then starts requests. Callbacks fill
 * their own slot under the join's mutex, and the last one settles the load. Afterwards spans_ and
 * chunks_ share one index, which the accessors rely on. Shapes and sample information go through
 * hidden tensors when the tensor's links name them.
 */
#include "vek/range_reads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "icm/shape.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/stack.hpp"
#include "vek/errors.hpp"
#include "vek/range_join.hpp"

namespace vek {

// Works from the encoder's last rows in ascending order: a chunk starts one row after the entry
// before it ends. With last rows 9, 19 and 29, the range [5, 25) gives three spans with local
// indices [5, 10), [0, 10) and [0, 5).
std::vector<chunk_span> chunks_in_range(const chunk_id_encoder& encoder, std::int64_t begin, std::int64_t end)
{
    std::vector<chunk_span> out;
    if (begin >= end) {
        return out;
    }
    const auto& entries = encoder.entries;
    // The first entry whose last row is not below begin is the one that holds begin. Among tiles
    // sharing a last row, this lands on the first of them.
    auto at = std::lower_bound(entries.begin(), entries.end(), begin,
                               [](const chunk_id_entry& e, std::int64_t r) { return e.last_row < r; });
    for (; at != entries.end(); ++at) {
        // For a repeated last row this comes out one past the tiled sample, which either ends the
        // loop or is dropped by the tile check.
        const std::int64_t first = at == entries.begin() ? 0 : std::prev(at)->last_row + 1;
        if (first >= end) {
            break;
        }
        // The tiles of one sample end at the same row; the range reads the
        // first of them.
        if (at != entries.begin() && std::prev(at)->last_row == at->last_row) {
            continue;
        }
        const std::int64_t end_row = at->last_row + 1;
        // The local bounds are clipped to the chunk and made relative to its first row. first_row
        // and end_row still cover the whole chunk, because loads derive its sample count from
        // them.
        out.push_back({static_cast<std::size_t>(at - entries.begin()), first, end_row, std::max(begin, first) - first,
                       std::min(end, end_row) - first});
        if (end_row >= end) {
            break;
        }
    }
    return out;
}

// Equal and non-empty minimum and maximum shapes are what let array_for_range take a row's extents
// from min_shape alone. Loads also pass this result along in the chunk properties.
bool is_static(const tensor_meta& meta, const tile_map& tiles) noexcept
{
    const bool variable = meta.dtype == 11 || meta.dtype == 12 || meta.dtype == 13 || meta.dtype == 17;
    return tiles.empty() && !variable && meta.sample_compression == 0 && meta.chunk_compression == 0 && !meta.is_link &&
           !meta.is_sequence && !meta.min_shape.empty() && meta.min_shape == meta.max_shape && meta.htype != 14;
}

// Returns a position in spans_ and chunks_, not an index into the encoder's entries.
std::size_t loaded_range::chunk_of(std::int64_t row) const
{
    if (row < begin_ || row >= end_) {
        throw invalid_operation("Row " + std::to_string(row) + " is not in the loaded range.");
    }
    // Finds the first span that ends after the row. With spans [0, 10) and [10, 20), row 10 does
    // not satisfy 10 < 10, so it passes the first span and lands on index 1.
    const auto at = std::upper_bound(spans_.begin(), spans_.end(), row,
                                     [](std::int64_t r, const chunk_span& s) { return r < s.end_row; });
    const auto c = static_cast<std::size_t>(at - spans_.begin());
    // The end test must stay first, since the next test dereferences the iterator.
    if (at == spans_.end() || row < at->first_row || c >= chunks_.size() || !chunks_[c]) {
        // Loads check the index covers their rows first; a range that still
        // holds no chunk for the row is refused, never read past.
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    return c;
}

// Row numbers are the tensor's, while chunks count from their own first sample: row 25 in a chunk
// that starts at row 20 is sample 5. A link row's stored error surfaces here, so one failed row
// leaves its neighbours readable.
base::read_buffer loaded_range::sample(std::int64_t row) const
{
    // A link tensor's empty range also has an empty linked_. It falls through to chunk_of, which
    // refuses the row because begin_ equals end_.
    if (!linked_.empty()) {
        if (row < begin_ || row >= end_) {
            throw invalid_operation("Row " + std::to_string(row) + " is not in the loaded range.");
        }
        const auto& linked = linked_[static_cast<std::size_t>(row - begin_)];
        if (linked.error) {
            std::rethrow_exception(linked.error);
        }
        return linked.bytes;
    }
    const auto c = chunk_of(row);
    return chunks_[c]->sample_span(static_cast<std::int32_t>(row - spans_[c].first_row));
}

// A link row keeps bytes and an error but no extents, so a row inside the range gives an empty
// list.
std::vector<std::uint32_t> loaded_range::sample_shape(std::int64_t row) const
{
    if (!linked_.empty()) {
        if (row < begin_ || row >= end_) {
            throw invalid_operation("Row " + std::to_string(row) + " is not in the loaded range.");
        }
        return {};
    }
    const auto c = chunk_of(row);
    const auto shape = chunks_[c]->sample_shape(static_cast<std::int32_t>(row - spans_[c].first_row));
    return {shape.begin(), shape.end()};
}

// Builds one part per span, in row order, then picks how to join them: a lone part is returned as
// it is, parts with null rows become a list of rows, and purely numeric parts are stacked.
nd::array loaded_range::array_for_range(const std::shared_ptr<const loaded_range>& range)
{
    const auto& meta = range->tensor_->meta();
    if (!is_static(meta, range->tensor_->tiles())) {
        throw invalid_operation("tensor::array_for_range works only on static tensors. Static tensors have numeric "
                                "dtype, null compression, are not links and are not sequences.");
    }
    icm::vector<nd::array> parts;
    // Rows that store no bytes although the samples' shape holds values are
    // null values (one per row), not data.
    std::vector<bool> null_parts;
    // A shape with a zero extent, such as {0, 3}, legitimately stores no bytes. Without this test
    // its rows would be taken for null values.
    const bool shape_holds_values = meta.min_shape.empty() || std::none_of(meta.min_shape.begin(), meta.min_shape.end(),
                                                                           [](std::uint32_t e) { return e == 0; });
    for (std::size_t c = 0; c < range->spans_.size(); ++c) {
        const auto& span = range->spans_[c];
        // The leading extent is the number of rows taken from this chunk, so 5 rows of shape {2,
        // 3} give {5, 2, 3}.
        std::vector<std::int64_t> extents{span.local_end - span.local_first};
        extents.insert(extents.end(), meta.min_shape.begin(), meta.min_shape.end());
        if (c >= range->chunks_.size() || !range->chunks_[c]) {
            throw dataset_corrupted(corruption::chunk_encoder);
        }
        const auto& chunk = *range->chunks_[c];
        auto bytes =
            chunk.samples_span(static_cast<std::int32_t>(span.local_first), static_cast<std::int32_t>(span.local_end));
        if (bytes.size() == 0 && span.local_end > span.local_first && shape_holds_values) {
            // The repeated null keeps the rank and dtype of a real row, and stands once for each
            // row of the span.
            parts.push_back(nd::impl::make_dynamic_repeated_array(
                nd::impl::make_none_array(static_cast<std::uint8_t>(meta.min_shape.size()),
                                          static_cast<nd::dtype>(meta.dtype)),
                static_cast<std::size_t>(span.local_end - span.local_first)));
            null_parts.push_back(true);
            continue;
        }
        // The byte count must match the extents exactly, as the buffer is then viewed through
        // them. For a 4-byte dtype and extents {5, 2, 3} that is 4 * 5 * 2 * 3 = 120 bytes.
        std::uint64_t expected = nd::dtype_size(static_cast<nd::dtype>(meta.dtype));
        for (const auto e : extents) {
            expected *= static_cast<std::uint64_t>(e);
        }
        if (bytes.size() != expected) {
            // A chunk whose samples are not all of the tensor's one shape.
            throw dataset_corrupted(corruption::chunk_load_failed);
        }
        // The stored header may leave the samples at any byte offset; a
        // view is handed out only where its values are aligned for their
        // type, otherwise that chunk's samples are copied once.
        const auto width = nd::dtype_size(static_cast<nd::dtype>(meta.dtype));
        // With 4-byte values, an address that leaves remainder 2 forces the copy and one that
        // leaves 0 does not. One-byte values fit any address.
        if (width > 1 && bytes.size() != 0 && reinterpret_cast<std::uintptr_t>(bytes.data()) % width != 0) {
            std::vector<std::uint8_t> aligned(bytes.size());
            std::memcpy(aligned.data(), bytes.data(), bytes.size());
            bytes = base::read_buffer::adopt(std::move(aligned));
        }
        parts.push_back(nd::adapt_buffer(std::move(bytes), icm::shape(std::span<const std::int64_t>(extents)),
                                         static_cast<nd::dtype>(meta.dtype)));
        null_parts.push_back(false);
    }
    if (parts.size() == 1) {
        return std::move(parts[0]);
    }
    // One null part is enough to take this path, even if the other parts are numeric. A part of 3
    // null rows and one of 2 numeric rows become 5 elements.
    if (std::find(null_parts.begin(), null_parts.end(), true) != null_parts.end()) {
        // Null rows and rows of numbers: one element per row.
        icm::vector<nd::array> rows;
        for (const auto& part : parts) {
            for (std::uint64_t i = 0; i < part.size(); ++i) {
                rows.push_back(part[i]);
            }
        }
        return nd::impl::make_dynamic_array(std::move(rows));
    }
    // The const is cast away only because a shared_ptr<void> cannot be made from a pointer to
    // const. The owner shares the range's reference count, so the range lives while the owner is
    // held.
    std::shared_ptr<void> owner = std::const_pointer_cast<loaded_range>(range);
    return nd::stack(std::move(parts), std::move(owner));
}

// Dropping the returned function does not stop the load: the pending callbacks hold the join state
// themselves.
void load_range(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                range_callback done)
{
    (void)load_range_withdrawable(tensor, begin, end, std::move(done));
}

// Failures found before any request, and ranges that need no read, call `done` before this
// returns, so callers must be ready for that. The returned function may be empty and has to be
// tested before it is called.
std::function<void()> load_range_withdrawable(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin,
                                              std::int64_t end, range_callback done)
{
    auto range = std::shared_ptr<loaded_range>(new loaded_range());
    range->tensor_ = tensor;
    range->begin_ = begin;
    // An end below begin becomes an empty range instead of an error: begin 7 and end 3 hold the
    // rows [7, 7).
    range->end_ = std::max(begin, end);
    if (begin < 0 || end > tensor->meta().length) {
        done(nullptr, std::make_exception_ptr(invalid_operation("The rows " + std::to_string(begin) + ".." +
                                                                std::to_string(end) + " are not rows of the tensor.")));
        return nullptr;
    }
    // Rows the chunk index does not cover are refused before spans are built, since
    // chunks_in_range would just return fewer spans for them.
    if (auto damaged = tensor->unindexed(begin, end)) {
        done(nullptr, damaged);
        return nullptr;
    }
    range->spans_ = chunks_in_range(tensor->chunk_index(), begin, end);
    const auto owner = tensor->owner();
    if (!owner) {
        done(nullptr, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return nullptr;
    }
    auto state = std::make_shared<impl::range_join>();
    state->range = range;
    state->done = std::move(done);
    const auto& meta = tensor->meta();
    if (meta.is_link) {
        const auto rows = static_cast<std::size_t>(range->end_ - begin);
        range->linked_.resize(rows);
        if (rows == 0) {
            state->done(range, nullptr);
            return nullptr;
        }
        // The full count is set before the first request. Counting up per request would let a
        // callback that runs during its own request bring the count to zero and settle the load
        // early.
        state->left = rows;
        for (std::size_t i = 0; i < rows; ++i) {
            tensor->request_sample(
                begin + static_cast<std::int64_t>(i),
                [state, i](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr e) {
                    {
                        // The lock is confined to this block because step takes the same mutex,
                        // which is not recursive.
                        std::lock_guard lock(state->mutex);
                        state->range->linked_[i] = {std::move(bytes), e};
                    }
                    // The error was stored with the row, so the join is told of none and the load
                    // succeeds even if some rows failed.
                    state->step(nullptr);
                });
        }
        return nullptr;
    }
    if (range->spans_.empty()) {
        state->done(range, nullptr);
        return nullptr;
    }
    // Sized once here, so callbacks can write to their slots without the vector moving.
    range->chunks_.resize(range->spans_.size());
    state->left = range->spans_.size();
    // Paths and properties first: a bad stored name fails before any read.
    std::vector<std::pair<std::string, chunk_properties>> reads;
    try {
        for (const auto& span : range->spans_) {
            const auto& entry = tensor->chunk_index().entries[span.entry];
            // The sample count is that of the whole chunk, not of the rows asked for, because the
            // chunk is read whole. A range [5, 8) in a chunk of rows [0, 10) still passes 10.
            reads.emplace_back(tensor->chunk_file(chunk_name_from_id(entry)),
                               chunk_properties{static_cast<std::int32_t>(span.end_row - span.first_row), meta.dtype,
                                                meta.sample_compression, meta.chunk_compression,
                                                is_static(meta, tensor->tiles())});
        }
    } catch (...) {
        // No request has been made yet, so no callback can settle the load a second time.
        state->done(nullptr, std::current_exception());
        return nullptr;
    }
    std::vector<std::pair<std::string, chunk_cache::waiter_token>> waiting;
    for (std::size_t c = 0; c < reads.size(); ++c) {
        const auto token =
            owner->chunks().request(owner->reader(), reads[c].first, reads[c].second,
                                    [state, c](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr e) {
                                        {
                                            std::lock_guard lock(state->mutex);
                                            // The slot is written whether or not the read failed.
                                            // After an error, step hands out no range, so a null
                                            // chunk is not seen by the caller.
                                            state->range->chunks_[c] = std::move(chunk);
                                        }
                                        state->step(e);
                                    });
        // Token 0 means there is no waiter to withdraw. The path can be moved out because the
        // request has returned and this element is not used again.
        if (token != 0) {
            waiting.emplace_back(std::move(reads[c].first), token);
        }
    }
    if (waiting.empty()) {
        return {};
    }
    // The dataset is not kept by the load; once gone, its reads are too.
    return [weak = std::weak_ptr<dataset>(owner), waiting = std::move(waiting)] {
        // Withdrawn waiters do not reach step, so the join's count stays above zero and `done` is
        // not called.
        if (const auto ds = weak.lock()) {
            for (const auto& [path, token] : waiting) {
                ds->chunks().withdraw(path, token);
            }
        }
    };
}

namespace {

// Joins the per-row shape requests of load_shapes. `left` counts the rows still to answer, and
// `shapes` has one slot per row, so answers may arrive in any order.
struct shapes_join {
    std::mutex mutex;
    std::size_t left = 0;
    std::exception_ptr error;
    std::vector<std::vector<std::uint32_t>> shapes;
    shapes_callback done;

    // Must be called once for each row, with or without an error, or the count never reaches zero.
    void step(std::size_t i, std::vector<std::uint32_t> shape, std::exception_ptr e)
    {
        std::unique_lock lock(mutex);
        shapes[i] = std::move(shape);
        if (e && !error) {
            error = e;
        }
        if (--left != 0) {
            return;
        }
        auto failed = error;
        // Unlocking first keeps caller code from running under the mutex. The shapes can then be
        // moved without it, as no step is left to touch them. After an error the caller gets an
        // empty list, not a partial one.
        lock.unlock();
        done(failed ? std::vector<std::vector<std::uint32_t>>() : std::move(shapes), failed);
    }
};

// Reads extents packed one after another: 24 bytes of a 64-bit dtype give 3 extents, and 8 bytes
// of another dtype give 2. An empty sample gives none.
std::vector<std::uint32_t> stored_extents(const base::read_buffer& bytes, std::uint8_t dtype)
{
    const bool wide = dtype == 4 || dtype == 8; // uint64, int64
    const std::size_t width = wide ? 8 : 4;
    std::vector<std::uint32_t> extents;
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        if (wide) {
            std::uint64_t e = 0;
            // Copied rather than read through a cast pointer, because the sample may start at an
            // address that is not aligned for the integer.
            std::memcpy(&e, bytes.data() + at, 8);
            // A negative int64 also ends up here: -1 read as unsigned is 2^64 - 1, far above the
            // limit.
            if (e > UINT32_MAX) {
                throw dataset_corrupted("sample shape is out of range");
            }
            extents.push_back(static_cast<std::uint32_t>(e));
        } else {
            std::uint32_t e = 0;
            std::memcpy(&e, bytes.data() + at, 4);
            extents.push_back(e);
        }
    }
    return extents;
}

} // namespace

// Unlike load_range, an end below begin is an error here, which keeps the unsigned row count from
// wrapping.
void load_shapes(const std::shared_ptr<dataset_checkpoint>& checkpoint,
                 const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                 shapes_callback done)
{
    if (begin < 0 || end > tensor->meta().length || end < begin) {
        done({}, std::make_exception_ptr(invalid_operation("The rows " + std::to_string(begin) + ".." +
                                                           std::to_string(end) + " are not rows of the tensor.")));
        return;
    }
    const auto rows = static_cast<std::size_t>(end - begin);
    if (rows == 0) {
        done({}, nullptr);
        return;
    }
    const auto name = shape_tensor_name(tensor->key());
    const auto& links = tensor->meta().links;
    // The shapes tensor is used only if the links name it; otherwise the chunk headers are asked
    // row by row.
    if (std::find(links.begin(), links.end(), name) != links.end()) {
        tensor_reader::open(
            checkpoint, name,
            [tensor, begin, end, done](std::shared_ptr<const tensor_reader> shapes, std::exception_ptr e) {
                if (e) {
                    done({}, e);
                    return;
                }
                // load_range checks the rows again, this time against the shapes tensor's own
                // length, so a shorter shapes tensor yields an error. The callback holds both
                // readers: one for its tile map, the other for its dtype.
                load_range(shapes, begin, end,
                           [tensor, shapes, done](std::shared_ptr<const loaded_range> range, std::exception_ptr error) {
                               if (error) {
                                   done({}, error);
                                   return;
                               }
                               std::vector<std::vector<std::uint32_t>> out;
                               try {
                                   for (auto row = range->begin(); row < range->end(); ++row) {
                                       const auto tiled = tensor->tiles().find(static_cast<std::int32_t>(row));
                                       if (tiled != tensor->tiles().end()) {
                                           // The first half of the tile map's value is the
                                           // sample's extents: of 6 numbers, the first 3 are
                                           // taken. The row stored in the shapes tensor is
                                           // ignored.
                                           const auto& v = tiled->second;
                                           out.emplace_back(v.begin(),
                                                            v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
                                       } else {
                                           out.push_back(stored_extents(range->sample(row), shapes->meta().dtype));
                                       }
                                   }
                               } catch (...) {
                                   // Covers both a sample that cannot be fetched and an extent
                                   // that is out of range. The success call stays outside the try,
                                   // so an exception from `done` does not trigger a second call.
                                   done({}, std::current_exception());
                                   return;
                               }
                               done(std::move(out), nullptr);
                           });
            });
        return;
    }
    auto state = std::make_shared<shapes_join>();
    // The count and the slots must be ready before the loop, as in the chunk loads.
    state->left = rows;
    state->shapes.resize(rows);
    state->done = std::move(done);
    for (std::size_t i = 0; i < rows; ++i) {
        tensor->request_shape(begin + static_cast<std::int64_t>(i),
                              [state, i](std::vector<std::uint32_t> shape, std::exception_ptr e) {
                                  state->step(i, std::move(shape), e);
                              });
    }
}

// `tensor` is not captured by the callbacks, so it need not outlive this call. The row is not
// checked here; that is left to the hidden tensor's request.
void request_sample_info(const std::shared_ptr<dataset_checkpoint>& checkpoint, const tensor_reader& tensor,
                         std::int64_t row, info_callback done)
{
    const auto name = info_tensor_name(tensor.key());
    const auto& links = tensor.meta().links;
    if (std::find(links.begin(), links.end(), name) == links.end()) {
        done({}, nullptr);
        return;
    }
    tensor_reader::open(checkpoint, name,
                        [row, done](std::shared_ptr<const tensor_reader> info, std::exception_ptr error) {
                            if (error) {
                                done({}, error);
                                return;
                            }
                            // Capturing `info` keeps the hidden tensor's reader alive until its
                            // sample arrives.
                            info->request_sample(row, [done, info](base::read_buffer bytes, std::vector<std::uint32_t>,
                                                                   std::exception_ptr e) {
                                if (e) {
                                    done({}, e);
                                    return;
                                }
                                icm::const_simd_json value;
                                try {
                                    // Parser errors are replaced by one corruption error, so
                                    // callers do not depend on the parser's exception types.
                                    value = icm::parse_json(bytes.as_string_view());
                                } catch (const std::exception&) {
                                    done({}, std::make_exception_ptr(dataset_corrupted("sample info is not JSON")));
                                    return;
                                }
                                done(std::move(value), nullptr);
                            });
                        });
}

} // namespace vek
