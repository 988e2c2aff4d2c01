#include "nd/files/serialize.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "icm/bit_vector.hpp"
#include "icm/vector.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

constexpr std::uint32_t format_version = 3;

void put_bytes(byte_vector& bytes, std::uint64_t offset, const void* source, std::size_t length)
{
    if (bytes.size() < offset) {
        bytes.resize(offset, 0);
    }
    // The bytes copied in next need no zeros first.
    if (bytes.size() < offset + length) {
        bytes.resize(offset + length, boost::container::default_init);
    }
    if (length > 0) {
        std::memcpy(bytes.data() + offset, source, length);
    }
}

template <typename T>
std::uint64_t put(byte_vector& bytes, std::uint64_t offset, T value)
{
    put_bytes(bytes, offset, &value, sizeof(T));
    return offset + sizeof(T);
}

std::uint64_t put_shape(byte_vector& bytes, std::uint64_t offset, const icm::shape& s)
{
    offset = put<std::uint64_t>(bytes, offset, s.size());
    for (const std::int64_t extent : s) {
        offset = put<std::int64_t>(bytes, offset, extent);
    }
    return offset;
}

std::uint64_t put_bits(byte_vector& bytes, std::uint64_t offset, const icm::bit_vector& bits)
{
    offset = put<std::uint64_t>(bytes, offset, bits.size());
    for (std::size_t w = 0; w < bits.word_count(); ++w) {
        offset = put<std::uint64_t>(bytes, offset, bits.data()[w]);
    }
    return offset;
}

// str and bytes elements of an array with dimensions are references into
// memory (view records); only their characters can leave the process, one
// element at a time.
bool holds_references(const array& e)
{
    return (e.dtype() == nd::dtype::str || e.dtype() == nd::dtype::bytes) && e.shape().size() > 0;
}

// Whether an element with dimensions holds no items: an empty list is one
// whatever dtype it was made with.
bool holds_no_items(const array& e)
{
    if (e.is_null() || e.ndim() == 0) {
        return false;
    }
    if (e.is_dynamic()) {
        return e.size() == 0;
    }
    const auto s = e.shape();
    return std::find(s.begin(), s.end(), 0) != s.end();
}

// The items of an element of no dtype with one dimension, when every one of
// them is a null value (a row of missing items only), as null values of
// `body_dtype`; nothing for any other element.
std::optional<array> missing_items_of(const array& e, nd::dtype body_dtype)
{
    if (e.dtype() != nd::dtype::unknown || e.is_null() || e.ndim() != 1) {
        return std::nullopt;
    }
    const std::uint64_t n = e.size();
    icm::vector<array> items;
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const array item = e[i];
        if (!item.is_null_value() || item.ndim() != 0) {
            return std::nullopt;
        }
        items.push_back(impl::make_none_array(0, body_dtype));
    }
    return impl::make_dynamic_array(std::move(items));
}

// Brings an element to the body's dtype: numeric elements are converted
// (lazily), an element without items becomes the empty element of the
// body's dtype (an empty row beside rows of dictionaries or texts), which is
// what it reads back as, and a row of missing items only becomes the null
// values of the body's dtype; anything else must already have the body's
// dtype (null values excepted).
array conform(array e, nd::dtype body_dtype)
{
    if (e.dtype() == body_dtype || e.is_null_value()) {
        return e;
    }
    if (is_numeric(e.dtype()) && is_numeric(body_dtype)) {
        return cast(std::move(e), body_dtype);
    }
    if (holds_no_items(e)) {
        return make_empty_array(body_dtype, e.is_dynamic() ? icm::shape{0} : e.shape());
    }
    if (auto missing = missing_items_of(e, body_dtype)) {
        return std::move(*missing);
    }
    throw invalid_operation("Can't stack arrays with different dtypes.");
}

