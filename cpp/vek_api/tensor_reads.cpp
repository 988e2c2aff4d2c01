/*
 * Reads the rows of a tensor asynchronously as values, shapes or raw bytes. Row numbers are
 * normalized first; single-row and range requests then choose between lazy, tiled, decompressing
 * and plain reads, and decode turns one stored row into an array by the column's metadata. Shape
 * requests prefer the separate shapes tensor where there is one. Where rows are fetched one by
 * one, row_gather collects the callbacks and settles a single promise for the whole range.
 */
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "async/queue.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "codecs/payload/compression.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"
#include "vek/errors.hpp"
#include "vek/tile_map.hpp"
#include "vek_api/polygon_values.hpp"
#include "vek_api/range_sample_arrays.hpp"
#include "vek_api/row_ranges.hpp"
#include "vek_api/sample_values.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/tiled_ranges.hpp"
#include "vek_api/tiled_samples.hpp"

namespace vek_api {

namespace {

// Values of meta().htype that decode tests for.
constexpr std::uint8_t json_htype = 22;
constexpr std::uint8_t list_htype = 23;
constexpr std::uint8_t polygon_htype = 14;
constexpr std::uint8_t tag_htype = 21;

icm::shape to_shape(const std::vector<std::uint32_t>& extents)
{
    return icm::shape(std::span<const std::uint32_t>(extents));
}

// A value whose shape is the row's shape; it holds no data.
nd::array shape_value(const std::vector<std::int64_t>& extents, std::uint8_t dtype)
{
    return nd::make_empty_array(static_cast<nd::dtype>(dtype), icm::shape(std::span<const std::int64_t>(extents)));
}

nd::array shape_value(const std::vector<std::uint32_t>& extents, std::uint8_t dtype)
{
    // A row without extents becomes the shape {0}, not a shape without dimensions.
    if (extents.empty()) {
        return shape_value(std::vector<std::int64_t>{0}, dtype);
    }
    return nd::make_empty_array(static_cast<nd::dtype>(dtype), icm::shape(std::span<const std::uint32_t>(extents)));
}

// Collects the completions of one fetch per row of a range; the promise is
// settled once, by the last completion, with every row or the first error.
template <typename Row>
struct row_gather {
    // Held by finish while it touches rows, pending and error, so completions may arrive on
    // several threads at once.
    std::mutex mutex;
    std::vector<Row> rows;
    // Completions still to come. It has to equal the number of rows before the first request is
    // sent, and must not start at 0, since finish decrements before it compares.
    std::size_t pending = 0;
    std::exception_ptr error;
    async::handle_base<std::vector<Row>> result;

