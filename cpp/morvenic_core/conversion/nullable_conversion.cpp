#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/masked_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/holder_of.hpp"

namespace morvenic_core {

namespace {

nd::array null_pair(bool is_null, nd::array value)
{
    nd::dict::byte_ordered_map map;
    map.emplace("is_null", nd::array(is_null));
    map.emplace("value", std::move(value));
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
}

// The pair of a None value: the null value of the inner stored dtype and
// rank. An empty text scalar instead would be a value without contents that
// the datafile encoding cannot write (it is neither a string nor a null).
nd::array none_pair(const type& inner)
{
    const auto stored = inner.stored_type();
    const auto rank = stored.shape().is_dynamic() ? 0 : stored.shape().size();
    return null_pair(true, nd::impl::make_none_array(static_cast<std::uint8_t>(rank), stored.dtype()));
}

// Whether reading the inner type back needs the shape its encoded samples
// carry: lz4 and zstd mask payloads hold no shape of their own.
bool restores_stored_shape(const type& inner)
{
    const auto c = inner.sample_compression().value_or(compression::null);
    return c == compression::lz4 || c == compression::zstd;
}

// An encoded mask sample is a bytes payload that carries the mask's shape,
// which does not describe its bytes. Inside a nullable row it is written as
// a nested array, element by element along that shape, which would lose the
// payload; where the read needs no stored shape (png, which holds its own),
// the payload is kept as the one-dimensional byte string it is.
nd::array stored_inner_value(const type& inner, nd::array converted)
{
    if (converted.dtype() != nd::dtype::bytes || impl::is_none(converted) || !converted.is_contiguous() ||
        restores_stored_shape(inner)) {
        return converted;
    }
    const auto data = converted.data();
    if (converted.ndim() == 1 && static_cast<std::uint64_t>(converted.shape().volume()) == data.size()) {
        return converted;
    }
    auto owner = std::make_shared<const nd::array>(std::move(converted));
    return nd::make_buffer_array(base::read_buffer(data.data(), data.size(), std::move(owner)), nd::dtype::bytes);
}

// A nullable link stores the reference text alone (its stored type is the
// link's text): None is the empty text, which no reference is.
bool stores_text(const nullable_type& t)
{
    return t.inner->is_link();
}

async::promise<nd::array> write_nullable(const nullable_type& t, nd::array value, convert_context* context)
{
    if (stores_text(t)) {
        if (impl::is_none(value)) {
            return impl::ready(nd::make_string_array(std::string()));
        }
        return convert_sample(*t.inner, std::move(value), context);
    }
    if (impl::is_none(value)) {
        return impl::ready(none_pair(*t.inner));
    }
    return convert_sample(*t.inner, std::move(value), context)
        .then([inner = t.inner](
                  nd::array&& converted) { return null_pair(false, stored_inner_value(*inner, std::move(converted))); },
              async::continuation_target::any_thread());
}

bool holds_true(const nd::array& flag)
{
    return !impl::is_none(flag) && flag.dtype() == nd::dtype::boolean && flag.ndim() == 0 && flag.value<bool>(0);
}

async::promise<nd::array> read_nullable(const nullable_type& t, nd::array value, convert_context* context)
{
    if (impl::is_none(value)) {
        return impl::ready(std::move(value));
    }
    if (stores_text(t) && (value.dtype() == nd::dtype::str || value.dtype() == nd::dtype::bytes)) {
        if (impl::bytes_of(value).empty()) {
            const auto element = t.inner->element_type();
            const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
            return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype()));
        }
        return decode_sample(*t.inner, std::move(value), context);
    }
    if (value.dtype() != nd::dtype::object) {
        throw exception(
            fmt::format("Nullable type expects struct (object dtype) but got: {}", nd::dtype_name(value.dtype())));
    }
    const auto pair = nd::element_at(value, 0);
    if (holds_true(pair.at("is_null"))) {
        const auto element = t.inner->element_type();
        const auto rank = element.shape().is_dynamic() ? 0 : element.shape().size();
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element.dtype()));
    }
    return decode_sample(*t.inner, pair.at("value"), context);
}

