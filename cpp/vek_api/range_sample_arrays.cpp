/*
 * Builds the lazy arrays over a loaded row range and makes their elements. The two make functions
 * place an iterator at the first row, wrap the range in a holder that keeps its chunks loaded, and
 * choose the array class. Each later read moves a copy of that iterator and passes it to the
 * class's element function, which turns the row's stored bytes or shape into an array.
 * reads_range_lazily is the matching test of whether a range suits this treatment.
 */
#include "vek_api/range_sample_arrays.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/json_conversion.hpp"
#include "vek/errors.hpp"
#include "vek_api/polygon_values.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/tiled_ranges.hpp"

namespace vek_api::impl {

namespace {

// These htypes are cased in both make_range_sample_array and reads_range_lazily, and the two
// switches have to agree on which htypes have an element rule of their own.
constexpr std::uint8_t polygon_htype = 14;
constexpr std::uint8_t tag_htype = 21;
constexpr std::uint8_t list_htype = 23;
constexpr std::uint8_t str_dtype = 11;

bool variable_dtype(std::uint8_t dtype) noexcept
{
    // Value 11 is also str_dtype, which reads_range_lazily accepts before it asks here, so in
    // effect this turns away the other three.
    return dtype == 11 || dtype == 12 || dtype == 13 || dtype == 17;
}

// The row's bytes, or nothing for an empty stored sample.
bool stored_bytes(const vek::tensor_iterator& at, base::read_buffer& out)
{
    try {
        out = at.current_sample();
        return true;
    } catch (const vek::none_sample_exception&) {
        // The output buffer stays as the caller made it, which the polygon rule relies on. Other
        // exceptions pass through to the reader of the element.
        return false;
    }
}

icm::shape shape_of(std::span<const std::uint32_t> extents)
{
    return icm::shape(extents);
}

} // namespace

nd::array vek_sample_array::element(const vek::tensor_iterator& at)
{
    const auto d = static_cast<nd::dtype>(at.dtype);
    base::read_buffer bytes;
    if (!stored_bytes(at, bytes)) {
        return nd::impl::make_none_array(1, d);
    }
    const auto extents = at.current_shape();
    // The view must not reach past the row's bytes: its shape and dtype are
    // checked against them.
    std::uint64_t elements = 1;
    for (const auto e : extents) {
        // Dividing first finds an overflow before the multiplication can wrap, and the zero test
        // keeps the division valid. A zero extent makes the product 0, so such a row must have no
        // bytes.
        if (e != 0 && elements > std::numeric_limits<std::uint64_t>::max() / e) {
            throw vek::dataset_corrupted(vek::corruption::chunk_load_failed);
        }
        elements *= e;
    }
    const auto width = nd::dtype_size(d);
    // The byte count must match exactly: extents {4, 3} of a 2-byte dtype need 24 bytes, and 23 or
    // 25 are both refused. The first test keeps the product in the second from wrapping.
    if (elements > std::numeric_limits<std::uint64_t>::max() / width || elements * width != bytes.size()) {
        throw vek::dataset_corrupted(vek::corruption::chunk_load_failed);
    }
    return nd::adapt_buffer(std::move(bytes), shape_of(extents), d);
}

nd::array vek_text_sample_array::element(const vek::tensor_iterator& at)
{
    base::read_buffer bytes;
    if (!stored_bytes(at, bytes)) {
        return nd::impl::make_none_array(1, nd::dtype::str);
    }
    // One string, as text values are everywhere else, so that comparisons
    // and CONTAINS over a scan see the row's text rather than its bytes.
    return nd::make_string_array(std::string(bytes.as_string_view()));
}

nd::array vek_json_sample_array::element(const vek::tensor_iterator& at)
{
    base::read_buffer bytes;
    if (!stored_bytes(at, bytes)) {
        // As the column's other reads give it: the null value.
        return nd::impl::make_none_array(1, static_cast<nd::dtype>(at.dtype));
    }
    const auto text = bytes.as_string_view();
    // Only the first byte is looked at, so an object with leading whitespace is parsed at once
    // below.
    if (!text.empty() && text.front() == '{') {
        // Parsed only when the dictionary is read.
        return nd::impl::scalar_array::make_holder(nd::dict(text, bytes.owner()));
    }
    return nd::from_json(icm::impl::parser_pool::current()->parse(text));
}

nd::array vek_list_sample_array::element(const vek::tensor_iterator& at)
{
    base::read_buffer bytes;
    if (!stored_bytes(at, bytes)) {
        return nd::impl::make_none_array(1, nd::dtype::str);
    }
    icm::const_simd_json value;
    try {
        // Only the parse is guarded; an error while converting the parsed value below reaches the
        // caller.
        value = icm::impl::parser_pool::current()->parse(bytes.as_string_view());
    } catch (const icm::exception&) {
        icm::vector<nd::array> one;
        one.push_back(nd::impl::make_shared_string_array(std::string()));
        return nd::impl::make_dynamic_array(std::move(one));
    }
    return nd::from_json(value);
}

nd::array vek_polygon_sample_array::element(const vek::tensor_iterator& at)
{
    base::read_buffer bytes;
    // An empty stored row is the empty list of polygons.
    (void)stored_bytes(at, bytes);
    const auto extents = at.current_shape();
    return make_polygon_sample(
        decode_polygon_record(bytes, std::vector<std::uint32_t>(extents.begin(), extents.end()), at.dtype));
}

nd::array vek_sample_shapes_array::element(const vek::tensor_shapes_iterator& at)
{
    const auto d = static_cast<nd::dtype>(at.dtype);
    // A row's shape comes from one of three places: the hidden shapes tensor, the tile layout, or
    // the shape the iterator reads from the range.
    if (at.shapes_tensor) {
        // The hidden shapes tensor stores the extents as integers of its own
        // dtype's width.
        base::read_buffer bytes;
        if (!stored_bytes(at, bytes)) {
            return nd::make_empty_array(d, icm::shape{0});
        }
        // The width must come from the meta of the tensor being read: at.dtype was overwritten
        // with the column's dtype in make_range_shapes_array.
        const auto extents = stored_extents(bytes.span(), at.tensor->meta().dtype);
        return nd::make_empty_array(d, icm::shape(std::span<const std::int64_t>(extents)));
    }
    const auto& tiles = at.tensor->tiles();
    if (const auto tiled = tiles.find(static_cast<std::int32_t>(at.row)); tiled != tiles.end()) {
        // The full row's extents: the first half of its tile layout.
        const auto& layout = tiled->second;
        // A layout of {100, 200, 50, 50} has four entries, so the first two give the shape {100,
        // 200}.
        return nd::make_empty_array(d, shape_of(std::span<const std::uint32_t>(layout.data(), layout.size() / 2)));
    }
    const auto extents = at.current_shape();
    // A row without extents gets the one-dimensional shape {0}, the same as an empty sample of the
    // shapes tensor.
    if (extents.empty()) {
        return nd::make_empty_array(d, icm::shape{0});
    }
    return nd::make_empty_array(d, shape_of(extents));
}

namespace {

// dtype is what the array reports and value_dtype is what the tensor stores. They are passed apart
// because list, tag and text rows report str whatever their stored dtype is.
template <typename Class>
nd::array made(std::uint8_t ndim, std::uint8_t dtype, std::shared_ptr<const tensor_range_holder<false>> holder,
               vek::tensor_iterator position, std::uint8_t value_dtype)
{
    return nd::array::make_holder<Class>(ndim, static_cast<nd::dtype>(dtype), nd::array::flag_dynamic_shape,
                                         std::move(holder), std::move(position), value_dtype);
}

} // namespace

nd::array make_range_sample_array(const std::shared_ptr<const vek::tensor_reader>& tensor, std::int64_t first,
                                  std::int64_t end, std::shared_ptr<const vek::loaded_range> range,
                                  vek::tensor_reader::request_token token)
{
    const auto& meta = tensor->meta();
    // The iterator is made while range is still held here, since the holder below takes it over by
    // move.
    auto position = vek::tensor_iterator::over(range);
    position.seek();
    position.move_to(first);
    // The row count is narrowed to 32 bits, so the caller must keep to ranges that fit, as
    // reads_range_lazily checks.
    auto holder = std::make_shared<const tensor_range_holder<false>>(tensor, static_cast<std::uint32_t>(end - first),
                                                                     first, std::move(range), token);
    const auto ndim = static_cast<std::uint8_t>(meta.max_shape.size());
    const auto dtype = meta.dtype;
    const auto str = static_cast<std::uint8_t>(nd::dtype::str);
    switch (meta.htype) {
    case polygon_htype: return made<vek_polygon_sample_array>(ndim, dtype, std::move(holder), position, dtype);
    case list_htype:
    case tag_htype: return made<vek_list_sample_array>(ndim, str, std::move(holder), position, dtype);
    case vek::htype::text: return made<vek_text_sample_array>(ndim, str, std::move(holder), position, dtype);
    case vek::htype::json: return made<vek_json_sample_array>(ndim, dtype, std::move(holder), position, dtype);
    default: break;
    }
    // Text stored under another htype is still text.
    if (dtype == str_dtype) {
        return made<vek_text_sample_array>(ndim, str, std::move(holder), position, dtype);
    }
    return made<vek_sample_array>(ndim, dtype, std::move(holder), position, dtype);
}

nd::array make_range_shapes_array(const std::shared_ptr<const vek::tensor_reader>& tensor, std::int64_t first,
                                  std::int64_t end, std::shared_ptr<const vek::loaded_range> range, bool shapes_tensor,
                                  vek::tensor_reader::request_token token)
{
    const auto& meta = tensor->meta();
    auto position = vek::tensor_shapes_iterator::over(range, shapes_tensor);
    // Elements carry the column's dtype, whichever tensor stores the shapes.
    position.dtype = meta.dtype;
    position.seek();
    position.move_to(first);
    // The request is revoked where it was registered: at the tensor the
    // range was loaded from.
    std::weak_ptr<const vek::tensor_reader> source = range->tensor();
    auto holder = std::make_shared<const tensor_range_holder<true>>(
        std::move(source), static_cast<std::uint32_t>(end - first), first, std::move(range), token);
    return nd::array::make_holder<vek_sample_shapes_array>(
        static_cast<std::uint8_t>(meta.max_shape.size()), static_cast<nd::dtype>(meta.dtype),
        nd::array::flag_dynamic_shape, std::move(holder), std::move(position), meta.dtype);
}

bool reads_range_lazily(const vek::tensor_reader& tensor, std::int64_t first, std::int64_t end) noexcept
{
    const auto& meta = tensor.meta();
    // An empty range, where end equals first, passes this test; only a reversed one is refused.
    // Testing the order first keeps the difference from being negative.
    if (meta.sample_compression != 0 || meta.is_link || end < first ||
        end - first > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (has_tiled_row(tensor, first, end)) {
        return false;
    }
    switch (meta.htype) {
    case polygon_htype:
    case list_htype:
    case tag_htype:
    case vek::htype::text:
    case vek::htype::json: return true;
    // String rows pass under any other htype because make_range_sample_array gives them the text
    // class. The remaining dtypes must be ones whose size vek_sample_array can check against the
    // row's bytes.
    default: return meta.dtype == str_dtype || !variable_dtype(meta.dtype);
    }
}

} // namespace vek_api::impl
