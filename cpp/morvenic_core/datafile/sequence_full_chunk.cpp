/*
 * Answers reads of sequences and of single items from a chunk that is fetched and decoded once as
 * a whole. The read methods go through after_load, which joins the one shared load and then runs a
 * small builder on the decoded chunk. Builders turn a sequence into an item range, make one array
 * per item and stack them. Without sample compression the arrays are made directly in the
 * continuation; with it, each item is decoded by its own background task and the stacking waits
 * for those. Range and index errors appear only after the load, since the sequence table is
 * unknown before it.
 */
#include "morvenic_core/datafile/sequence_full_chunk.hpp"

#include <string>
#include <vector>

#include "chunk_format/chunk_arrays.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "morvenic_core/datafile/sequence_chunk_layout.hpp"
#include "morvenic_core/datafile/sequence_item_arrays.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/reader.hpp"

namespace chunk_format::impl {

namespace {

using loaded_ptr = std::shared_ptr<const decoded_chunk>;

// A negative or zero row count becomes 0 instead of wrapping to a huge unsigned limit, and then
// only a chunk that holds no sequences passes the check at load.
std::uint64_t max_sequences(const chunk_column& column) noexcept
{
    return column.expected_samples > 0 ? std::uint64_t(column.expected_samples) : 0;
}

// Makes the values of one sequence whose items are stored without sample compression. A sequence
// with no items still gets the column's dtype, because stack_items is told it.
nd::array sequence_values(const decoded_chunk& chunk, std::int32_t s, nd::dtype dtype)
{
    const auto [first, end] = sequence_items(chunk.header.sequences, chunk.sample_count(), s);
    icm::vector<nd::array> items;
    items.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        items.push_back(chunk_sample(chunk, k, dtype));
    }
    return stack_items(std::move(items), dtype);
}

// Works from the header's tables alone and never touches the payload.
nd::array sequence_shapes(const decoded_chunk& chunk, std::int32_t s, nd::dtype dtype)
{
    const auto [first, end] = sequence_items(chunk.header.sequences, chunk.sample_count(), s);
    return sequence_shape(chunk.header.shapes, first, end, dtype);
}

// Stacks with stack_arrays and not stack_items, so a sequence without items is not given the
// column's dtype.
nd::array sequence_bytes(const decoded_chunk& chunk, std::int32_t s)
{
    const auto [first, end] = sequence_items(chunk.header.sequences, chunk.sample_count(), s);
    icm::vector<nd::array> items;
    items.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        items.push_back(sample_bytes_array(chunk, k));
    }
    return stack_arrays(std::move(items));
}

// Queues one decode per item and returns before they finish. The chunk reference is used only
// while queuing, as each task receives its own bytes and shape arguments.
async::promise<nd::array> decoded_sequence(const decoded_chunk& chunk, std::int32_t s, const chunk_column& column,
                                           std::int32_t priority)
{
    const auto [first, end] = sequence_items(chunk.header.sequences, chunk.sample_count(), s);
    std::vector<async::promise<nd::array>> items;
    items.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        items.push_back(decode_item(sample_bytes_array(chunk, k), shape_of_sample(chunk.header.shapes, k), column.dtype,
                                    column.sample_compression, priority));
    }
    return stack_items_when_all(std::move(items), column.dtype);
}

// One array per sequence of the chunk, built by `one`.
template <typename F>
nd::array each_sequence(const decoded_chunk& chunk, F one)
{
    // The table was checked when the chunk was loaded, so its runs reach from sequence 0 to the
    // last without a gap, and each s below the count falls into a run. `one` is called before this
    // function returns, which lets callers capture by reference.
    const std::uint64_t count = sequence_count(chunk.header.sequences);
    icm::vector<nd::array> sequences;
    sequences.reserve(count);
    for (std::uint64_t s = 0; s < count; ++s) {
        sequences.push_back(one(static_cast<std::int32_t>(s)));
    }
    return stack_arrays(std::move(sequences));
}