// The column stored under `key` in a columnar body of dictionaries.
const nd::array* column_named(const nd::impl::object_buffer_array& body, std::string_view key)
{
    const auto& keys = body.header().keys;
    for (std::size_t j = 0; j < keys.size(); ++j) {
        if (keys[j].key == key) {
            return &body.columns()[j];
        }
    }
    return nullptr;
}

// The header and bytes of a serialised column holding rows [first,
// first + count); nothing for a column of any other form or too short.
struct serialised_rows {
    const nd::array_header* header = nullptr;
    format::byte_span bytes;
};

std::optional<serialised_rows> serialised_rows_of(const nd::array& column, std::uint64_t first, std::uint64_t count)
{
    const auto* body = nd::holder_of<nd::impl::full_buffer_array>(column);
    if (body == nullptr || body->header().shapes.size() < first + count) {
        return std::nullopt;
    }
    return serialised_rows{&body->header(), body->buffer().span()};
}

// Whether rows [first, first + count) of a column of flags are read in place
// into `flags`: a dense column of one flag per row, or a serialised column
// of flags each stored flat and none null. False for a column of any other
// form, which is left to the row-by-row reading.
bool flags_in_place(const nd::array& column, std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& flags)
{
    if (column.dtype() != nd::dtype::boolean || column.ndim() != 1 || column.size() < first + count) {
        return false;
    }
    flags.resize(count);
    if (column.is_contiguous()) {
        const std::span<const std::uint8_t> bytes = column.data();
        if (bytes.size() < first + count) {
            return false;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            flags[k] = bytes[first + k] != 0 ? 1 : 0;
        }
        return true;
    }
    const auto rows = serialised_rows_of(column, first, count);
    if (!rows) {
        return false;
    }
    const nd::array_header& header = *rows->header;
    const format::byte_span bytes = rows->bytes;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        if (header.is_null_element(i) || header.is_nested_element(i) || header.shapes[i].size() != 0) {
            return false;
        }
        const format::byte_span flag = header.element_bytes(bytes, i);
        if (flag.empty()) {
            return false;
        }
        flags[k] = flag[0] != 0 ? 1 : 0;
    }
    return true;
}

// The stored {"is_null", "value"} columns behind the rows of a batch, and
// the flags of those rows.
struct stored_pairs {
    const nd::array* value = nullptr;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> nulls;
};

// The pairs behind `batch` when it is rows of a columnar body of pairs, each
// of one item, whose flags are read in place; nothing for rows of any other
// form, which are read row by row (and refused there when malformed).
std::optional<stored_pairs> pairs_of(const nd::array& batch)
{
    const auto rows = nd::impl::dictionary_rows_body_of(batch);
    if (!rows) {
        return std::nullopt;
    }
    const nd::impl::object_buffer_array* body = rows->body;
    const std::uint64_t first = rows->first;
    const std::uint64_t count = batch.size();
    const nd::array_header& pairs = body->header();
    // Pairs of exactly these two keys: the row-by-row reading takes every
    // column of a row, and would refuse a malformed third one.
    if (count == 0 || pairs.keys.size() != 2) {
        return std::nullopt;
    }
    // Every column holds one value per row; a shorter one is refused by
    // the row-by-row reading.
    for (const nd::array& column : body->columns()) {
        if (column.ndim() == 0 || column.size() < first + count) {
            return std::nullopt;
        }
    }
    const nd::array* is_null = column_named(*body, "is_null");
    const nd::array* value = column_named(*body, "value");
    if (is_null == nullptr || value == nullptr) {
        return std::nullopt;
    }
    stored_pairs result{value, first, count, {}};
    if (!flags_in_place(*is_null, first, count, result.nulls)) {
        return std::nullopt;
    }
    return result;
}