// The dynamic body of a column of texts read in place (see nd::text_rows):
// each row a text of no dimensions, or a missing row that is the null value
// of no dimensions, written as the rows one by one would be, without an
// array per row. Nothing is written, and false returned, for a column that
// cannot be read so.
bool write_text_rows(const array& a, byte_vector& bytes, std::uint64_t& offset, std::uint64_t& area)
{
    if (a.dtype() != nd::dtype::str || a.ndim() != 1 || a.is_null_value() || a.size() == 0) {
        return false;
    }
    const std::uint64_t n = a.size();
    constexpr std::uint64_t block = 4096;
    std::vector<std::string_view> texts(std::min(n, block));
    const auto missing = std::make_unique<bool[]>(texts.size());
    // Rows are read a block at a time, twice: first for the missing rows,
    // then for the texts, so that no view of every row is held at once.
    const auto each_block = [&](auto&& visit) {
        for (std::uint64_t first = 0; first < n; first += block) {
            const std::uint64_t count = std::min(block, n - first);
            if (!text_rows(a, first, count, texts.data(), missing.get())) {
                return false;
            }
            if (!visit(first, count)) {
                return false;
            }
        }
        return true;
    };
    icm::bit_vector nulls(n);
    const bool readable = each_block([&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t k = 0; k < count; ++k) {
            if (missing[k]) {
                const array row = a[first + k];
                if (!row.is_null_value() || row.ndim() != 0) {
                    return false;
                }
                nulls.set(first + k);
            }
        }
        return true;
    });
    if (!readable) {
        return false;
    }
    std::uint64_t at = put<std::uint64_t>(bytes, offset, n);
    for (std::uint64_t i = 0; i < n; ++i) {
        at = put<std::uint64_t>(bytes, at, 0);
    }
    at = put_bits(bytes, at, icm::bit_vector(n));
    at = put_bits(bytes, at, nulls);
    at = put<std::uint64_t>(bytes, at, n + 1);
    const std::uint64_t table = at;
    const std::uint64_t data = table + (n + 1) * sizeof(std::uint64_t);
    if (bytes.size() < data) {
        bytes.resize(data, 0);
    }
    at = data;
    const bool written = each_block([&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t k = 0; k < count; ++k) {
            put<std::uint64_t>(bytes, table + (first + k) * sizeof(std::uint64_t), at - data);
            put_bytes(bytes, at, texts[k].data(), texts[k].size());
            at += texts[k].size();
        }
        return true;
    });
    if (!written) {
        // The rows read the first time are read the same way again.
        throw invalid_operation("The texts of a column changed while it was written.");
    }
    put<std::uint64_t>(bytes, table + n * sizeof(std::uint64_t), at - data);
    offset = at;
    area = data;
    return true;
}

// The dynamic body of a. In the columns of a columnar body every element
// keeps its own dtype and object columns are columnar themselves; elsewhere
// every element takes the body's dtype.
std::pair<std::uint64_t, std::uint64_t> write_dynamic_body(const array& a, byte_vector& bytes, std::uint64_t offset,
                                                           bool columnar, bool columns_body)
{
    if (columnar && a.dtype() == nd::dtype::object) {
        return impl::serialize_object_columns(a, bytes, offset);
    }
    if (std::uint64_t area = 0; write_text_rows(a, bytes, offset, area)) {
        return {offset, area};
    }
    const std::uint64_t n = a.size();
    std::vector<array> elements;
    elements.reserve(n);
    icm::bit_vector nested(n);
    icm::bit_vector nulls(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const array row = columns_body ? a[i] : conform(a[i], a.dtype());
        auto [e, evaluated] = try_eval(row);
        if (evaluated && holds_references(e)) {
            evaluated = false;
        }
        if (!evaluated) {
            nested.set(i);
        }
        if (row.is_null_value()) {
            nulls.set(i);
        }
        elements.push_back(std::move(e));
    }

    offset = put<std::uint64_t>(bytes, offset, n);
    for (const array& e : elements) {
        offset = put_shape(bytes, offset, e.shape());
    }
    offset = put_bits(bytes, offset, nested);
    offset = put_bits(bytes, offset, nulls);
    offset = put<std::uint64_t>(bytes, offset, n + 1);
    const std::uint64_t table = offset;
    offset += (n + 1) * sizeof(std::uint64_t);
    if (bytes.size() < offset) {
        bytes.resize(offset, 0);
    }

    const std::uint64_t area = offset;
    for (std::uint64_t i = 0; i < n; ++i) {
        put<std::uint64_t>(bytes, table + i * sizeof(std::uint64_t), offset - area);
        const array& e = elements[i];
        if (nested.test(i)) {
            const bool element_columnar = columns_body && e.dtype() == nd::dtype::object;
            offset = write_dynamic_body(e, bytes, offset, element_columnar, false).first;
        } else {
            offset = impl::serialize_flat_data(e, bytes, offset);
        }
    }
    put<std::uint64_t>(bytes, table + n * sizeof(std::uint64_t), offset - area);
    return {offset, area};
}