// Refuses a range of sequences the chunk does not hold, as a range of the
// rows of all of them is refused.
void check_sequence_range(const decoded_chunk& chunk, std::int32_t start, std::int32_t end)
{
    const std::uint64_t count = sequence_count(chunk.header.sequences);
    // The order of the tests matters: once start is not negative and end is not below it, end
    // cannot be negative and converts to unsigned unchanged. An empty range passes even at the
    // very end, such as [5, 5) with 5 sequences.
    if (start < 0 || end < start || std::uint64_t(end) > count) {
        throw nd::index_out_of_bounds("Row range [" + std::to_string(start) + ", " + std::to_string(end) +
                                      ") is outside the datafile's " + std::to_string(count) + " rows");
    }
}

} // namespace

// Stores the arguments only; no storage read begins until a first call to load.
sequence_full_chunk::sequence_full_chunk(chunk_location location, chunk_column column)
    : location_(std::move(location))
    , column_(std::move(column))
{
}

// Other holders of the shared pointer can keep the load object alive after the chunk is gone, so
// it is told explicitly instead of just being dropped.
sequence_full_chunk::~sequence_full_chunk()
{
    load_->abandon();
}

// The lambda holds a bare `this`, so shared_from_this() is passed along to give join_load an owner
// of the chunk. That call throws std::bad_weak_ptr when no shared_ptr owns the object.
async::promise<void> sequence_full_chunk::load(std::int32_t priority)
{
    return join_load(
        *load_, priority, [this](std::int32_t p) { return start_load(p); }, shared_from_this());
}

async::promise<shared_load::value> sequence_full_chunk::start_load(std::int32_t priority) const
{
    // Captures nothing and takes the column as an argument, so decoding does not depend on this
    // object. The row count from the column becomes the upper bound on the chunk's sequences.
    return load_whole_chunk(location_, column_, priority, [](const base::read_buffer& bytes, const chunk_column& c) {
        return decode_sequence_chunk(bytes, c.chunk_compression, c.dtype, max_sequences(c));
    });
}

std::shared_ptr<const decoded_chunk> sequence_full_chunk::loaded() const
{
    // An unchecked cast from the type-erased result. It holds because start_load is what fills
    // load_, so a change to the type produced there must be matched here.
    return std::static_pointer_cast<const decoded_chunk>(load_->result());
}

void sequence_full_chunk::release_waiter(int slot, const waiter_state* state)
{
    load_->release(slot, state);
}

// The slot is ignored because the waiters share a single load: raising the priority for one raises
// it for the others too.
void sequence_full_chunk::raise_priority(int, std::int32_t priority)
{
    load_->raise_priority(priority);
}

// The captured `self` keeps the chunk alive until `build` has run, even if the caller has let go
// of it. The continuation may run on any thread, so a builder must not rely on the thread that
// made the request. The lambda is mutable so that a builder that changes its own state can be
// called.
template <typename F>
async::promise<nd::array> sequence_full_chunk::after_load(std::int32_t priority, F build)
{
    auto self = shared_from_this();
    return load(priority).then([self, build = std::move(build)]() mutable { return build(self->loaded()); },
                               async::continuation_target::any_thread());
}

async::promise<nd::array> sequence_full_chunk::value(std::int32_t s, std::int32_t priority)
{
    // Copied to a local so that the lambdas own their column and do not reach back through `this`.
    const chunk_column column = column_;
    if (column.sample_compression == 0) {
        return after_load(priority,
                          [s, column](const loaded_ptr& chunk) { return sequence_values(*chunk, s, column.dtype); });
    }
    // The priority is carried into the builder because the decode tasks are queued only after the
    // load has ended.
    return after_load(priority, [s, column, priority](const loaded_ptr& chunk) {
        return decoded_sequence(*chunk, s, column, priority);
    });
}

async::promise<nd::array> sequence_full_chunk::values(std::int32_t priority)
{
    const chunk_column column = column_;
    if (column.sample_compression == 0) {
        return after_load(priority, [column](const loaded_ptr& chunk) {
            return each_sequence(*chunk, [&](std::int32_t s) { return sequence_values(*chunk, s, column.dtype); });
        });
    }
    // each_sequence collects finished arrays, so this branch gathers promises instead. Waiting is
    // nested: each sequence waits for its items, and the outer array waits for the sequences.
    return after_load(priority, [column, priority](const loaded_ptr& chunk) {
        const std::uint64_t count = sequence_count(chunk->header.sequences);
        std::vector<async::promise<nd::array>> sequences;
        sequences.reserve(count);
        for (std::uint64_t s = 0; s < count; ++s) {
            sequences.push_back(decoded_sequence(*chunk, static_cast<std::int32_t>(s), column, priority));
        }
        return stack_when_all(std::move(sequences));
    });
}

