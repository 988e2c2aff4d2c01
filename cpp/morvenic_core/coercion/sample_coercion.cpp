#include "morvenic_core/coercion/sample_coercion.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "icm/vector.hpp"
#include "morvenic_core/coercion/impl/empty_sample.hpp"
#include "morvenic_core/coercion/integer_range.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core {

namespace {

// The number of dimensions that stands for an unknown number of dimensions.
constexpr std::uint8_t unknown_rank = 255;

// str, object, bytes and unknown match only themselves.
bool is_strict(nd::dtype d) noexcept
{
    return d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || nd::to_code(d) >= 17;
}

bool compatible(nd::dtype a, nd::dtype b) noexcept
{
    return a == b || (!is_strict(a) && !is_strict(b));
}

// The only dtypes whose scalar columns take None.
bool takes_scalar_none(nd::dtype d) noexcept
{
    return d == nd::dtype::str || d == nd::dtype::bytes || d == nd::dtype::unknown;
}

// True when the type's rank is open, so nothing is checked.
bool rank_is_open(const nd::type& t) noexcept
{
    return t.shape().is_dynamic() || t.shape().size() == unknown_rank;
}

std::uint8_t type_rank(const nd::type& t) noexcept
{
    return t.shape().is_dynamic() ? unknown_rank : static_cast<std::uint8_t>(t.shape().size());
}

nd::array none_value(const nd::type& t)
{
    return nd::impl::make_none_array(type_rank(t), t.dtype());
}

[[noreturn]] void throw_scalar_none()
{
    throw nd::invalid_operation("None value for scalar type");
}

void check_struct_value(const nd::type_schema& schema, const nd::array& value)
{
    const nd::dict d = nd::element_at(nd::eval(value), 0);
    const auto keys = d.keys();
    if (keys.size() != schema.size()) {
        throw nd::exception(fmt::format("Schema has {} key(s), while provided {}.", schema.size(), keys.size()));
    }
    for (const std::string& key : keys) {
        const nd::array field_value = d.at(key);
        const nd::type* field = schema.find(key);
        if (field == nullptr) {
            throw nd::exception(fmt::format("Key '{}' does not exists in schema.", key));
        }
        // A field value without items (an empty list) has only its maker's
        // default dtype: a field with dimensions takes it whatever its dtype,
        // as check_sample does.
        const bool without_items =
            field_value.ndim() > 0 && field_value.size() == 0 && (rank_is_open(*field) || field->shape().size() > 0);
        if (!field_value.is_null_value() && !without_items && !compatible(field_value.dtype(), field->dtype())) {
            throw nd::cannot_cast_dtype(nd::dtype_name(field_value.dtype()),
                                        fmt::format("{} for key '{}'", nd::dtype_name(field->dtype()), key));
        }
        check_sample(*field, field_value);
    }
}

// A struct value is one dictionary; a value with dimensions of a struct
// schema (the items of a sequence of structs) holds one dictionary per
// element. Each call goes one dimension deeper, at most 254.
void check_struct_items(const nd::type_schema& schema, const nd::array& value)
{
    if (value.ndim() == 0) {
        check_struct_value(schema, value);
        return;
    }
    const std::uint64_t items = value.size();
    for (std::uint64_t i = 0; i < items; ++i) {
        const nd::array item = value[i];
        if (!item.is_null_value()) {
            check_struct_items(schema, item);
        }
    }
}

struct none_scan {
    bool all_none;
    bool some_none;
};

// A regular batch is None as a whole or not at all; a dynamic batch is
// uniform (all-None or none-None) or mixed.
none_scan scan_nones(const nd::array& batch)
{
    if (!batch.is_dynamic()) {
        return {batch.is_null_value(), batch.is_null_value()};
    }
    const std::uint64_t rows = batch.size();
    if (rows == 0) {
        return {true, false};
    }
    const bool first = batch[0].is_null_value();
    for (std::uint64_t i = 1; i < rows; ++i) {
        if (batch[i].is_null_value() != first) {
            return {false, true};
        }
    }
    return {first, first};
}

// Whether the batch is rows of texts of no dimensions, none of them missing,
// read in place: already what a column of texts stores, row for row.
bool plain_text_rows(const nd::array& batch)
{
    if (!batch.is_dynamic() || batch.dtype() != nd::dtype::str || batch.size() == 0) {
        return false;
    }
    return nd::for_each_present_text_block(batch, 0, batch.size(),
                                           [](std::uint64_t, const std::string_view*, std::uint64_t) {});
}

bool is_plain_text(const nd::type& element_type)
{
    return element_type.dtype() == nd::dtype::str && element_type.shape().empty() && !element_type.is_struct();
}

} // namespace