// The rows of a batch of nullable texts read straight from the stored
// {"is_null", "value"} columns into one text column, as the row-by-row
// reading gives them: a row marked null is missing, a row whose stored text
// is null reads as the empty text, any other as its stored bytes. Nothing
// when the batch is not rows of a columnar body of such pairs, each of one
// item with a flat text of no dimensions: those are read row by row.
std::optional<nd::array> texts_of_pairs(const nd::array& batch)
{
    const auto pairs = pairs_of(batch);
    if (!pairs || pairs->value->dtype() != nd::dtype::str) {
        return std::nullopt;
    }
    const std::uint64_t first = pairs->first;
    const std::uint64_t count = pairs->count;
    const std::vector<std::uint8_t>& nulls = pairs->nulls;
    const auto* texts = nd::holder_of<nd::impl::full_buffer_array>(*pairs->value);
    if (texts == nullptr) {
        return std::nullopt;
    }
    const nd::array_header& header = texts->header();
    const format::byte_span bytes = texts->buffer().span();
    if (header.shapes.size() < first + count) {
        return std::nullopt;
    }
    std::uint64_t text_bytes = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        if (!header.is_null_element(i)) {
            // A text of a row marked null is not read back, but the row-by-row
            // reading still takes it from its column and refuses it there when
            // it is not a flat text.
            if (header.is_nested_element(i) || header.shapes[i].size() != 0) {
                return std::nullopt;
            }
            if (nulls[k] == 0) {
                text_bytes += header.offsets[i + 1] - header.offsets[i];
            }
        }
    }
    nd::text_block_builder rows;
    rows.reserve(count, text_bytes);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        if (nulls[k] != 0) {
            rows.push_missing();
        } else if (header.is_null_element(i)) {
            rows.push(std::string_view());
        } else {
            const format::byte_span text = header.element_bytes(bytes, i);
            rows.push(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        }
    }
    return rows.finish(nd::dtype::str);
}

// Whether values of dtype `d` are numbers of one fixed width that a row
// reads back as they are stored.
bool fixed_width_number(nd::dtype d) noexcept
{
    return nd::is_arithmetic(d);
}

// The stored bytes of the rows not marked null, `width` each, copied into
// `out` at their row (the slot of a row marked null holds nothing read
// back): from a dense column of one number per row, or from a serialised
// column of numbers each stored flat. False for a column of any other form,
// or for a row whose value is not one number (or, unless the row is marked
// null, is stored null): those are left to the row-by-row reading.
bool numbers_in_place(const stored_pairs& pairs, std::size_t width, std::uint8_t* out)
{
    const nd::array& value = *pairs.value;
    const std::uint64_t first = pairs.first;
    const std::uint64_t count = pairs.count;
    if (value.ndim() != 1) {
        return false;
    }
    if (value.is_contiguous()) {
        const std::span<const std::uint8_t> bytes = value.data();
        if (bytes.size() / width < first + count) {
            return false;
        }
        std::memcpy(out, bytes.data() + first * width, count * width);
        return true;
    }
    const auto rows = serialised_rows_of(value, first, count);
    if (!rows) {
        return false;
    }
    const nd::array_header& header = *rows->header;
    const format::byte_span bytes = rows->bytes;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        // The value of a row marked null is not read back, but the row-by-row
        // reading still takes it from its column, and refuses it there when it
        // is not a number: only the stored null value is passed over.
        if (pairs.nulls[k] != 0 && header.is_null_element(i)) {
            continue;
        }
        if (header.is_null_element(i) || header.is_nested_element(i) || header.shapes[i].size() != 0) {
            return false;
        }
        const format::byte_span number = header.element_bytes(bytes, i);
        if (number.size() != width) {
            return false;
        }
        std::memcpy(out + k * width, number.data(), width);
    }
    return true;
}