async::promise<nd::array> sequence_full_chunk::values(std::int32_t start, std::int32_t end, std::int32_t priority)
{
    const chunk_column column = column_;
    if (column.sample_compression == 0) {
        return after_load(priority, [column, start, end](const loaded_ptr& chunk) {
            // Has to come before the reserve, where a negative end - start would turn into an
            // enormous size. For [2, 5) three arrays are built, for sequences 2, 3 and 4.
            check_sequence_range(*chunk, start, end);
            icm::vector<nd::array> sequences;
            sequences.reserve(static_cast<std::size_t>(end - start));
            for (std::int32_t s = start; s < end; ++s) {
                sequences.push_back(sequence_values(*chunk, s, column.dtype));
            }
            return stack_arrays(std::move(sequences));
        });
    }
    return after_load(priority, [column, start, end, priority](const loaded_ptr& chunk) {
        // Refuses a bad range before any decode task is queued, under the same rule as the
        // uncompressed branch.
        check_sequence_range(*chunk, start, end);
        std::vector<async::promise<nd::array>> sequences;
        sequences.reserve(static_cast<std::size_t>(end - start));
        for (std::int32_t s = start; s < end; ++s) {
            sequences.push_back(decoded_sequence(*chunk, s, column, priority));
        }
        return stack_when_all(std::move(sequences));
    });
}

// Turns (s, j) into an index over the chunk's items and builds or decodes that item alone, though
// the whole chunk is still loaded first.
async::promise<nd::array> sequence_full_chunk::sub_value(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    const chunk_column column = column_;
    if (column.sample_compression == 0) {
        return after_load(priority, [s, j, column](const loaded_ptr& chunk) {
            return chunk_sample(*chunk, sequence_item(chunk->header.sequences, chunk->sample_count(), s, j),
                                column.dtype);
        });
    }
    return after_load(priority, [s, j, column, priority](const loaded_ptr& chunk) {
        const std::uint64_t k = sequence_item(chunk->header.sequences, chunk->sample_count(), s, j);
        return decode_item(sample_bytes_array(*chunk, k), shape_of_sample(chunk->header.shapes, k), column.dtype,
                           column.sample_compression, priority);
    });
}

// Needs only the header's tables, but waits for the full load all the same, since the header
// arrives together with the payload.
async::promise<nd::array> sequence_full_chunk::shape(std::int32_t s, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_load(priority, [s, dtype](const loaded_ptr& chunk) { return sequence_shapes(*chunk, s, dtype); });
}

async::promise<nd::array> sequence_full_chunk::shapes(std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_load(priority, [dtype](const loaded_ptr& chunk) {
        return each_sequence(*chunk, [&](std::int32_t s) { return sequence_shapes(*chunk, s, dtype); });
    });
}

async::promise<nd::array> sequence_full_chunk::sub_shape(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_load(priority, [s, j, dtype](const loaded_ptr& chunk) {
        return morvenic_core::impl::empty_sample_shape(
            chunk->header.shapes, sequence_item(chunk->header.sequences, chunk->sample_count(), s, j), dtype);
    });
}

// Ignores the sample compression: items come back as they lie in the payload, which means after
// any chunk-level decompression but before sample decoding.
async::promise<nd::array> sequence_full_chunk::bytes(std::int32_t s, std::int32_t priority)
{
    return after_load(priority, [s](const loaded_ptr& chunk) { return sequence_bytes(*chunk, s); });
}

async::promise<nd::array> sequence_full_chunk::sub_bytes(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    return after_load(priority, [s, j](const loaded_ptr& chunk) {
        return sample_bytes_array(*chunk, sequence_item(chunk->header.sequences, chunk->sample_count(), s, j));
    });
}

async::promise<nd::array> sequence_full_chunk::all_bytes(std::int32_t priority)
{
    return after_load(priority, [](const loaded_ptr& chunk) {
        // Capturing by reference works here because each_sequence runs the inner lambda before the
        // outer one returns.
        return each_sequence(*chunk, [&](std::int32_t s) { return sequence_bytes(*chunk, s); });
    });
}

} // namespace chunk_format::impl