void check_sample(const nd::type& element_type, const nd::array& value)
{
    if (rank_is_open(element_type)) {
        return;
    }
    if (value.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    const auto n = static_cast<std::int64_t>(element_type.shape().size());
    if (value.is_null_value()) {
        if (n > 0) {
            return;
        }
        if (!takes_scalar_none(element_type.dtype())) {
            throw_scalar_none();
        }
        if (value.ndim() != 0) {
            throw nd::invalid_type_dimensions(0, value.ndim());
        }
        return;
    }
    if (value.ndim() != n) {
        throw nd::invalid_type_dimensions(n, value.ndim());
    }
    if (n > 0 && value.size() == 0) {
        return;
    }
    if (value.dtype() == nd::dtype::object) {
        if (const nd::type_schema* schema = element_type.schema()) {
            check_struct_items(*schema, value);
        }
    }
    if (!compatible(value.dtype(), element_type.dtype())) {
        throw nd::cannot_cast_dtype(nd::dtype_name(value.dtype()), nd::dtype_name(element_type.dtype()));
    }
}

void check_batch(const nd::type& element_type, const nd::array& batch)
{
    if (rank_is_open(element_type)) {
        return;
    }
    if (is_plain_text(element_type) && plain_text_rows(batch)) {
        return;
    }
    const auto n = static_cast<std::int64_t>(element_type.shape().size());
    const none_scan nones = scan_nones(batch);
    if (n > 0 && nones.all_none) {
        return;
    }
    if (n == 0 && nones.some_none && !takes_scalar_none(element_type.dtype())) {
        throw_scalar_none();
    }
    if (batch.ndim() != n + 1) {
        throw nd::invalid_type_dimensions(n + 1, batch.ndim());
    }
    if (batch.dtype() == nd::dtype::object) {
        const std::uint64_t rows = batch.size();
        for (std::uint64_t i = 0; i < rows; ++i) {
            check_sample(element_type, batch[i]);
        }
    } else if (batch.is_dynamic()) {
        // A batch of differently shaped rows reports the rank and dtype of
        // its first row only. Every other row is checked as the sample it
        // is: a row of another rank or dtype is refused with the sample's
        // message instead of being taken into a column that cannot hold it.
        const std::uint64_t rows = batch.size();
        for (std::uint64_t i = 0; i < rows; ++i) {
            const nd::array row = batch[i];
            if (!row.is_null_value()) {
                check_sample(element_type, row);
            }
        }
    }
    if (nones.all_none) {
        return;
    }
    if (!compatible(batch.dtype(), element_type.dtype())) {
        throw nd::cannot_cast_dtype(nd::dtype_name(batch.dtype()), nd::dtype_name(element_type.dtype()));
    }
}

namespace {

bool has_fixed_extent(const icm::shape& s) noexcept
{
    for (const std::int64_t extent : s) {
        if (extent >= 0) {
            return true;
        }
    }
    return false;
}

bool is_missing_or_empty(const nd::array& value)
{
    return value.is_null() || value.is_null_value() || (value.ndim() > 0 && value.size() == 0);
}

// Whether `given` fits the extents of `expected` from position `from` on.
bool fits_extents(const icm::shape& expected, std::size_t from, const icm::shape& given) noexcept
{
    if (given.size() + from != expected.size()) {
        return false;
    }
    for (std::size_t d = 0; d < given.size(); ++d) {
        const std::int64_t want = expected[from + d];
        if (want >= 0 && given[d] != want) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void throw_extent_mismatch(const icm::shape& expected, const icm::shape& given)
{
    throw nd::invalid_type_dimensions(expected, given);
}

// The shape text of a ragged value: its length, then unknown extents.
icm::shape ragged_shape(const nd::array& value)
{
    icm::vector<std::int64_t> extents(value.ndim(), icm::shape::unknown_extent);
    extents[0] = static_cast<std::int64_t>(value.size());
    return icm::shape::from_extents(extents.data(), extents.size());
}

// Whether `value` fits the extents of `expected` from position `from` on.
// A ragged value (rows of different shapes) has no shape of its own: its
// length and then each row are checked, one dimension deeper each time, so
// the depth is bounded by the type's rank.
bool value_fits_extents(const icm::shape& expected, std::size_t from, const nd::array& value)
{
    if (!value.is_dynamic()) {
        return fits_extents(expected, from, value.shape());
    }
    const std::uint64_t rows = value.size();
    const std::int64_t want = expected[from];
    if ((want >= 0 && rows != static_cast<std::uint64_t>(want)) || value.ndim() + from != expected.size()) {
        return false;
    }
    if (from + 1 == expected.size()) {
        return true;
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (!value_fits_extents(expected, from + 1, value[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

void check_fixed_extents(const nd::type& element_type, const nd::array& value)
{
    if (rank_is_open(element_type) || !has_fixed_extent(element_type.shape()) || is_missing_or_empty(value)) {
        return;
    }
    if (!value_fits_extents(element_type.shape(), 0, value)) {
        throw_extent_mismatch(element_type.shape(), value.is_dynamic() ? ragged_shape(value) : value.shape());
    }
}

void check_fixed_batch_extents(const nd::type& element_type, const nd::array& batch)
{
    if (rank_is_open(element_type) || !has_fixed_extent(element_type.shape())) {
        return;
    }
    if (batch.is_null() || batch.is_null_value() || batch.ndim() == 0) {
        return;
    }
    if (batch.is_dynamic() || batch.dtype() == nd::dtype::object) {
        const std::uint64_t rows = batch.size();
        for (std::uint64_t i = 0; i < rows; ++i) {
            check_fixed_extents(element_type, batch[i]);
        }
        return;
    }
    const icm::shape s = batch.shape();
    if (s[0] == 0 || (s.size() > 1 && s[1] == 0)) {
        // No rows, or rows that are all empty.
        return;
    }
    const icm::shape row = icm::shape::from_range(s.begin() + 1, s.end());
    if (!fits_extents(element_type.shape(), 0, row)) {
        throw_extent_mismatch(element_type.shape(), row);
    }
}

namespace {

// Whether every element under `value` is of dtype `d` (None rows aside). The
// depth is the value's number of dimensions, at most 255.
bool elements_share_dtype(const nd::array& value, nd::dtype d)
{
    if (value.is_null() || value.is_null_value()) {
        return true;
    }
    if (!value.is_dynamic()) {
        return value.dtype() == d;
    }
    const std::uint64_t rows = value.size();
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (!elements_share_dtype(value[i], d)) {
            return false;
        }
    }
    return true;
}

nd::array cast_rows(nd::array value, nd::dtype target)
{
    if (value.is_null() || value.is_null_value()) {
        return value;
    }
    if (!value.is_dynamic()) {
        return nd::cast(std::move(value), target);
    }
    const std::uint64_t rows = value.size();
    icm::vector<nd::array> cast;
    cast.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        cast.push_back(cast_rows(value[i], target));
    }
    return nd::impl::make_dynamic_array(std::move(cast));
}

} // namespace

nd::array cast_written(nd::array value, nd::dtype target)
{
    value = integer_range_checked(std::move(value), target);
    if (value.is_dynamic() && !elements_share_dtype(value, value.dtype())) {
        return cast_rows(std::move(value), target);
    }
    return nd::cast(std::move(value), target);
}

nd::array coerce_sample(const nd::type& element_type, const nd::array& value)
{
    if (value.is_null_value()) {
        return none_value(element_type);
    }
    if (value.ndim() >= 1 && value.size() == 0) {
        return impl::make_empty_sample(element_type.dtype(), value.shape());
    }
    if (element_type.is_struct()) {
        return coerce_struct_sample(element_type, value);
    }
    return cast_written(value, element_type.dtype());
}

nd::array coerce_struct_sample(const nd::type& element_type, const nd::array& value)
{
    const nd::type_schema* schema = element_type.schema();
    if (schema == nullptr) {
        return value;
    }
    const nd::dict d = nd::element_at(nd::eval(value), 0);
    nd::dict::byte_ordered_map fields;
    for (const std::string& key : d.keys()) {
        fields.emplace(key, coerce_sample(schema->at(key), d.at(key)));
    }
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(fields)));
}

nd::array coerce_batch(const nd::type& element_type, const nd::array& batch)
{
    const bool is_struct = element_type.is_struct();
    if (!is_struct && !batch.is_dynamic()) {
        return cast_written(batch, element_type.dtype());
    }
    if (is_plain_text(element_type) && plain_text_rows(batch)) {
        return batch;
    }
    const std::uint64_t rows = batch.size();
    icm::vector<nd::array> coerced;
    coerced.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        nd::array row = batch[i];
        if (row.is_null_value()) {
            coerced.push_back(none_value(element_type));
        } else if (is_struct) {
            coerced.push_back(coerce_struct_sample(element_type, row));
        } else {
            const nd::dtype target = element_type.dtype();
            coerced.push_back(cast_written(std::move(row), target));
        }
    }
    return nd::impl::make_dynamic_array(std::move(coerced));
}

} // namespace morvenic_core