// The rows of a batch of nullable numbers of no dimensions read straight
// from the stored {"is_null", "value"} columns, as the row-by-row reading
// gives them: one row each, the null value of the inner type for a row
// marked null and the stored number for any other. When no row is marked
// null and `dense` is set, the numbers come as one dense column instead,
// which is what those rows evaluate to. Nothing when the batch is not rows
// of a columnar body of such pairs with numbers of the inner dtype stored
// flat: those are read row by row.
std::optional<nd::array> numbers_of_stored_pairs(nd::dtype d, const nd::array& batch, bool dense)
{
    if (!fixed_width_number(d)) {
        return std::nullopt;
    }
    const auto pairs = pairs_of(batch);
    if (!pairs || pairs->value->dtype() != d) {
        return std::nullopt;
    }
    const std::size_t width = nd::dtype_size(d);
    const std::uint64_t count = pairs->count;
    std::vector<std::uint8_t> values(count * width);
    if (!numbers_in_place(*pairs, width, values.data())) {
        return std::nullopt;
    }
    if (d == nd::dtype::boolean) {
        // Each row below is made from these bytes as they lie.
        nd::impl::make_bool_bytes_sound(values);
    }
    const std::vector<std::uint8_t>& nulls = pairs->nulls;
    const bool any_null = std::find(nulls.begin(), nulls.end(), std::uint8_t{1}) != nulls.end();
    if (!any_null && dense) {
        return nd::make_buffer_array(base::read_buffer::adopt(std::move(values)), d);
    }
    // The rows as the values and their flags, read as the list of a number
    // or the null value per row is.
    icm::vector<std::uint8_t> missing(nulls.begin(), nulls.end());
    return nd::make_masked_array(nd::make_buffer_array(base::read_buffer::adopt(std::move(values)), d),
                                 std::move(missing), d);
}

std::optional<nd::array> numbers_of_pairs(const type& inner, const nd::array& batch, bool dense)
{
    const auto* generic = inner.get_if<generic_type>();
    if (generic == nullptr) {
        return std::nullopt;
    }
    const nd::type element = inner.element_type();
    const nd::dtype d = element.dtype();
    if (generic->element_type.dtype() != d || element.shape().is_dynamic() || element.shape().size() != 0) {
        return std::nullopt;
    }
    return numbers_of_stored_pairs(d, batch, dense);
}

// The rows of a batch of a nullable column that are read in place, as the
// row-by-row reading gives them; nothing for any other.
std::optional<nd::array> rows_of_pairs(const nullable_type& t, const nd::array& batch, bool dense)
{
    if (stores_text(t) || impl::is_none(batch)) {
        return std::nullopt;
    }
    if (t.inner->get_if<text_type>() != nullptr) {
        return texts_of_pairs(batch);
    }
    return numbers_of_pairs(*t.inner, batch, dense);
}

// Whether the inner type stores numbers of no dimensions of dtype `d` as
// they are written: a written row then needs no conversion of its own.
bool stores_numbers_as_written(const type& inner, nd::dtype d)
{
    const auto* generic = inner.get_if<generic_type>();
    if (generic == nullptr || !fixed_width_number(d)) {
        return false;
    }
    const nd::type& element = generic->element_type;
    return element.dtype() == d && !element.shape().is_dynamic() && element.shape().size() == 0 &&
           inner.stored_type().dtype() == d &&
           inner.sample_compression().value_or(compression::null) == compression::null;
}

// The flags of a column of is_null flags, one byte per row.
nd::array flag_column(icm::vector<std::uint8_t> flags)
{
    auto held = std::make_shared<icm::vector<std::uint8_t>>(std::move(flags));
    const std::uint8_t* data = held->data();
    const std::size_t size = held->size();
    return nd::make_buffer_array(base::read_buffer(size == 0 ? nullptr : data, size, std::move(held)),
                                 nd::dtype::boolean);
}

