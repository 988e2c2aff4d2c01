#include <string>

#include <fmt/format.h>

#include "morvenic_core/coercion/sample_coercion.hpp"
#include "morvenic_core/conversion/impl/kind_converters.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/holder_of.hpp"

// The kinds whose values are checked and cast on the caller's thread.
namespace morvenic_core::impl {

namespace {

bool is_bytes(const nd::array& value) noexcept
{
    return value.dtype() == nd::dtype::bytes;
}

async::promise<nd::array> cast_to(nd::array value, nd::dtype dtype)
{
    return ready(nd::cast(std::move(value), dtype));
}

// A value being written: an integer dtype refuses what it cannot hold, and
// rows of mixed dtypes are each cast from their own.
async::promise<nd::array> written_cast_to(nd::array value, nd::dtype dtype)
{
    return ready(cast_written(std::move(value), dtype));
}

void check_text(const nd::array& value, std::int64_t dimensions)
{
    if (value.dtype() != nd::dtype::str && value.dtype() != nd::dtype::unknown) {
        throw invalid_text_type(nd::dtype_name(value.dtype()));
    }
    if (value.ndim() != dimensions) {
        throw nd::invalid_type_dimensions("Text", dimensions, value.ndim());
    }
}

async::promise<nd::array> read_text(nd::array value)
{
    if (value.dtype() != nd::dtype::str) {
        throw invalid_text_type(nd::dtype_name(value.dtype()));
    }
    return ready(std::move(value));
}

void check_embedding_extent(const nd::array& sample, std::uint32_t size)
{
    const auto extent = sample.size();
    if (extent == 0) {
        throw embedding_size_mismatch();
    }
    if (size != 0 && extent != size) {
        throw embedding_size_mismatch(size, extent);
    }
}

// Only the first polygon is examined: (n, 2), (n, 3) or an empty (0, k).
void check_first_polygon(const nd::array& polygon)
{
    if (is_none(polygon)) {
        return;
    }
    const auto s = polygon.shape();
    const bool valid = s.size() == 2 && (s[0] == 0 || s[1] == 2 || s[1] == 3);
    if (!valid) {
        throw invalid_polygon_shape(s.to_string());
    }
}

// The first element along the first dimension, when there is one.
std::optional<nd::array> first_row(const nd::array& value)
{
    if (row_count(value) == 0) {
        return std::nullopt;
    }
    return value[0];
}

nd::type point_element_type(const point_type& t)
{
    return nd::type(t.dtype, static_cast<std::size_t>(t.dimensions));
}

} // namespace

// ---- generic ----

async::promise<nd::array> kind_convert_sample(const generic_type& t, nd::array value, convert_context*)
{
    if (is_bytes(value)) {
        return ready(std::move(value));
    }
    check_sample(t.element_type, value);
    check_fixed_extents(t.element_type, value);
    return ready(coerce_sample(t.element_type, value));
}

async::promise<nd::array> kind_convert_batch(const generic_type& t, nd::array batch, convert_context*)
{
    if (is_bytes(batch)) {
        return ready(std::move(batch));
    }
    check_batch(t.element_type, batch);
    check_fixed_batch_extents(t.element_type, batch);
    return ready(coerce_batch(t.element_type, batch));
}

async::promise<nd::array> kind_decode_sample(const generic_type& t, nd::array value, convert_context*)
{
    return cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_batch(const generic_type& t, nd::array batch, convert_context*)
{
    return cast_to(std::move(batch), t.element_type.dtype());
}

// ---- text ----

async::promise<nd::array> kind_convert_sample(const text_type&, nd::array value, convert_context*)
{
    check_text(value, 0);
    // Python's None arrives without a dtype; kept so, the pending row could
    // not be read back as text.
    if (value.is_null_value() && value.dtype() != nd::dtype::str) {
        return ready(nd::impl::make_none_array(0, nd::dtype::str));
    }
    return ready(std::move(value));
}

async::promise<nd::array> kind_convert_batch(const text_type&, nd::array batch, convert_context*)
{
    // A batch without rows holds no text of another type: an empty Python
    // list arrives as uint8. It is the empty text batch.
    if (!batch.is_null() && !batch.is_null_value() && batch.ndim() == 1 && batch.size() == 0) {
        return ready(nd::make_empty_array(nd::dtype::str, icm::shape{0}));
    }
    check_text(batch, 1);
    // A block of texts hands out texts of no dimensions and, for a missing
    // row, the null value of its missing dtype: when that is text, every row
    // is what the check below would find, without making an array per row.
    if (const auto* texts = nd::holder_of<nd::impl::text_block_array>(batch);
        texts != nullptr && texts->missing_dtype() == nd::dtype::str) {
        return ready(std::move(batch));
    }
    // A batch of rows of different kinds reports the first row's dtype:
    // every other row is checked as the text sample it must be. Python's
    // None rows arrive without a dtype; they are made text rows, so that
    // pending rows read back as text whichever of them a read starts at.
    if (batch.is_dynamic() || batch.dtype() == nd::dtype::unknown) {
        const std::uint64_t rows = batch.size();
        bool untyped = false;
        for (std::uint64_t i = 0; i < rows; ++i) {
            const nd::array row = batch[i];
            if (!row.is_null_value()) {
                check_text(row, 0);
            } else if (row.dtype() != nd::dtype::str) {
                untyped = true;
            }
        }
        if (untyped) {
            icm::vector<nd::array> typed;
            typed.reserve(rows);
            for (std::uint64_t i = 0; i < rows; ++i) {
                nd::array row = batch[i];
                if (row.is_null_value() && row.dtype() != nd::dtype::str) {
                    typed.push_back(nd::impl::make_none_array(0, nd::dtype::str));
                } else {
                    typed.push_back(std::move(row));
                }
            }
            return ready(nd::impl::make_dynamic_array(std::move(typed)));
        }
    }
    return ready(std::move(batch));
}

// A text column that is not nullable holds no missing value, and storage
// keeps the empty text as a sample without bytes, which decodes as the null
// value: here it is the empty text it was written as. (A nullable text
// column reads such a sample as missing: its stored form does not tell the
// two apart.)
namespace {

// A stored text sample without bytes. A null value of no dtype is not one,
// and is refused as every other value that is no text.
bool is_missing_text(const nd::array& value) noexcept
{
    return value.is_null() || (value.is_null_value() && value.dtype() != nd::dtype::unknown);
}

nd::array with_empty_texts(nd::array batch)
{
    if (!batch.is_dynamic()) {
        return batch;
    }
    const std::uint64_t rows = batch.size();
    bool any = false;
    for (std::uint64_t i = 0; i < rows && !any; ++i) {
        any = is_missing_text(batch[i]);
    }
    if (!any) {
        return batch;
    }
    icm::vector<nd::array> texts;
    texts.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        nd::array row = batch[i];
        texts.push_back(is_missing_text(row) ? nd::make_string_array(std::string()) : std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(texts));
}

} // namespace

async::promise<nd::array> kind_decode_sample(const text_type&, nd::array value, convert_context*)
{
    if (is_missing_text(value)) {
        return ready(nd::make_string_array(std::string()));
    }
    return read_text(std::move(value));
}

async::promise<nd::array> kind_decode_batch(const text_type&, nd::array batch, convert_context*)
{
    // A sequence row without items staged in the write-ahead log comes back
    // as the empty uint8 array it was written as: no text of another type.
    if (!batch.is_null() && !batch.is_null_value() && batch.ndim() == 1 && batch.size() == 0) {
        return ready(nd::make_empty_array(nd::dtype::str, icm::shape{0}));
    }
    return read_text(with_empty_texts(std::move(batch)));
}

// ---- embedding ----

async::promise<nd::array> kind_convert_sample(const embedding_type& t, nd::array value, convert_context*)
{
    check_sample(t.element_type, value);
    if (value.is_null()) {
        return ready(std::move(value));
    }
    if (value.is_null_value()) {
        // A typed None, which reads back through the cast to the dtype.
        return ready(coerce_sample(t.element_type, value));
    }
    check_embedding_extent(value, t.size);
    return ready(coerce_sample(t.element_type, value));
}

async::promise<nd::array> kind_convert_batch(const embedding_type& t, nd::array batch, convert_context*)
{
    check_batch(t.element_type, batch);
    if (is_none(batch)) {
        return ready(std::move(batch));
    }
    const auto n = batch.size();
    if (n == 0) {
        throw embedding_size_mismatch();
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = batch[i];
        if (is_none(row)) {
            continue;
        }
        if (row.ndim() == 0) {
            throw embedding_scalar_sample(t.size);
        }
        check_embedding_extent(row, t.size);
    }
    return ready(coerce_batch(t.element_type, batch));
}

async::promise<nd::array> kind_decode_sample(const embedding_type& t, nd::array value, convert_context*)
{
    return cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_batch(const embedding_type& t, nd::array batch, convert_context*)
{
    return cast_to(std::move(batch), t.element_type.dtype());
}

// ---- bbox ----

async::promise<nd::array> kind_convert_sample(const bounding_box_type& t, nd::array value, convert_context*)
{
    return written_cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_convert_batch(const bounding_box_type& t, nd::array batch, convert_context*)
{
    return written_cast_to(std::move(batch), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_sample(const bounding_box_type& t, nd::array value, convert_context*)
{
    return cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_batch(const bounding_box_type& t, nd::array batch, convert_context*)
{
    return cast_to(std::move(batch), t.element_type.dtype());
}

// ---- polygon ----

async::promise<nd::array> kind_convert_sample(const polygon_type& t, nd::array value, convert_context*)
{
    if (is_bytes(value)) {
        return ready(std::move(value));
    }
    check_sample(t.element_type, value);
    if (auto polygon = first_row(value)) {
        check_first_polygon(*polygon);
    }
    return written_cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_convert_batch(const polygon_type& t, nd::array batch, convert_context*)
{
    if (is_bytes(batch)) {
        return ready(std::move(batch));
    }
    check_batch(t.element_type, batch);
    if (auto sample = first_row(batch)) {
        if (auto polygon = first_row(*sample)) {
            check_first_polygon(*polygon);
        }
    }
    return written_cast_to(std::move(batch), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_sample(const polygon_type& t, nd::array value, convert_context*)
{
    if (is_bytes(value)) {
        return ready(std::move(value));
    }
    return cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_batch(const polygon_type& t, nd::array batch, convert_context*)
{
    if (is_bytes(batch)) {
        return ready(std::move(batch));
    }
    return cast_to(std::move(batch), t.element_type.dtype());
}

// ---- class_label ----

async::promise<nd::array> kind_convert_sample(const class_label_type& t, nd::array value, convert_context*)
{
    check_sample(t.element_type, value);
    return written_cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_convert_batch(const class_label_type& t, nd::array batch, convert_context*)
{
    check_batch(t.element_type, batch);
    return written_cast_to(std::move(batch), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_sample(const class_label_type& t, nd::array value, convert_context*)
{
    return cast_to(std::move(value), t.element_type.dtype());
}

async::promise<nd::array> kind_decode_batch(const class_label_type& t, nd::array batch, convert_context*)
{
    return cast_to(std::move(batch), t.element_type.dtype());
}

// ---- point ----

async::promise<nd::array> kind_convert_sample(const point_type& t, nd::array value, convert_context*)
{
    const auto element = point_element_type(t);
    check_sample(element, value);
    return ready(coerce_sample(element, value));
}

async::promise<nd::array> kind_convert_batch(const point_type& t, nd::array batch, convert_context*)
{
    const auto element = point_element_type(t);
    check_batch(element, batch);
    return ready(coerce_batch(element, batch));
}

async::promise<nd::array> kind_decode_sample(const point_type& t, nd::array value, convert_context*)
{
    return cast_to(std::move(value), t.dtype);
}

async::promise<nd::array> kind_decode_batch(const point_type& t, nd::array batch, convert_context*)
{
    return cast_to(std::move(batch), t.dtype);
}

} // namespace morvenic_core::impl
