#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "morvenic_core/conversion/impl/kind_converters.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/datafile/struct_sequence_rows.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"

// Sequences, structs and serial numbers: kinds whose conversion waits for
// other work (inner conversions, serial claims).
namespace morvenic_core::impl {

namespace {

using converter = async::promise<nd::array> (*)(const type&, nd::array, convert_context*);

// Each row converted as a batch of the inner type, rows joined.
async::promise<nd::array> per_row(const type& inner, const nd::array& batch, converter convert,
                                  convert_context* context)
{
    const auto n = batch.ndim() == 0 ? 0 : row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(convert(inner, batch[i], context));
    }
    return join_rows(std::move(rows));
}

// ---- struct helpers ----

void require_object(const nd::array& value)
{
    if (value.dtype() != nd::dtype::object) {
        throw exception("Struct type can only be converted from object dtype");
    }
}

void require_one_dimension(const nd::array& batch)
{
    if (batch.ndim() != 1) {
        throw exception("Struct type batch should be 1D array");
    }
}

nd::type struct_element_type(const struct_type& t);

// The type a struct field's value is checked against. A nullable field takes
// None whatever its inner type: its rank is left open (its value is checked
// again when the inner type converts it), its dtype still decides which
// dtypes the field takes. A nested struct, and the items of a sequence of
// structs, are checked by the same rule.
nd::type field_check_type(const type& field_type)
{
    if (const auto* n = field_type.get_if<nullable_type>()) {
        const auto inner = field_check_type(*n->inner);
        return nd::type(inner.scalar(), icm::shape::dynamic());
    }
    if (const auto* s = field_type.get_if<struct_type>()) {
        return struct_element_type(*s);
    }
    if (const auto* q = field_type.get_if<sequence_type>(); q != nullptr && q->inner) {
        if (const auto* items = q->inner->get_if<struct_type>()) {
            // Each item of a sequence of structs is checked by the same rule.
            return nd::type(struct_element_type(*items).scalar(), field_type.element_type().shape());
        }
    }
    return field_type.element_type();
}

nd::type struct_element_type(const struct_type& t)
{
    nd::type_schema fields;
    for (const auto& [name, field_type] : *t.fields) {
        fields.add(name, field_check_type(field_type));
    }
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

// Every schema field of the dictionary converted by `convert`, gathered
// into one dictionary scalar (keys in byte order).
async::promise<nd::array> convert_fields(const struct_type& t, const nd::array& value, converter convert,
                                         convert_context* context)
{
    const auto d = nd::element_at(value, 0);
    std::vector<std::string> names;
    std::vector<async::promise<nd::array>> fields;
    names.reserve(t.fields->size());
    fields.reserve(t.fields->size());
    for (const auto& [name, field_type] : *t.fields) {
        if (!d.contains(name)) {
            // Every dictionary kind answers a missing key alike.
            throw std::out_of_range("Key not found");
        }
        names.push_back(name);
        fields.push_back(convert(field_type, d.at(name), context));
    }
    if (all_fulfilled(fields)) {
        nd::dict::byte_ordered_map map;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            map.emplace(names[i], fields[i].get());
        }
        return ready(nd::impl::scalar_array::make_holder(nd::dict(std::move(map))));
    }
    return async::when_all(std::move(fields))
        .then(
            [names = std::move(names)](std::vector<nd::array>&& converted) {
                nd::dict::byte_ordered_map map;
                for (std::size_t i = 0; i < converted.size(); ++i) {
                    map.emplace(names[i], std::move(converted[i]));
                }
                return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> write_struct(const struct_type& t, const nd::array& value)
{
    require_object(value);
    check_sample(struct_element_type(t), value);
    return convert_fields(t, value, &morvenic_core::convert_sample, nullptr);
}

async::promise<nd::array> read_struct(const struct_type& t, const nd::array& value, convert_context* context)
{
    require_object(value);
    return convert_fields(t, value, &morvenic_core::decode_sample, context);
}

// ---- serial helpers ----

convert_context& require_context(convert_context* context)
{
    if (context == nullptr) {
        throw std::invalid_argument("serial_type requires a convert_context for writing");
    }
    return *context;
}

} // namespace

// ---- sequence ----

namespace {

// A row without items keeps the item extents the inner type fixes, as a row
// of items does.
async::promise<nd::array> convert_sequence_row(const sequence_type& t, nd::array value)
{
    return morvenic_core::convert_batch(*t.inner, std::move(value), nullptr)
        .then([sequence = type(t)](nd::array&& row) { return shaped_sequence_row(sequence, std::move(row)); },
              async::continuation_target::any_thread());
}

} // namespace

async::promise<nd::array> kind_convert_sample(const sequence_type& t, nd::array value, convert_context*)
{
    return convert_sequence_row(t, std::move(value));
}

async::promise<nd::array> kind_convert_batch(const sequence_type& t, nd::array batch, convert_context*)
{
    const auto n = batch.ndim() == 0 ? 0 : row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(convert_sequence_row(t, batch[i]));
    }
    return join_rows(std::move(rows));
}

namespace {

// A row of nullable items read from the sequence layout holds its items as
// their values, a null item as a null: it has no {is_null, value} pairs to
// take apart. Rows still in memory hold the pairs (object dtype).
bool holds_plain_nullable_items(const type& inner, const nd::array& row)
{
    return inner.is_nullable() && !inner.is_link() && row.dtype() != nd::dtype::object && !is_none(row) &&
           row.ndim() > 0 && row_count(row) > 0;
}

async::promise<nd::array> decode_plain_nullable_items(const type& inner, const nd::array& row, convert_context* context)
{
    const auto& value_type = *inner.get_if<nullable_type>()->inner;
    const auto n = row_count(row);
    std::vector<async::promise<nd::array>> items;
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array item = row[i];
        items.push_back(is_none(item) ? ready(std::move(item))
                                      : morvenic_core::decode_sample(value_type, std::move(item), context));
    }
    return join_rows(std::move(items));
}

async::promise<nd::array> decode_sequence_row(const type& inner, nd::array row, convert_context* context)
{
    if (holds_plain_nullable_items(inner, row)) {
        return decode_plain_nullable_items(inner, row, context);
    }
    if (inner.get_if<struct_type>() != nullptr) {
        // A struct field's rows of structs come back from a datafile in the
        // forms that their item counts leave open.
        row = struct_sequence_row(std::move(row));
    } else if (inner.is_nullable() && !inner.is_link() && row.dtype() == nd::dtype::object && row.ndim() == 0 &&
               !is_none(row)) {
        // So do a struct field's rows of nullable items, stored as their
        // {is_null, value} pairs: a row of one item reads back as one pair.
        row = struct_sequence_row(std::move(row));
    }
    return morvenic_core::decode_batch(inner, std::move(row), context);
}

} // namespace

namespace {

// Whether a row of a sequence of texts that cannot be missing holds an item
// read as missing: an empty text, which is stored without bytes. Found over
// the items in place where the row can be read so; the usual row has none
// and is then read as it is.
bool holds_missing_text_item(const nd::array& row)
{
    if (is_none(row) || row.ndim() != 1) {
        return false;
    }
    constexpr std::uint64_t block = 64;
    std::string_view texts[block];
    bool missing[block];
    const std::uint64_t n = row.size();
    for (std::uint64_t k = 0; k < n; k += block) {
        const std::uint64_t m = std::min(block, n - k);
        if (nd::text_rows(row, k, m, texts, missing)) {
            if (std::find(missing, missing + m, true) != missing + m) {
                return true;
            }
            continue;
        }
        for (std::uint64_t j = k; j < k + m; ++j) {
            const nd::array item = row[j];
            if (item.is_null() || item.is_null_value()) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

async::promise<nd::array> kind_decode_sample(const sequence_type& t, nd::array value, convert_context* context)
{
    if (t.inner->holds_texts_without_missing() && !holds_missing_text_item(value)) {
        return ready(std::move(value));
    }
    return decode_sequence_row(*t.inner, std::move(value), context);
}

async::promise<nd::array> kind_decode_batch(const sequence_type& t, nd::array batch, convert_context* context)
{
    if (t.inner->holds_texts_without_missing()) {
        const auto n = batch.ndim() == 0 ? 0 : row_count(batch);
        bool any = false;
        for (std::uint64_t i = 0; i < n && !any; ++i) {
            any = holds_missing_text_item(batch[i]);
        }
        if (!any) {
            return ready(std::move(batch));
        }
    }
    return per_row(*t.inner, batch, &decode_sequence_row, context);
}

// ---- struct ----

async::promise<nd::array> kind_convert_sample(const struct_type& t, nd::array value, convert_context*)
{
    return write_struct(t, value);
}

async::promise<nd::array> kind_convert_batch(const struct_type& t, nd::array batch, convert_context*)
{
    require_one_dimension(batch);
    if (row_count(batch) == 0) {
        // No rows to check: a sequence row without items, whatever dtype its
        // empty value came in (a staged empty row comes back from the log as
        // an empty uint8 array), is an empty array of dictionaries.
        return ready(nd::make_empty_array(nd::dtype::object, icm::shape{0}));
    }
    // The batch check has checked every row as the sample it is; only its
    // dtype is left to each row.
    check_batch(struct_element_type(t), batch);
    const auto n = row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = batch[i];
        require_object(row);
        rows.push_back(convert_fields(t, row, &morvenic_core::convert_sample, nullptr));
    }
    return join_rows(std::move(rows));
}

async::promise<nd::array> kind_decode_sample(const struct_type& t, nd::array value, convert_context* context)
{
    return read_struct(t, value, context);
}

async::promise<nd::array> kind_decode_batch(const struct_type& t, nd::array batch, convert_context* context)
{
    require_one_dimension(batch);
    const auto n = row_count(batch);
    if (n == 0) {
        // A sequence row without items is an empty array of dictionaries,
        // whatever dtype the empty value it was written as had.
        return ready(nd::make_empty_array(nd::dtype::object, icm::shape{0}));
    }
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(read_struct(t, batch[i], context));
    }
    return join_rows(std::move(rows));
}

// ---- serial ----

async::promise<nd::array> kind_convert_sample(const serial_type& t, nd::array, convert_context* context)
{
    return require_context(context).claim_serial_range(1).then(
        [dtype = t.dtype](std::uint64_t first) { return nd::eval(nd::cast(nd::array(first), dtype)); },
        async::continuation_target::any_thread());
}

async::promise<nd::array> kind_convert_batch(const serial_type& t, nd::array batch, convert_context* context)
{
    auto& owner = require_context(context);
    const std::uint64_t count = batch.ndim() == 0 ? 1 : batch.size();
    return owner.claim_serial_range(count).then(
        [dtype = t.dtype, count](std::uint64_t first) {
            icm::vector<std::uint64_t> values;
            values.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                values.push_back(first + i);
            }
            return nd::eval(nd::cast(nd::impl::make_vector_array(std::move(values)), dtype));
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> kind_decode_sample(const serial_type& t, nd::array value, convert_context*)
{
    return ready(nd::cast(std::move(value), t.dtype));
}

async::promise<nd::array> kind_decode_batch(const serial_type& t, nd::array batch, convert_context*)
{
    return ready(nd::cast(std::move(batch), t.dtype));
}

} // namespace morvenic_core::impl