// Rows written whole as the stored {"is_null", "value"} columns, without a
// pair made per row: numbers of the inner dtype, dense or held as values and
// a flag per missing row (nd::make_masked_array, one array or the pieces of
// a read of several chunks), or a block of texts with its missing rows. A
// missing row stores its placeholder (a number, or the null text) as its
// value, which is never read back: the row reads as None by its flag.
// Nothing for rows of any other form, which are written row by row.
std::optional<nd::array> pairs_of_whole_rows(const nullable_type& t, const nd::array& batch)
{
    if (stores_text(t) || batch.ndim() != 1) {
        return std::nullopt;
    }
    const std::uint64_t n = batch.size();
    // The pieces of a read of several stored chunks are joined first.
    if (const auto stacked = nd::impl::pieces_of_dynamic_stack(batch)) {
        if (auto joined = nd::join_masked(stacked->pieces)) {
            return pairs_of_whole_rows(t, *joined);
        }
    }
    // Dense numbers are rows none of which is missing.
    if (batch.ndim() == 1 && !batch.is_dynamic() && !batch.is_null_value() && batch.is_contiguous() &&
        nd::is_arithmetic(batch.dtype()) && n > 0) {
        return pairs_of_whole_rows(t, nd::make_masked_array(batch, {}, batch.dtype()));
    }
    if (const auto* masked = nd::masked_parts_of(batch)) {
        if (!stores_numbers_as_written(*t.inner, masked->values.dtype())) {
            return std::nullopt;
        }
        icm::vector<std::uint8_t> flags = masked->missing;
        if (flags.empty()) {
            flags.assign(n, 0);
        }
        std::vector<std::pair<std::string, nd::array>> columns;
        columns.emplace_back("is_null", flag_column(std::move(flags)));
        columns.emplace_back("value", masked->values);
        return nd::impl::make_dictionary_rows(std::move(columns), n);
    }
    const auto* texts = nd::holder_of<nd::impl::text_block_array>(batch);
    if (texts == nullptr || t.inner->get_if<text_type>() == nullptr || n == 0) {
        return std::nullopt;
    }
    icm::vector<std::uint8_t> flags(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        flags[i] = texts->is_missing(i) ? 1 : 0;
        // A missing row is the text null the row-by-row writing stores.
        if (flags[i] != 0 && batch[i].dtype() != nd::dtype::str) {
            return std::nullopt;
        }
    }
    std::vector<std::pair<std::string, nd::array>> columns;
    columns.emplace_back("is_null", flag_column(std::move(flags)));
    columns.emplace_back("value", batch);
    return nd::impl::make_dictionary_rows(std::move(columns), n);
}

} // namespace

async::promise<nd::array> nullable_conversion::convert_sample(const nullable_type& t, nd::array value,
                                                              convert_context* context)
{
    return write_nullable(t, std::move(value), context);
}

async::promise<nd::array> nullable_conversion::convert_batch(const nullable_type& t, nd::array batch,
                                                             convert_context* context)
{
    if (impl::is_none(batch)) {
        return impl::ready(stores_text(t) ? nd::make_string_array(std::string()) : none_pair(*t.inner));
    }
    if (auto pairs = pairs_of_whole_rows(t, batch)) {
        return impl::ready(std::move(*pairs));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(write_nullable(t, batch[i], context));
    }
    return impl::join_rows(std::move(rows));
}

async::promise<nd::array> nullable_conversion::decode_sample(const nullable_type& t, nd::array value,
                                                             convert_context* context)
{
    return read_nullable(t, std::move(value), context);
}

async::promise<nd::array> nullable_conversion::decode_batch(const nullable_type& t, nd::array batch,
                                                            convert_context* context)
{
    if (impl::is_none(batch)) {
        return impl::ready(std::move(batch));
    }
    if (auto rows = rows_of_pairs(t, batch, true)) {
        return impl::ready(std::move(*rows));
    }
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(read_nullable(t, batch[i], context));
    }
    return impl::join_rows(std::move(rows));
}

std::optional<nd::array> nullable_rows_in_place(const type& t, const nd::array& batch)
{
    const auto* nullable = t.has_kind() ? t.get_if<nullable_type>() : nullptr;
    if (nullable == nullptr || !nullable->inner) {
        return std::nullopt;
    }
    return rows_of_pairs(*nullable, batch, false);
}

} // namespace morvenic_core