// The header every body starts with; `columnar_body` only for objects.
std::uint64_t put_header(const array& a, byte_vector& bytes, bool flat, bool columnar_body)
{
    std::uint64_t offset = 0;
    offset = put<std::uint32_t>(bytes, offset, format_version);
    offset = put<std::uint8_t>(bytes, offset, flat ? 0 : 1);
    offset = put<std::uint8_t>(bytes, offset, to_code(a.dtype()));
    offset = put<std::uint8_t>(bytes, offset, a.is_null_value() ? 1 : 0);
    if (a.dtype() == nd::dtype::object) {
        offset = put<std::uint8_t>(bytes, offset, columnar_body ? 1 : 0);
        if (columnar_body) {
            offset = put<std::uint64_t>(bytes, offset, a.size());
        }
    }
    return offset;
}

// A lazy array of numbers with a fixed shape that copies its elements out
// itself (stacked pieces, element-wise kernels): it evaluates to those
// elements in that shape, so its flat body can be written without an
// evaluated copy in between.
bool copies_own_elements(const array& a) noexcept
{
    return (a.flags() & array::flag_lazy_copy) != 0 && !a.is_dynamic() && !a.is_null_value() && is_numeric(a.dtype()) &&
           a.ndim() >= 1;
}

serialized_layout serialize_copied(const array& a, byte_vector& bytes, bool columnar)
{
    serialized_layout layout;
    layout.flat = 1;
    layout.columnar = columnar ? 1 : 0;
    layout.shape = a.shape();
    std::uint64_t offset = put_header(a, bytes, true, false);
    offset = put_shape(bytes, offset, layout.shape);
    layout.data_offset = offset;
    const auto length = static_cast<std::size_t>(layout.shape.volume()) * dtype_size(a.dtype());
    if (bytes.size() < offset + length) {
        bytes.resize(offset + length, boost::container::default_init);
    }
    a.holder()->copy_data(std::span<std::uint8_t>(bytes.data() + offset, length));
    return layout;
}

} // namespace

std::uint64_t write_array_payload(const array& a, byte_vector& buffer, std::uint64_t offset)
{
    return impl::serialize_flat_data(a, buffer, offset);
}

