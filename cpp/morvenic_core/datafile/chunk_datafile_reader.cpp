/*
 * Serves the rows of one chunk datafile as values, shapes or stored bytes. Requests for a range or
 * for all rows of values or bytes go through the whole chunk in either mode; single rows and
 * shapes use it only when whole_if_made() yields one, and otherwise read through the partial
 * chunk. Two helpers, from_whole_chunk and from_partial_header, wait for the data and pass it to a
 * build function that makes the arrays. The public requests hand pending results to finish(),
 * which ties the reader's lifetime to them.
 */
#include "morvenic_core/datafile/chunk_datafile_reader.hpp"

#include <exception>
#include <utility>

#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/partial_chunk.hpp"
#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "morvenic_core/datafile/static_chunk_arrays.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic_core {

namespace {

using chunk_format::decoded_chunk;
using chunk_format::impl::partial_chunk_data;
using loaded_chunk = std::shared_ptr<const decoded_chunk>;
using impl::chunk_read_priority;

// Row -1 becomes 18446744073709551615.
std::uint64_t row_index(std::int32_t row) noexcept
{
    // A negative row becomes an index past every chunk, which the chunk
    // lookups refuse.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(row));
}

} // namespace

// The element type is moved into its member, so dtype_ is read from that member and not from the
// parameter. Members initialize in declaration order: element_type_ has to be declared before
// dtype_, and dtype_ before chunks_.
chunk_datafile_reader::chunk_datafile_reader(std::string path, std::shared_ptr<storage::reader> storage,
                                             nd::type element_type, std::uint8_t chunk_compression,
                                             std::uint8_t sample_compression, std::uint64_t memory_estimate,
                                             std::uint32_t row_count, std::uint64_t file_offset,
                                             std::uint64_t file_length, bool is_static, chunk_access_mode mode)
    : element_type_(std::move(element_type))
    , dtype_(element_type_.dtype())
    , sample_compression_(sample_compression)
    , stored_sample_compression_(impl::stored_sample_compression(chunk_compression, sample_compression))
    , is_static_(is_static)
    , memory_estimate_(memory_estimate)
    , chunks_(std::move(path), std::move(storage), dtype_, chunk_compression, sample_compression, row_count,
              file_offset, file_length, mode)
{
}

chunk_datafile_reader::~chunk_datafile_reader() = default;

bool chunk_datafile_reader::is_busy() const
{
    return chunks_.busy();
}

// A call made without an allocator leaves the stored copy as it was. The value requests call this
// before they start any read.
void chunk_datafile_reader::adopt_allocator()
{
    if (auto allocator = this->allocator()) {
        allocator_copy_.store(std::move(allocator));
    }
}