    void finish(std::size_t index, Row row, std::exception_ptr failure)
    {
        std::unique_lock lock(mutex);
        // The first failure to arrive is kept, which need not be that of the lowest row, and later
        // ones are dropped. Successful rows still fill their slots after a failure, though the
        // slots are then not delivered.
        if (failure && !error) {
            error = failure;
        } else if (!failure) {
            rows[index] = std::move(row);
        }
        // For three rows pending goes from 3 to 2, 1 and 0; the call that reaches 0 goes on to
        // settle the promise, and the others leave here.
        if (--pending != 0) {
            return;
        }
        // The outcome is moved into locals and the lock released before the promise is settled, so
        // a continuation run from within set_value or set_exception does not run with the mutex
        // held.
        auto e = error;
        auto all = std::move(rows);
        lock.unlock();
        if (e) {
            result.set_exception(e);
        } else {
            result.set_value(std::move(all));
        }
    }
};

bool is_none_sample(const std::exception_ptr& error)
{
    // An exception_ptr shows its type only when rethrown. The pointer must not be null, as
    // rethrowing a null one is undefined, so callers test it first.
    try {
        std::rethrow_exception(error);
    } catch (const vek::none_sample_exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

std::pair<std::int64_t, std::int64_t> normalize_range(std::int64_t start, std::int64_t end, std::int64_t length)
{
    // An end may equal the length, so both ends are normalized against length + 1: a tensor of 10
    // rows uses the bound 11, which leaves room for the end 10. The largest int64 is kept as it is
    // because adding one would overflow.
    const std::int64_t bound = length == std::numeric_limits<std::int64_t>::max() ? length : length + 1;
    auto s = nd::normalize_index(start, bound);
    auto e = nd::normalize_index(end, bound);
    // Ends given in reverse are swapped, so callers can rely on s <= e: 7 and 3 become 3 and 7.
    if (s > e) {
        std::swap(s, e);
    }
    return {s, e};
}

// Sends one shape request per row and stores each answer at row - start, so the result is in row
// order whatever the order of completion. The range is used as given; callers normalize it first.
async::promise<std::vector<std::vector<std::uint32_t>>> tensor::request_row_shapes(std::int64_t start,
                                                                                   std::int64_t end) const
{
    using shapes_list = std::vector<std::vector<std::uint32_t>>;
    auto [producer, consumer] = async::make_promise_handle<shapes_list>();
    // An empty range is settled at once: it sends no requests, so no call of finish would ever
    // settle the promise.
    if (start >= end) {
        producer.set_value(shapes_list{});
        return std::move(consumer);
    }
    auto gather = std::make_shared<row_gather<std::vector<std::uint32_t>>>();
    gather->rows.resize(static_cast<std::size_t>(end - start));
    // The slots, the count and the promise are all in place before the loop, because a request may
    // complete while later ones are still being sent.
    gather->pending = gather->rows.size();
    gather->result = std::move(producer);
    for (std::int64_t row = start; row < end; ++row) {
        const auto index = static_cast<std::size_t>(row - start);
        // Each callback shares ownership of gather, which keeps it alive after this function has
        // returned.
        reader_->request_shape(row, [gather, index](std::vector<std::uint32_t> shape, std::exception_ptr error) {
            gather->finish(index, std::move(shape), error);
        });
    }
    return std::move(consumer);
}

namespace {

// A list or tag row read alone: a JSON array typed by its first element
// (booleans, int32, uint32, float32 or strings; a nested array stays one
// JSON value). A document that is no array is a list of one empty string;
// an object, or a first element that is an object with members, is refused;
// a null or empty-object first element gives an empty list of dictionaries.
// Every element is read as the first one's type, or fails as the JSON
// accessors do.
nd::array list_value(const icm::const_simd_json& value)
{
    if (value.is_object()) {
        throw icm::json_error(simdjson::INCORRECT_TYPE);
    }
    if (!value.is_array()) {
        nd::string_list empty(1);
        return nd::make_string_vector_array(std::move(empty));
    }
    const auto elements = value.elements();
    auto at = elements.begin();
    // The end test comes first because an empty array has no element to look at. Only the first
    // element counts here, so [null, 5] also gives an empty list and the 5 is not read.
    if (at == elements.end() || (*at).is_null() || (*at).is_null_or_empty_object()) {
        return nd::make_empty_array(nd::dtype::object, icm::shape{0});
    }
    const auto first = *at;
    if (first.is_object()) {
        throw nd::non_array_json(value.dump());
    }
    if (first.is_array()) {
        return nd::from_json(value);
    }
    // A double holds every int32 and uint32 exactly. Larger 64-bit integers may be rounded, but
    // the limits given to whole lie far below the point where that begins.
    const auto number = [](const icm::const_simd_json& e) -> double {
        if (e.is_bool()) {
            return e.get_bool() ? 1.0 : 0.0;
        }
        if (e.is_int64()) {
            return static_cast<double>(e.get_int64());
        }
        if (e.is_uint64()) {
            return static_cast<double>(e.get_uint64());
        }
        return e.get_double(); // refuses what is no number
    };
    const auto whole = [&](const icm::const_simd_json& e, double low, double high) -> double {
        const double v = number(e);
        // The test v != v catches NaN, which would pass both comparisons. The check has to come
        // before the callers' casts, since converting a double outside the target's range to an
        // integer is undefined.
        if (v != v || v < low || v > high) {
            icm::impl::throw_number_out_of_range();
        }
        return v;
    };
    if (first.is_bool()) {
        icm::vector<bool> out;
        // Numbers are accepted after a leading boolean: [true, 0, 2] gives true, false, true. A
        // string fails in get_double.
        for (const auto& e : elements) {
            out.push_back(number(e) != 0.0);
        }
        return nd::impl::make_vector_array(std::move(out));
    }
    if (first.is_int64()) {
        // The first element fixes the type and later ones do not widen it: [1, 3000000000] fails
        // on the upper limit, while in [1, 2.7] the cast makes 2 of the second element.
        icm::vector<std::int32_t> out;
        for (const auto& e : elements) {
            out.push_back(static_cast<std::int32_t>(whole(e, -2147483648.0, 2147483647.0)));
        }
        return nd::impl::make_vector_array(std::move(out));
    }
    if (first.is_uint64()) {
        icm::vector<std::uint32_t> out;
        for (const auto& e : elements) {
            const double v = whole(e, 0.0, 4294967295.0);
            if (v != static_cast<double>(static_cast<std::uint32_t>(v))) {
                icm::impl::throw_incorrect_type(); // a fraction is no uint32
            }
            out.push_back(static_cast<std::uint32_t>(v));
        }
        return nd::impl::make_vector_array(std::move(out));
    }
    if (first.is_double()) {
        icm::vector<float> out;
        for (const auto& e : elements) {
            out.push_back(static_cast<float>(number(e)));
        }
        return nd::impl::make_vector_array(std::move(out));
    }
    nd::string_list strings;
    for (const auto& e : elements) {
        strings.emplace_back(e.get_string());
    }
    return nd::make_string_vector_array(std::move(strings));
}

} // namespace

// Picks the decoder from the column's metadata, and the first match wins. Polygons come before the
// test for a missing row because they have an empty value of their own; JSON, lists, tags and text
// come before links and compression, so those rows never reach the numeric code below. Nothing is
// fetched here: the row must already hold its bytes.
nd::array tensor::decode(const stored_row& row) const
{
    const auto& m = meta();
    const auto d = static_cast<nd::dtype>(m.dtype);
    if (m.htype == polygon_htype) {
        // A row without bytes is an empty list of polygons, not a null.
        return decode_polygons(row.none ? base::read_buffer() : row.bytes, row.shape, m.dtype);
    }
    if (row.none) {
        // A missing row keeps the column's dtype and number of dimensions: a max_shape of three
        // extents gives a none array made with 3.
        return nd::impl::make_none_array(static_cast<std::uint8_t>(m.max_shape.size()), d);
    }
    // A view into the row's bytes, valid only as long as they are; the string array below is given
    // its own copy.
    const std::string_view text(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
    if (m.htype == json_htype) {
        return nd::from_json(icm::parse_json(text));
    }
    if (m.htype == list_htype || m.htype == tag_htype) {
        return list_value(icm::parse_json(text));
    }
    if (d == nd::dtype::str || m.htype == vek::htype::text) {
        return nd::make_string_array(std::string(text));
    }
    if (m.is_link) {
        // The linked object read whole: a stored format gives its own shape;
        // plain bytes take the shape their row records.
        if (m.sample_compression == 0 &&
            codecs::detect_compression(row.bytes.data(), row.bytes.size()) == codecs::compression::none) {
            const auto shape = to_shape(row.shape);
            // Checked only for numeric dtypes whose row records extents: a shape of {2, 3} with
            // 4-byte elements needs exactly 24 bytes.
            if (!row.shape.empty() && nd::is_numeric(d) &&
                static_cast<std::uint64_t>(shape.volume()) * nd::dtype_size(d) != row.bytes.size()) {
                throw vek::exception("The linked sample of " + std::to_string(row.bytes.size()) +
                                     " bytes does not fit its stored shape " + shape.to_string() + " of dtype " +
                                     std::string(nd::dtype_name(d)) + ".");
            }
            return chunk_format::decode_sample(row.bytes.data(), row.bytes.size(), shape, false, m.dtype, 0);
        }
        return chunk_format::decode_sample(row.bytes.data(), row.bytes.size(), icm::shape(), true, m.dtype,
                                           m.sample_compression);
    }
    if (m.sample_compression != 0) {
        return chunk_format::decode_sample(row.bytes.data(), row.bytes.size(), to_shape(row.shape), false, m.dtype,
                                           m.sample_compression);
    }
    // Uncompressed bytes must fill the recorded shape exactly: {2, 3} with 4-byte elements is 6
    // elements and 24 bytes. Starting from 1 makes a row without extents count as one element, and
    // an extent of 0 calls for no bytes at all. Any other size is reported as corruption before
    // the buffer is given its shape.
    std::uint64_t elements = 1;
    for (const auto e : row.shape) {
        elements *= e;
    }
    if (elements * nd::dtype_size(d) != row.bytes.size()) {
        throw vek::dataset_corrupted(vek::corruption::chunk_load_failed);
    }
    return nd::adapt_buffer(base::read_buffer(row.bytes), to_shape(row.shape), d);
}

async::continuation_target tensor::decode_target() const
{
    // Images, other compressed samples and linked objects are decoded on the
    // general background queue, never on the thread that finished the read.
    const auto& m = meta();
    return m.sample_compression != 0 || m.is_link ? async::continuation_target::on(async::general_bg_queue())
                                                  : async::continuation_target::any_thread();
}

async::promise<nd::array> tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    const auto r = nd::normalize_index(row, size());
    // Tiles are tested before links and compression, because a tiled row has to be joined from its
    // tiles whichever codec the column uses.
    if (reader_->tiles().contains(static_cast<std::int32_t>(r))) {
        return request_tiled(r, options);
    }
    if (meta().is_link || meta().sample_compression != 0) {
        return request_sample_decompress_(r, options);
    }
    return request_sample_impl_(r, options);
}

// Normalizes the range, then tries the ways to read it in order: lazily from the chunks, row by
// row when a tile is involved, through the decompressing path, and last by fetching the stored
// rows and decoding them in a continuation. The allocator argument is not used.
async::promise<nd::array> tensor::request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                                std::shared_ptr<nd::array_allocator>)
{
    const auto [s, e] = normalize_range(start, end, size());
    // Rows whose stored bytes are their value are read in place, element by
    // element from the loaded chunks; the others are decoded here.
    if (impl::reads_range_lazily(*reader_, s, e)) {
        return impl::request_range_array(reader_, s, e);
    }
    // A tiled row is joined from its tiles, as a single-row read does.
    if (impl::has_tiled_row(*reader_, s, e)) {
        return impl::request_each_row(*this, s, e, options);
    }
    // The continuation runs decode after this call may have returned, so it holds a shared pointer
    // to keep the tensor and its metadata alive. The tensor must therefore itself be owned by a
    // shared_ptr.
    auto self = std::static_pointer_cast<const tensor>(shared_from_this());
    if (decodes_range(s, e)) {
        return request_range_decompress_(s, e, options);
    }
    return request_stored(s, e, options.priority)
        .then(
            [self](std::vector<stored_row> rows) {
                icm::vector<nd::array> values;
                values.reserve(rows.size());
                for (const auto& row : rows) {
                    values.push_back(self->decode(row));
                }
                // Each row stays an array of its own in the result, so rows of different shapes
                // can stand side by side.
                return nd::impl::make_dynamic_array(std::move(values));
            },
            decode_target());
}

std::vector<std::int64_t> stored_extents(std::span<const std::uint8_t> bytes, std::uint8_t dtype)
{
    // The width of an extent is the shapes tensor's own: 20 bytes of 32-bit
    // extents are five of them, not two 64-bit ones.
    const std::size_t width = nd::dtype_size(static_cast<nd::dtype>(dtype)) == 8 ? 8 : 4;
    // The division drops an incomplete extent at the end: 10 bytes at width 4 give two extents.
    // Fewer bytes than one extent give the shape {0}.
    const std::size_t count = bytes.size() / width;
    if (count == 0) {
        return {0};
    }
    std::vector<std::int64_t> extents;
    extents.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t v = 0;
        // Copying avoids an unaligned read. With a width of 4 the bytes fill the first half of the
        // zeroed v, which is its low half on a little-endian machine, as the mask below needs.
        std::memcpy(&v, bytes.data() + k * width, width);
        // Extents are 32-bit wherever the format keeps them.
        extents.push_back(static_cast<std::int64_t>(v & 0xffffffffu));
    }
    return extents;
}

// Returns nullopt when the tensor has no shapes tensor, which tells the caller to find the shapes
// another way. A failed read is different: it arrives through the returned promise.
std::optional<async::promise<std::vector<std::vector<std::int64_t>>>> tensor::stored_shapes(std::int64_t start,
                                                                                            std::int64_t end) const
{
    if (!shapes_) {
        return std::nullopt;
    }
    using shapes_list = std::vector<std::vector<std::int64_t>>;
    auto [producer, consumer] = async::make_promise_handle<shapes_list>();
    if (start >= end) {
        producer.set_value(shapes_list{});
        return std::move(consumer);
    }
    auto gather = std::make_shared<row_gather<std::vector<std::int64_t>>>();
    gather->rows.resize(static_cast<std::size_t>(end - start));
    gather->pending = gather->rows.size();
    gather->result = std::move(producer);
    // Taken once and copied into each callback, so the callbacks need neither this tensor nor
    // shapes_ to read the extents.
    const auto dtype = shapes_->meta().dtype;
    for (std::int64_t row = start; row < end; ++row) {
        const auto index = static_cast<std::size_t>(row - start);
        shapes_->request_sample(
            row, [gather, index, dtype](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr error) {
                // A none row in the shapes tensor is no failure: it counts as the shape {0}, the
                // same as a row without bytes, and the other rows go on. Other errors are passed
                // to finish, which ignores the empty row sent with them.
                if (error && is_none_sample(error)) {
                    gather->finish(index, {0}, nullptr);
                    return;
                }
                gather->finish(index, error ? std::vector<std::int64_t>{} : stored_extents(bytes.span(), dtype), error);
            });
    }
    return std::move(consumer);
}

// Tries the sources from cheap to costly: the shapes tensor first, then for a link the whole
// object, and for other columns the shape known to the reader.
async::promise<nd::array> tensor::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    const auto r = nd::normalize_index(row, size());
    const auto dtype = meta().dtype;
    // The row's shape as a value that holds nothing else.
    if (auto stored = stored_shapes(r, r + 1)) {
        // The range r to r + 1 has one row, so the list holds one entry and front() is valid.
        return std::move(*stored).then(
            [](std::vector<std::vector<std::int64_t>> shapes) {
                return impl::make_vek_shape_sample(icm::shape(std::span<const std::int64_t>(shapes.front())));
            },
            async::continuation_target::any_thread());
    }
    if (meta().is_link) {
        // A linked object's shape is known once it is read.
        return request_sample(r, options)
            .then(
                [dtype](nd::array value) {
                    const auto shape = value.shape();
                    // Only the shape and the column's dtype are passed on; the decoded data is not
                    // part of the result.
                    return nd::make_empty_array(static_cast<nd::dtype>(dtype), shape);
                },
                async::continuation_target::any_thread());
    }
    return request_row_shapes(r, r + 1).then(
        [](std::vector<std::vector<std::uint32_t>> shapes) {
            const auto& extents = shapes.front();
            // Missing extents are reported as {0}, matching what shape_value does for ranges.
            return impl::make_vek_shape_sample(extents.empty() ? icm::shape{0}
                                                               : icm::shape(std::span<const std::uint32_t>(extents)));
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> tensor::request_range_shape(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    const auto [s, e] = normalize_range(start, end, size());
    const auto dtype = meta().dtype;
    // Links are refused even where a shapes tensor exists, and the error comes through the
    // promise, not as an exception thrown from here. A single linked row can still be asked for
    // with request_sample_shape.
    if (meta().is_link) {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(
            vek::link_tensor_shape_request_error(name_, "request_range_shape is not applicable to link tensor.")));
    }
    // Up to 4294967295 rows are served by one range array; a longer range goes on to the code
    // below, which builds a separate value for each row.
    if (e - s <= std::numeric_limits<std::uint32_t>::max()) {
        return impl::request_range_shapes_array(reader_, shapes_, s, e);
    }
    if (auto stored = stored_shapes(s, e)) {
        return std::move(*stored).then(
            [dtype](std::vector<std::vector<std::int64_t>> shapes) {
                icm::vector<nd::array> list;
                list.reserve(shapes.size());
                for (const auto& extents : shapes) {
                    // Each entry is an empty array that carries the row's shape and the dtype of
                    // this tensor, not that of the shapes tensor.
                    list.push_back(shape_value(extents, dtype));
                }
                return nd::impl::make_dynamic_array(std::move(list));
            },
            async::continuation_target::any_thread());
    }
    return request_row_shapes(s, e).then(
        [dtype](std::vector<std::vector<std::uint32_t>> rows) {
            icm::vector<nd::array> shapes;
            shapes.reserve(rows.size());
            for (const auto& row : rows) {
                shapes.push_back(shape_value(row, dtype));
            }
            return nd::impl::make_dynamic_array(std::move(shapes));
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> tensor::request_bytes(std::int64_t row, storage::fetch_options options)
{
    const auto r = nd::normalize_index(row, size());
    if (reader_->tiles().contains(static_cast<std::int32_t>(r))) {
        // Its first tile's bytes would be a wrong value.
        return async::make_error_promise<nd::array>(
            std::make_exception_ptr(vek::invalid_operation("A tiled sample is read tile by tile.")));
    }
    return request_bytes_(r, options);
}

// Gives the stored bytes of each row without decoding them. Of the options only the priority is
// passed on.
async::promise<nd::array> tensor::request_range_bytes(std::int64_t start, std::int64_t end,
                                                      storage::fetch_options options)
{
    const auto [s, e] = normalize_range(start, end, size());
    return request_stored(s, e, options.priority)
        .then(
            [](std::vector<stored_row> rows) {
                icm::vector<nd::array> values;
                values.reserve(rows.size());
                for (auto& row : rows) {
                    // A missing row becomes a none array and is not skipped, so entry k of the
                    // result is row s + k. The bytes are moved out of the fetched rows, which are
                    // not used again.
                    values.push_back(row.none ? nd::impl::make_none_array(1, nd::dtype::bytes)
                                              : nd::make_buffer_array(std::move(row.bytes), nd::dtype::bytes));
                }
                return nd::impl::make_dynamic_array(std::move(values));
            },
            async::continuation_target::any_thread());
}

} // namespace vek_api