namespace impl {

std::uint64_t serialize_flat_data(const array& e, byte_vector& bytes, std::uint64_t offset)
{
    const auto data = e.data();
    if (e.dtype() != nd::dtype::object) {
        put_bytes(bytes, offset, data.data(), data.size());
        return offset + data.size();
    }
    const std::size_t count = data.size() / sizeof(nd::dict);
    const auto* dicts = reinterpret_cast<const nd::dict*>(data.data());
    offset = put<std::uint64_t>(bytes, offset, count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::string text = dict_to_text(dicts[k]);
        offset = put<std::uint64_t>(bytes, offset, text.size());
        put_bytes(bytes, offset, text.data(), text.size());
        offset += text.size();
    }
    return offset;
}

std::pair<std::uint64_t, std::uint64_t> serialize_dynamic_body(const array& a, byte_vector& bytes, std::uint64_t offset,
                                                               bool columnar)
{
    return write_dynamic_body(a, bytes, offset, columnar, false);
}

namespace {

// Nulls read from JSON text are objects: a row of them gives a key's column
// no dtype, since in a column without dictionaries it would make the column
// a body of dictionaries, which it cannot be written as.
bool is_row_of_object_nulls(const array& v)
{
    return v.dtype() == nd::dtype::object && !v.is_null_value() && is_null(v);
}

// A row of null values as nulls of the given dtype.
array null_items(const array& row, nd::dtype d)
{
    const std::uint64_t m = row.size();
    icm::vector<array> items;
    items.reserve(m);
    for (std::uint64_t j = 0; j < m; ++j) {
        items.push_back(make_none_array(row[j].ndim(), d));
    }
    return make_dynamic_array(std::move(items));
}

// The columnar body of dictionaries: the item count of each element (1
// for a dictionary, m for a row of m dictionaries), then each key with the
// dtype code of its column, then the columns, one value per element each.
std::pair<std::uint64_t, std::uint64_t> write_columns_body(std::span<const std::uint64_t> counts,
                                                           std::span<const std::pair<std::string, std::uint8_t>> keys,
                                                           icm::vector<array>&& column_arrays, byte_vector& bytes,
                                                           std::uint64_t offset)
{
    offset = put<std::uint64_t>(bytes, offset, counts.size());
    for (const std::uint64_t c : counts) {
        offset = put<std::uint64_t>(bytes, offset, c);
    }
    offset = put<std::uint64_t>(bytes, offset, keys.size());
    for (const auto& [key, code] : keys) {
        offset = put<std::uint64_t>(bytes, offset, key.size());
        put_bytes(bytes, offset, key.data(), key.size());
        offset += key.size();
        offset = put<std::uint8_t>(bytes, offset, code);
    }
    const array all_columns = make_dynamic_array(std::move(column_arrays));
    return write_dynamic_body(all_columns, bytes, offset, false, true);
}

// The rows of a columnar body written as that body's columns cut to the
// rows, without a dictionary made per row.
std::pair<std::uint64_t, std::uint64_t> write_stored_rows(dictionary_row_columns&& stored, byte_vector& bytes,
                                                          std::uint64_t offset)
{
    std::vector<std::pair<std::string, std::uint8_t>> keys;
    icm::vector<array> column_arrays;
    keys.reserve(stored.columns.size());
    column_arrays.reserve(stored.columns.size());
    for (auto& [key, column] : stored.columns) {
        keys.emplace_back(key, to_code(column.dtype()));
        column_arrays.push_back(std::move(column));
    }
    const std::vector<std::uint64_t> counts(stored.rows, 1);
    return write_columns_body(counts, keys, std::move(column_arrays), bytes, offset);
}

std::pair<std::uint64_t, std::uint64_t> serialize_dictionaries(const array& a, byte_vector& bytes, std::uint64_t offset)
{
    const std::uint64_t n = a.size();
    // One slot per element in every column, so that columns line up with the
    // elements even when dictionaries have different keys; empty slots become
    // null placeholders.
    std::map<std::string, std::vector<array>> columns;
    std::vector<std::uint64_t> counts(n, 1);
    std::vector<bool> is_row(n, false);
    const auto slot = [&](const std::string& key) -> std::vector<array>& {
        auto& column = columns[key];
        column.resize(n);
        return column;
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        const array element = a[i];
        if (element.is_null_value()) {
            continue;
        }
        auto [e, evaluated] = try_eval(element);
        if (evaluated && e.shape().size() == 0) {
            const nd::dict d = element_at(e, 0);
            for (const std::string& key : d.keys()) {
                slot(key)[i] = d.at(key);
            }
            continue;
        }
        // A row of dictionaries (also when it evaluates as a whole).
        const array& row = evaluated ? e : element;
        const std::uint64_t m = row.size();
        counts[i] = m;
        is_row[i] = true;
        if (m == 0) {
            continue;
        }
        auto [item0, item0_evaluated] = try_eval(row[0]);
        if (!item0_evaluated) {
            continue;
        }
        std::vector<nd::dict> dicts;
        dicts.reserve(m);
        dicts.push_back(element_at(item0, 0));
        for (std::uint64_t j = 1; j < m; ++j) {
            dicts.push_back(element_at(eval(row[j]), 0));
        }
        for (const std::string& key : dicts.front().keys()) {
            icm::vector<array> values;
            values.reserve(m);
            for (const nd::dict& d : dicts) {
                values.push_back(d.at(key));
            }
            slot(key)[i] = impl::make_dynamic_array(std::move(values));
        }
    }

    icm::vector<array> column_arrays;
    column_arrays.reserve(columns.size());
    std::vector<std::pair<std::string, std::uint8_t>> keys;
    for (auto& [key, values] : columns) {
        // Numeric values of different dtypes are widened to one dtype so that
        // the column's single dtype describes every value.
        nd::dtype common = nd::dtype::unknown;
        bool have = false;
        for (const array& v : values) {
            if (v.is_null() || v.is_null_value() || is_row_of_object_nulls(v)) {
                continue;
            }
            common = have ? promoted_dtype(common, v.dtype()) : v.dtype();
            have = true;
        }
        icm::vector<array> column;
        column.reserve(n);
        const nd::dtype placeholder = have ? common : nd::dtype::uint8;
        for (std::uint64_t i = 0; i < n; ++i) {
            array& v = values[i];
            if (v.is_null()) {
                column.push_back(make_none_array(is_row[i] ? 1 : 0, placeholder));
            } else if (placeholder != nd::dtype::object && is_row_of_object_nulls(v)) {
                column.push_back(null_items(v, placeholder));
            } else if (have && is_numeric(common) && is_numeric(v.dtype()) && v.dtype() != common) {
                column.push_back(cast(std::move(v), common));
            } else {
                column.push_back(std::move(v));
            }
        }
        array column_array = impl::make_dynamic_array(std::move(column));
        keys.emplace_back(key, to_code(column_array.dtype()));
        column_arrays.push_back(try_eval(column_array).first);
    }

    return write_columns_body(counts, keys, std::move(column_arrays), bytes, offset);
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> serialize_object_columns(const array& a, byte_vector& bytes,
                                                                 std::uint64_t offset)
{
    if (auto stored = columns_of_dictionary_rows(a)) {
        return write_stored_rows(std::move(*stored), bytes, offset);
    }
    return serialize_dictionaries(a, bytes, offset);
}

} // namespace impl

namespace {

// Rows of which the first holds missing items only report no dtype: they
// are brought to the dtype of the first row that has one (each row of
// missing items only as the null values of it), which the body then takes.
// Nothing for any other array.
std::optional<array> rows_of_known_dtype(const array& a)
{
    if (a.dtype() != nd::dtype::unknown || !a.is_dynamic() || a.is_null() || a.is_null_value() || a.ndim() == 0) {
        return std::nullopt;
    }
    const std::uint64_t n = a.size();
    std::optional<nd::dtype> known;
    for (std::uint64_t i = 0; i < n && !known; ++i) {
        const array row = a[i];
        if (!row.is_null_value() && row.dtype() != nd::dtype::unknown) {
            known = row.dtype();
        }
    }
    if (!known) {
        return std::nullopt;
    }
    icm::vector<array> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        array row = a[i];
        if (row.is_null_value() || row.dtype() != nd::dtype::unknown) {
            rows.push_back(std::move(row));
        } else if (auto missing = missing_items_of(row, *known)) {
            rows.push_back(std::move(*missing));
        } else {
            return std::nullopt;
        }
    }
    return impl::make_dynamic_array(std::move(rows));
}

} // namespace

serialized_layout serialize_array(const array& a, byte_vector& bytes, bool columnar)
{
    if (auto typed = rows_of_known_dtype(a)) {
        return serialize_array(*typed, bytes, columnar);
    }
    if (copies_own_elements(a)) {
        return serialize_copied(a, bytes, columnar);
    }
    auto [r, flat] = try_eval(a);
    if (flat && holds_references(r)) {
        flat = false;
    }
    const bool is_object = a.dtype() == nd::dtype::object;
    // The columnar form needs elements to split into columns.
    const bool columnar_body = is_object && columnar && a.shape().size() > 0;
    if (columnar_body) {
        flat = false;
    }

    std::uint64_t offset = put_header(a, bytes, flat, columnar_body);

    serialized_layout layout;
    layout.flat = flat ? 1 : 0;
    layout.columnar = columnar ? 1 : 0;
    if (flat) {
        layout.shape = r.shape();
        offset = put_shape(bytes, offset, layout.shape);
        layout.data_offset = offset;
        impl::serialize_flat_data(r, bytes, offset);
    } else {
        layout.shape = a.shape();
        layout.data_offset = write_dynamic_body(a, bytes, offset, columnar_body, false).second;
    }
    return layout;
}

boost::json::string to_base64(const array& a)
{
    byte_vector bytes;
    serialize_array(a, bytes, false);
    const std::string text = base::base64_encode(bytes.data(), bytes.size());
    return boost::json::string(text);
}

} // namespace nd