// Calls build with the loaded chunk, at once when it is in memory and otherwise in a continuation.
// That continuation may run on another thread after the caller has returned, so build has to own
// what it captures.
template <typename F>
async::promise<nd::array> chunk_datafile_reader::from_whole_chunk(F build)
{
    const whole_ptr whole = chunks_.whole_chunk();
    if (chunks_.first_whole_request()) {
        // Keeps the load going for later requests even when every caller
        // of this one goes away.
        (void)whole->request(chunk_read_priority);
    }
    if (const auto chunk = whole->loaded_if_ready()) {
        // Loaded by an earlier read, the usual case of a loop over its
        // rows: they are made here, with no request to join.
        try {
            // An exception from build becomes a failed promise, so callers see the same kind of
            // failure whether the chunk was ready or still loading.
            return async::make_fulfilled_promise(build(chunk));
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    // The load can complete between the check above and this request, hence the second test for a
    // value that is already there.
    auto loaded = whole->request(chunk_read_priority);
    if (loaded.holds_value()) {
        // Loaded by an earlier read: the rows are made here.
        try {
            return async::make_fulfilled_promise(build(whole->loaded()));
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    // Capturing whole keeps the chunk's holder alive until build has run.
    return std::move(loaded).then([whole, build = std::move(build)]() mutable { return build(whole->loaded()); },
                                  async::continuation_target::any_thread());
}

// The first caller issues an additional header request and drops its promise, so a failure of that
// request is not reported here; callers learn of it through their own reads.
std::shared_ptr<chunk_format::impl::partial_chunk> chunk_datafile_reader::partial_chunk()
{
    if (chunks_.first_header_request()) {
        (void)chunks_.partial()->request_header(chunk_read_priority);
    }
    return chunks_.partial();
}

// The header is dereferenced only after its request has succeeded. Build receives a reference into
// the chunk, which the captured pointer keeps alive during the call, so it must not hold on to
// that reference afterwards.
template <typename F>
async::promise<nd::array> chunk_datafile_reader::from_partial_header(F build)
{
    auto chunk = partial_chunk();
    return chunk->request_header(chunk_read_priority)
        .then([chunk, build = std::move(build)]() mutable { return build(*chunk->header()); },
              async::continuation_target::any_thread());
}

// shared_from_this() requires the reader to be owned by a shared_ptr. The private helpers return
// promises without this tie, so each public method has to add it.
async::promise<nd::array> chunk_datafile_reader::finish(async::promise<nd::array> result)
{
    return impl::keep_alive(std::move(result), shared_from_this());
}

// The order of the tests matters. Codecs that keep a recorded shape are recognized by the column's
// sample compression and must come first, since the next test would hand out their bytes without
// that shape. Only samples stored uncompressed reach the dtype-based forms.
async::promise<nd::array> chunk_datafile_reader::whole_values()
{
    if (chunk_format::impl::keeps_recorded_shape(sample_compression_)) {
        return from_whole_chunk(
            [](const loaded_chunk& c) { return chunk_format::impl::make_chunk_shaped_bytes_array(c); });
    }
    if (stored_sample_compression_ != 0) {
        return whole_bytes();
    }
    // Copied to a local so that the lambdas capture the dtype and not the reader.
    const nd::dtype dtype = dtype_;
    if (is_static_) {
        return from_whole_chunk([dtype](const loaded_chunk& c) { return impl::static_chunk_samples(c, dtype); });
    }
    return from_whole_chunk(
        [dtype](const loaded_chunk& c) { return chunk_format::impl::make_chunk_samples_array(c, dtype); });
}

async::promise<nd::array> chunk_datafile_reader::whole_bytes()
{
    const nd::dtype dtype = dtype_;
    if (is_static_) {
        return from_whole_chunk([dtype](const loaded_chunk& c) { return impl::static_chunk_bytes(c, dtype); });
    }
    return from_whole_chunk([](const loaded_chunk& c) { return chunk_format::impl::make_chunk_bytes_array(c); });
}

// Uncompressed static samples answer with the rows of whole_values(); for the others, arrays are
// made from the shapes in the chunk header.
async::promise<nd::array> chunk_datafile_reader::whole_shapes()
{
    if (is_static_ && stored_sample_compression_ == 0) {
        return whole_values();
    }
    const nd::dtype dtype = dtype_;
    return from_whole_chunk([dtype](const loaded_chunk& c) {
        return impl::empty_sample_shapes(c->header.shapes, c->sample_count(), dtype);
    });
}

async::promise<nd::array> chunk_datafile_reader::value(std::int32_t row)
{
    adopt_allocator();
    const std::uint64_t i = row_index(row);
    const nd::dtype dtype = dtype_;
    // An lz4 or zstd payload does not carry its shape: its value keeps the
    // shape the chunk recorded for it, as the write path gave it. The column
    // compresses its samples so also inside a chunk-compressed chunk.
    const bool shaped = chunk_format::impl::keeps_recorded_shape(sample_compression_);
    // Chooses between typed samples and stored bytes. The whole-chunk and partial paths below
    // select among the same three forms and must stay in step, or a row would change form with the
    // way it was read.
    const bool raw = !shaped && stored_sample_compression_ == 0;
    if (chunks_.whole_if_made()) {
        return finish(from_whole_chunk([i, dtype, raw, shaped](const loaded_chunk& c) {
            if (shaped) {
                return chunk_format::impl::shaped_sample_bytes_array(*c, i);
            }
            return raw ? chunk_format::impl::chunk_sample(*c, i, dtype) : chunk_format::impl::sample_bytes_array(*c, i);
        }));
    }
    auto chunk = partial_chunk();
    if (shaped) {
        return finish(chunk->shaped_sample_bytes(i, chunk_read_priority));
    }
    return finish(raw ? chunk->sample(i, chunk_read_priority) : chunk->sample_bytes(i, chunk_read_priority));
}

// Loads the whole chunk even for a short range, then cuts the range out of the rows.
async::promise<nd::array> chunk_datafile_reader::range_values(std::int32_t start, std::int32_t end)
{
    adopt_allocator();
    auto whole = whole_values();
    // With the rows already at hand nothing stays pending, so the result is returned without
    // finish(); an error in cutting the range still fails the promise instead of being thrown.
    if (whole.holds_value()) {
        try {
            return async::make_fulfilled_promise(impl::row_range(whole.get(), start, end));
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    return finish(std::move(whole).then([start, end](nd::array&& rows) { return impl::row_range(rows, start, end); },
                                        async::continuation_target::any_thread()));
}

async::promise<nd::array> chunk_datafile_reader::all_values()
{
    adopt_allocator();
    return finish(whole_values());
}

async::promise<nd::array> chunk_datafile_reader::shape(std::int32_t row)
{
    const std::uint64_t i = row_index(row);
    const nd::dtype dtype = dtype_;
    if (chunks_.whole_if_made()) {
        // The same condition as in whole_shapes(), so one row and all rows are answered in the
        // same form.
        const bool as_value = is_static_ && stored_sample_compression_ == 0;
        return finish(from_whole_chunk([i, dtype, as_value](const loaded_chunk& c) {
            if (as_value) {
                return chunk_format::impl::chunk_sample(*c, i, dtype);
            }
            // Refused before the header's shapes are consulted. In a chunk of 10 samples row 9 is
            // the last accepted; row 10 and, through row_index, row -1 fail the promise.
            if (i >= c->sample_count()) {
                throw chunk_format::chunk_corrupted();
            }
            return impl::empty_sample_shape(c->header.shapes, i, dtype);
        }));
    }
    // Needs the chunk header only, no sample data; the row check is repeated because this path has
    // its own sample count.
    return finish(from_partial_header([i, dtype](const partial_chunk_data& data) {
        if (i >= data.sample_count()) {
            throw chunk_format::chunk_corrupted();
        }
        return impl::empty_sample_shape(data.header().shapes, i, dtype);
    }));
}

// Returns a promise not yet tied to the reader; all_shapes() and range_shapes() pass it, or what
// they chain to it, through finish().
async::promise<nd::array> chunk_datafile_reader::shapes_of_all_rows()
{
    if (chunks_.whole_if_made()) {
        return whole_shapes();
    }
    const nd::dtype dtype = dtype_;
    return from_partial_header([dtype](const partial_chunk_data& data) {
        return impl::empty_sample_shapes(data.header().shapes, data.sample_count(), dtype);
    });
}

async::promise<nd::array> chunk_datafile_reader::all_shapes()
{
    return finish(shapes_of_all_rows());
}

async::promise<nd::array> chunk_datafile_reader::range_shapes(std::int32_t start, std::int32_t end)
{
    return finish(
        shapes_of_all_rows().then([start, end](nd::array&& rows) { return impl::row_range(rows, start, end); },
                                  async::continuation_target::any_thread()));
}

// Gives the sample's bytes whatever its compression, without the recorded shape that value()
// restores for some codecs.
async::promise<nd::array> chunk_datafile_reader::bytes(std::int32_t row)
{
    const std::uint64_t i = row_index(row);
    if (chunks_.whole_if_made()) {
        return finish(
            from_whole_chunk([i](const loaded_chunk& c) { return chunk_format::impl::sample_bytes_array(*c, i); }));
    }
    return finish(partial_chunk()->sample_bytes(i, chunk_read_priority));
}

// The range is cut from the bytes of all rows, so this loads the whole chunk, unlike bytes() for a
// single row.
async::promise<nd::array> chunk_datafile_reader::range_bytes(std::int32_t start, std::int32_t end)
{
    return finish(whole_bytes().then([start, end](nd::array&& rows) { return impl::row_range(rows, start, end); },
                                     async::continuation_target::any_thread()));
}

async::promise<nd::array> chunk_datafile_reader::all_bytes()
{
    return finish(whole_bytes());
}

} // namespace morvenic_core
