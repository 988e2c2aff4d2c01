// Column value conversion: one block of samples into one output vector.

#include "query_engine/scan/scan_convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "duckdb/common/types/hugeint.hpp"
#include "duckdb/common/types/vector_buffer.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/scan/cell_fill.hpp"
#include "query_engine/scan/string_block_accessor.hpp"
#include "query_engine/session/messages.hpp"

namespace {

using duckdb::FlatVector;
using duckdb::idx_t;
using duckdb::ListVector;
using duckdb::LogicalTypeId;
using duckdb::PhysicalType;

using query_engine::is_null_sample;

bool is_text_dtype(nd::dtype d) noexcept
{
    return d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes;
}

struct block {
    const query_engine::scan_source& source;
    int column;
    std::int64_t first_row;
    const nd::array& samples;
    duckdb::Vector& vector;
    idx_t n;
    // Rows the samples hold; rows past it are NULL.
    std::uint64_t rows;
    // The rows anyone reads, when not all are (see the header).
    const duckdb::SelectionVector* needed = nullptr;
    idx_t needed_count = 0;
};

void set_null(duckdb::Vector& v, idx_t row)
{
    FlatVector::SetNull(v, row, true);
}

// The number of rows of the samples, logging a mismatch with the block.
std::uint64_t checked_rows(const char* fill, int column, const nd::array& samples, idx_t n)
{
    std::uint64_t size = 0;
    int scalar = 0;
    try {
        size = samples.ndim() == 0 ? 0 : samples.size();
        scalar = samples.ndim() == 0 ? 1 : 0;
    } catch (const std::exception&) {
        scalar = 1;
    }
    if (scalar == 1 || size != n) {
        query_engine::log_message(2,
                                  "pg_morvenic scan[%s]: shape mismatch col_idx=%d output_size=%u samples_size=%u "
                                  "scalar=%d samples_dtype=%lu samples_is_dynamic=%d",
                                  fill, column, static_cast<unsigned>(n), static_cast<unsigned>(size), scalar,
                                  static_cast<unsigned long>(nd::to_code(samples.dtype())),
                                  samples.is_dynamic() ? 1 : 0);
    }
    return scalar == 1 ? 0 : size;
}

// Element r, or a null array when the samples refuse it as an operation (the
// caller writes NULL); other failures are logged and passed on.
nd::array element(const block& b, const char* fill, idx_t r)
{
    if (r >= b.rows) {
        return {};
    }
    try {
        return b.samples[r];
    } catch (const nd::invalid_operation&) {
        return {};
    } catch (const std::exception& e) {
        query_engine::log_message(2,
                                  "pg_morvenic scan[%s]: samples[%u] threw '%s' on col_idx=%d output_size=%u "
                                  "samples_dtype=%lu samples_is_dynamic=%d",
                                  fill, static_cast<unsigned>(r), e.what(), b.column, static_cast<unsigned>(b.n),
                                  static_cast<unsigned long>(nd::to_code(b.samples.dtype())),
                                  b.samples.is_dynamic() ? 1 : 0);
        throw;
    }
}

void write_text(duckdb::Vector& v, idx_t row, std::span<const std::uint8_t> bytes)
{
    FlatVector::GetData<duckdb::string_t>(v)[row] =
        duckdb::StringVector::AddString(v, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write_blob(duckdb::Vector& v, idx_t row, std::span<const std::uint8_t> bytes)
{
    FlatVector::GetData<duckdb::string_t>(v)[row] =
        duckdb::StringVector::AddStringOrBlob(v, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A text cell: an object element's JSON text, or the element's bytes.
void write_text_element(const nd::array& elem, duckdb::Vector& v, idx_t row)
{
    query_engine::expect_physical_type(v, PhysicalType::VARCHAR);
    if (elem.dtype() == nd::dtype::object) {
        const auto text = nd::dict_to_text(nd::element_at(elem, 0));
        FlatVector::GetData<duckdb::string_t>(v)[row] = duckdb::StringVector::AddString(v, text);
        return;
    }
    const nd::array flat = elem.is_dynamic() ? nd::eval(elem) : elem;
    write_text(v, row, flat.data());
}

template <typename T>
void put_value(duckdb::Vector& v, idx_t row, T value)
{
    FlatVector::GetData<T>(v)[row] = value;
}

// One element written at its own dtype; the vector's physical type must match.
void write_element(const nd::array& elem, duckdb::Vector& v, idx_t row)
{
    const auto d = elem.dtype();
    if (d == nd::dtype::str || d == nd::dtype::object) {
        write_text_element(elem, v, row);
        return;
    }
    if (d == nd::dtype::bytes) {
        const nd::array flat = elem.is_dynamic() ? nd::eval(elem) : elem;
        const auto bytes = flat.data();
        if (bytes.empty()) {
            set_null(v, row);
        } else {
            query_engine::expect_physical_type(v, PhysicalType::VARCHAR);
            write_blob(v, row, bytes);
        }
        return;
    }
    if (d == nd::dtype::unknown) {
        throw nd::unknown_dtype();
    }
    query_engine::expect_physical_type(v, query_engine::fixed_physical_type(d));
    switch (d) {
    case nd::dtype::boolean: return put_value(v, row, elem.value<bool>(0));
    case nd::dtype::uint8: return put_value(v, row, elem.value<std::uint8_t>(0));
    case nd::dtype::uint16: return put_value(v, row, elem.value<std::uint16_t>(0));
    case nd::dtype::uint32: return put_value(v, row, elem.value<std::uint32_t>(0));
    case nd::dtype::uint64: return put_value(v, row, elem.value<std::uint64_t>(0));
    case nd::dtype::int8: return put_value(v, row, elem.value<std::int8_t>(0));
    case nd::dtype::int16: return put_value(v, row, elem.value<std::int16_t>(0));
    case nd::dtype::int32: return put_value(v, row, elem.value<std::int32_t>(0));
    case nd::dtype::int64: return put_value(v, row, elem.value<std::int64_t>(0));
    case nd::dtype::float32:
    case nd::dtype::bfloat16:
    case nd::dtype::float16:
        // Half floats widen exactly to FLOAT.
        return put_value(v, row, elem.value<float>(0));
    case nd::dtype::float64: return put_value(v, row, elem.value<double>(0));
    case nd::dtype::int128: {
        const auto x = elem.value<__int128>(0);
        return put_value(v, row, duckdb::hugeint_t(static_cast<std::int64_t>(x >> 64), static_cast<std::uint64_t>(x)));
    }
    default: return;
    }
}

// Keeps the values a vector views alive for as long as the vector (or a
// slice of it) refers to them.
struct held_values final : duckdb::VectorBuffer {
    explicit held_values(nd::array v)
        : duckdb::VectorBuffer(duckdb::VectorBufferType::OPAQUE_BUFFER)
        , values(std::move(v))
    {
    }
    const nd::array values;
};

// Evaluates the block's samples into one contiguous array for the bulk
// copies; false when they cannot be (the callers then fill cell by cell).
bool evaluate_contiguous(const nd::array& samples, nd::array& flat)
{
    try {
        auto [evaluated_samples, evaluated] = nd::try_eval(samples);
        if (!evaluated || !evaluated_samples.is_contiguous()) {
            return false;
        }
        flat = std::move(evaluated_samples);
        return true;
    } catch (const nd::invalid_operation&) {
        return false;
    }
}

// Fixed-width samples of one value per row whose layout is the vector's: the
// vector views them when they are aligned for its type, else one copy for the
// whole block. False when the samples are not laid out so.
bool copy_fixed_block(const block& b)
{
    const auto d = b.samples.dtype();
    if (b.samples.ndim() != 1 || b.rows != b.n || b.samples.is_dynamic()) {
        return false;
    }
    std::size_t width = 0;
    switch (d) {
    case nd::dtype::boolean:
    case nd::dtype::uint8:
    case nd::dtype::int8: width = 1; break;
    case nd::dtype::uint16:
    case nd::dtype::int16: width = 2; break;
    case nd::dtype::uint32:
    case nd::dtype::int32:
    case nd::dtype::float32: width = 4; break;
    case nd::dtype::uint64:
    case nd::dtype::int64:
    case nd::dtype::float64: width = 8; break;
    default: return false;
    }
    nd::array flat;
    if (!evaluate_contiguous(b.samples, flat)) {
        return false;
    }
    // The values are moved into the vector's keep-alive before their bytes
    // are taken: a small array holds them inside the array object itself.
    auto held = duckdb::make_buffer<held_values>(std::move(flat));
    const auto bytes = held->values.data();
    if (bytes.size() != b.n * width) {
        return false;
    }
    // Raw bytes: the vector's own value type is the dtype's by construction.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % width == 0) {
        // Aligned: the vector reads them where they are. The engine only
        // reads a scan's output; the keep-alive goes with every reference to
        // the vector (slices included) and is dropped when the chunk is reset.
        duckdb::FlatVector::SetData(b.vector, const_cast<duckdb::data_ptr_t>(bytes.data()));
        b.vector.SetAuxiliary(std::move(held));
        return true;
    }
    std::memcpy(b.vector.GetData(), bytes.data(), bytes.size());
    return true;
}

void element_fill(const block& b)
{
    if (copy_fixed_block(b)) {
        return;
    }
    for (idx_t r = 0; r < b.n; ++r) {
        const nd::array elem = element(b, "non_array", r);
        if (is_null_sample(elem)) {
            set_null(b.vector, r);
            continue;
        }
        write_element(elem, b.vector, r);
    }
}

// Calls f(r) for every row r < n of a block that anyone reads (all, or the
// first needed_count of `needed`), in ascending order; the others hold the
// empty text.
template <typename F>
void for_each_needed_row(duckdb::Vector& vector, idx_t n, const duckdb::SelectionVector* needed, idx_t needed_count,
                         F&& f)
{
    if (needed == nullptr) {
        for (idx_t r = 0; r < n; ++r) {
            f(r);
        }
        return;
    }
    // All bytes zero: the empty text, inlined.
    std::memset(FlatVector::GetData<duckdb::string_t>(vector), 0, n * sizeof(duckdb::string_t));
    for (idx_t k = 0; k < needed_count; ++k) {
        f(needed->get_index(k));
    }
}

template <typename F>
void for_each_needed_row(const block& b, F&& f)
{
    for_each_needed_row(b.vector, b.n, b.needed, b.needed_count, f);
}

// Writes the texts of rows whose bytes `rows` itself holds: short ones
// inlined, as the engine keeps them, longer ones viewed where they are
// stored, the rows kept alive by the vector instead of the bytes copied.
class viewed_texts {
public:
    // The rows are kept by the vector's string heap before any text views
    // them: the heap goes with every slice and reference of the vector.
    viewed_texts(duckdb::Vector& vector, const nd::array& rows) : vector_(vector)
    {
        duckdb::StringVector::AddBuffer(vector, duckdb::make_buffer<held_values>(rows));
    }

    void write(idx_t row, std::span<const std::uint8_t> bytes) const
    {
        FlatVector::GetData<duckdb::string_t>(vector_)[row] =
            duckdb::string_t(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    }

private:
    duckdb::Vector& vector_;
};

void text_fill(const block& b)
{
    const query_engine::string_block_accessor accessor(b.samples);
    if (accessor.has_parts()) {
        // Rows past the samples are NULL; the others come from their chunks,
        // which the samples hold.
        const viewed_texts texts(b.vector, b.samples);
        for_each_needed_row(b, [&](idx_t r) {
            if (r >= b.rows) {
                set_null(b.vector, r);
            } else if (const auto bytes = accessor.chunk_string_at(r)) {
                texts.write(r, *bytes);
            } else {
                // A null row of a text column stays NULL, never ''.
                set_null(b.vector, r);
            }
        });
        return;
    }
    for_each_needed_row(b, [&](idx_t r) {
        if (accessor.fast_path()) {
            if (r >= b.rows) {
                set_null(b.vector, r);
                return;
            }
            std::span<const std::uint8_t> bytes;
            try {
                bytes = accessor.string_at(r);
            } catch (const nd::invalid_operation&) {
                // A null row of a text column stays NULL, never ''.
                set_null(b.vector, r);
                return;
            }
            write_text(b.vector, r, bytes);
            return;
        }
        const nd::array elem = element(b, "string", r);
        if (is_null_sample(elem)) {
            set_null(b.vector, r);
            return;
        }
        write_text(b.vector, r, elem.data());
    });
}

void blob_fill(const block& b)
{
    for (idx_t r = 0; r < b.n; ++r) {
        nd::array elem;
        if (r < b.rows) {
            try {
                elem = b.samples[r];
            } catch (const nd::invalid_operation&) {
            }
        }
        if (is_null_sample(elem)) {
            set_null(b.vector, r);
            continue;
        }
        if (elem.dtype() == nd::dtype::object) {
            // A decoded object (a mesh) has no bytes of its own: the raw span
            // would be the object's memory. Its JSON text is its content.
            const auto text = nd::dict_to_text(nd::element_at(elem, 0));
            write_blob(b.vector, r, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            continue;
        }
        const auto bytes = elem.data();
        if (bytes.empty()) {
            set_null(b.vector, r);
            continue;
        }
        write_blob(b.vector, r, bytes);
    }
}

// Rows of equal-length numeric lists laid out as the child vector wants
// them (an embedding block): one copy for the whole block.
bool copy_fixed_lists(const block& b)
{
    auto& v = b.vector;
    auto& child = ListVector::GetEntry(v);
    const auto d = b.samples.dtype();
    const auto physical = query_engine::fixed_physical_type(d);
    if (b.samples.ndim() != 2 || b.samples.is_dynamic() || b.rows != b.n || physical == PhysicalType::INVALID ||
        d == nd::dtype::bfloat16 || d == nd::dtype::float16 || d == nd::dtype::int128 ||
        child.GetType().InternalType() != physical) {
        return false;
    }
    nd::array flat;
    if (!evaluate_contiguous(b.samples, flat)) {
        return false;
    }
    const auto shape = flat.shape();
    const auto k = static_cast<idx_t>(shape[1]);
    const auto bytes = flat.data();
    const std::size_t width = duckdb::GetTypeIdSize(physical);
    if (bytes.size() != b.n * k * width) {
        return false;
    }
    const idx_t offset = ListVector::GetListSize(v);
    ListVector::Reserve(v, offset + b.n * k);
    std::memcpy(child.GetData() + offset * width, bytes.data(), bytes.size());
    ListVector::SetListSize(v, offset + b.n * k);
    auto* entries = ListVector::GetData(v);
    for (idx_t r = 0; r < b.n; ++r) {
        entries[r] = duckdb::list_entry_t(offset + r * k, k);
    }
    return true;
}

// A sample with more dimensions than the lists of the column's engine type.
BASE_EXCEPTION_TEXT(sample_too_deep, base::exception, "a sample of {} dimensions does not fit {}", std::size_t,
                    std::string);

// The lists nested in the engine type of a list vector.
std::size_t list_depth(const duckdb::LogicalType& type)
{
    std::size_t depth = 0;
    for (const auto* t = &type; t->id() == LogicalTypeId::LIST; t = &duckdb::ListType::GetChildType(*t)) {
        ++depth;
    }
    return depth;
}

// Row `r` of the list vector `v` from one sample. A sample of items whose
// shapes it does not carry as its own (a sequence of arrays reports only its
// item count) has its items written one by one, each a row of the child
// vector; the depth of that is the column type's nesting, never the input's.
void fill_list_cell(duckdb::Vector& v, idx_t r, const nd::array& elem)
{
    const auto shape = elem.shape();
    const std::size_t depth = list_depth(v.GetType());
    if (!shape.empty() && shape[0] != 0 && !elem.is_dynamic() && shape.size() != depth) {
        if (shape.size() > depth) {
            throw sample_too_deep(shape.size(), v.GetType().ToString());
        }
        // Fewer dimensions than the column's nesting (a box column takes one
        // box as well as a list of them): leading lists of one item each keep
        // the values in order under the column's engine type.
        duckdb::Vector* target = &v;
        idx_t target_row = r;
        for (std::size_t level = shape.size(); level < depth; ++level) {
            const idx_t at = ListVector::GetListSize(*target);
            ListVector::Reserve(*target, at + 1);
            ListVector::SetListSize(*target, at + 1);
            ListVector::GetData(*target)[target_row] = duckdb::list_entry_t(at, 1);
            target = &ListVector::GetEntry(*target);
            target_row = at;
        }
        fill_list_cell(*target, target_row, elem);
        return;
    }
    const idx_t offset = ListVector::GetListSize(v);
    if (shape.empty() || shape[0] == 0) {
        ListVector::GetData(v)[r] = duckdb::list_entry_t(offset, 0);
    } else if (shape.size() < list_depth(v.GetType()) && elem.is_dynamic()) {
        const auto k = static_cast<idx_t>(shape[0]);
        ListVector::Reserve(v, offset + k);
        ListVector::SetListSize(v, offset + k);
        auto& child = ListVector::GetEntry(v);
        for (idx_t i = 0; i < k; ++i) {
            const nd::array part = elem[static_cast<std::int64_t>(i)];
            if (is_null_sample(part)) {
                set_null(child, offset + i);
            } else {
                fill_list_cell(child, offset + i, part);
            }
        }
        ListVector::GetData(v)[r] = duckdb::list_entry_t(offset, k);
    } else if (shape.size() == 1) {
        const auto k = static_cast<idx_t>(shape[0]);
        ListVector::Reserve(v, offset + k);
        auto& child = ListVector::GetEntry(v);
        try {
            query_engine::append_list_elements(elem, child, offset, k);
        } catch (const nd::invalid_dynamic_eval&) {
            if (!elem.is_dynamic()) {
                throw;
            }
            // Items of their own (a sequence of nullable values) that do not
            // form one block: one by one, a null item a NULL element.
            for (idx_t i = 0; i < k; ++i) {
                query_engine::fill_scalar_cell(child, offset + i, elem[static_cast<std::int64_t>(i)]);
            }
        }
        ListVector::SetListSize(v, offset + k);
        ListVector::GetData(v)[r] = duckdb::list_entry_t(offset, k);
    } else if (shape.size() == 2) {
        query_engine::fill_matrix_row(v, r, elem, shape[0], shape[1]);
    } else {
        query_engine::fill_nested_row(v, r, elem, shape);
    }
}

void list_fill(const block& b)
{
    auto& v = b.vector;
    if (copy_fixed_lists(b)) {
        return;
    }
    const bool numeric_child = duckdb::ListType::GetChildType(v.GetType()).IsNumeric();
    for (idx_t r = 0; r < b.n; ++r) {
        nd::array elem;
        if (r < b.rows) {
            try {
                elem = b.samples[r];
            } catch (const nd::invalid_operation&) {
            }
        }
        if (is_null_sample(elem)) {
            set_null(v, r);
            continue;
        }
        const auto d = elem.dtype();
        if (numeric_child && (is_text_dtype(d) || d == nd::dtype::unknown)) {
            set_null(v, r);
            continue;
        }
        try {
            fill_list_cell(v, r, elem);
        } catch (const nd::invalid_dynamic_eval&) {
            set_null(v, r);
        } catch (const sample_too_deep& e) {
            throw query_engine::scan_value_error(e.message(), b.source.column_name(b.column),
                                                 b.first_row + static_cast<std::int64_t>(r));
        }
    }
}

void generic_fill(const block& b)
{
    for (idx_t r = 0; r < b.n; ++r) {
        nd::array elem;
        if (r < b.rows) {
            try {
                elem = b.samples[r];
            } catch (const nd::exception&) {
            }
        }
        try {
            query_engine::fill_scalar_cell(b.vector, r, elem);
        } catch (const query_engine::numeric_cell_out_of_range& e) {
            throw query_engine::scan_value_error(e.message(), b.source.column_name(b.column),
                                                 b.first_row + static_cast<std::int64_t>(r));
        }
    }
}

} // namespace

namespace query_engine {

namespace {

bool viewed_in_place(const nd::array& rows)
{
    if (rows.is_null() || rows.ndim() == 0) {
        return false;
    }
    std::string_view text;
    bool missing = false;
    return rows.size() == 0 || nd::text_rows(rows, 0, 1, &text, &missing);
}

} // namespace

std::shared_ptr<const stored_text_rows> stored_text_rows::make(const nd::array& rows)
{
    if (!viewed_in_place(rows)) {
        return nullptr;
    }
    return std::make_shared<const stored_text_rows>(rows, rows.size(), false, std::vector<kept_text_slice>());
}

std::shared_ptr<const stored_text_rows> stored_text_rows::make(read_rows_sink& sink)
{
    if (!viewed_in_place(sink.rows)) {
        return nullptr;
    }
    // Made in place: the members are const, so a made value would be copied.
    return std::make_shared<const stored_text_rows>(sink.rows, sink.rows.size(), sink.missing_is_empty,
                                                    sink.take_kept());
}

} // namespace query_engine

namespace {

// The kept slice that covers rows [first, first + n) whole, or null.
const query_engine::kept_text_slice* kept_slice_of(const query_engine::stored_text_rows& texts, std::uint64_t first,
                                                   std::uint64_t n)
{
    const auto& kept = texts.kept;
    auto after =
        std::upper_bound(kept.begin(), kept.end(), first,
                         [](std::uint64_t row, const query_engine::kept_text_slice& s) { return row < s.first; });
    if (after == kept.begin()) {
        return nullptr;
    }
    const auto& slice = *std::prev(after);
    return first + n <= slice.last ? &slice : nullptr;
}

// Writes the needed rows of the block at `first` that the slice kept from
// their kept texts; false, with nothing written, when a needed row is not
// among them (the block is then read as a whole).
bool write_kept_texts(const query_engine::kept_text_slice& slice, std::uint64_t first, duckdb::Vector& vector, idx_t n,
                      const duckdb::SelectionVector& needed, idx_t needed_count, const nd::array& rows)
{
    const auto& kept = slice.rows;
    // The needed rows ascend, as the block's kept rows do: one walk finds
    // each, a row out of order restarting it.
    auto at = std::lower_bound(kept.begin(), kept.end(), first);
    for (idx_t k = 0; k < needed_count; ++k) {
        const auto row = first + needed.get_index(k);
        if (at != kept.begin() && *std::prev(at) >= row) {
            at = std::lower_bound(kept.begin(), at, row);
        }
        while (at != kept.end() && *at < row) {
            ++at;
        }
        if (at == kept.end() || *at != row) {
            return false;
        }
        ++at;
    }
    std::memset(FlatVector::GetData<duckdb::string_t>(vector), 0, n * sizeof(duckdb::string_t));
    const viewed_texts writer(vector, rows);
    at = std::lower_bound(kept.begin(), kept.end(), first);
    for (idx_t k = 0; k < needed_count; ++k) {
        const auto r = needed.get_index(k);
        const auto row = first + r;
        if (at != kept.begin() && *std::prev(at) >= row) {
            at = std::lower_bound(kept.begin(), at, row);
        }
        while (*at < row) {
            ++at;
        }
        const auto& text = slice.texts[static_cast<std::size_t>(at - kept.begin())];
        writer.write(r, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        ++at;
    }
    return true;
}

} // namespace

void morvenic_scan_convert_stored_texts(const query_engine::stored_text_rows& texts, std::int64_t first_row,
                                        duckdb::Vector& vector, idx_t n, const duckdb::SelectionVector* needed,
                                        idx_t needed_count)
{
    query_engine::expect_physical_type(vector, PhysicalType::VARCHAR);
    const auto first = static_cast<std::uint64_t>(first_row);
    const std::uint64_t stored = first < texts.row_count ? std::min<std::uint64_t>(n, texts.row_count - first) : 0;
    if (needed != nullptr && stored == n) {
        if (const auto* slice = kept_slice_of(texts, first, n);
            slice != nullptr && write_kept_texts(*slice, first, vector, n, *needed, needed_count, texts.rows)) {
            return;
        }
    }
    std::string_view views[STANDARD_VECTOR_SIZE];
    bool missing[STANDARD_VECTOR_SIZE];
    const bool in_place =
        stored <= STANDARD_VECTOR_SIZE && (stored == 0 || nd::text_rows(texts.rows, first, stored, views, missing));
    const viewed_texts writer(vector, texts.rows);
    for_each_needed_row(vector, n, needed, needed_count, [&](idx_t r) {
        if (r >= stored) {
            set_null(vector, r);
            return;
        }
        if (in_place) {
            if (missing[r] && !texts.missing_is_empty) {
                // A null row of a text column stays NULL, never ''.
                set_null(vector, r);
            } else {
                writer.write(r, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(views[r].data()),
                                                              views[r].size()));
            }
            return;
        }
        nd::array element;
        try {
            element = texts.rows[first + r];
        } catch (const nd::invalid_operation&) {
        }
        if (!is_null_sample(element)) {
            write_text(vector, r, element.data());
        } else if (texts.missing_is_empty) {
            write_text(vector, r, std::span<const std::uint8_t>());
        } else {
            set_null(vector, r);
        }
    });
}

void morvenic_scan_convert_samples(const query_engine::scan_source& source, int column, std::int64_t first_row,
                                   const nd::array& input, duckdb::Vector& vector, idx_t n,
                                   const duckdb::SelectionVector* needed, idx_t needed_count)
{
    if (is_null_sample(input)) {
        // A block null as a whole is NULL in every row, text columns included.
        for (idx_t r = 0; r < n; ++r) {
            set_null(vector, r);
        }
        return;
    }
    const bool is_list = source.column_is_list(column);
    nd::array samples = input;
    const auto d = samples.dtype();
    if (!is_list && samples.is_dynamic() && !is_text_dtype(d) && d != nd::dtype::unknown) {
        // Ragged or holding null rows: the rows are then read one by one.
        try {
            samples = nd::try_eval(samples).first;
        } catch (const nd::invalid_operation&) {
        }
    }
    const auto type_id = vector.GetType().id();
    const auto physical = vector.GetType().InternalType();
    auto make_block = [&](const char* fill) {
        const std::uint64_t rows = fill != nullptr       ? checked_rows(fill, column, samples, n)
                                   : samples.ndim() == 0 ? 0
                                                         : samples.size();
        return block{source, column, first_row, samples, vector, n, rows, needed, needed_count};
    };
    if (is_list) {
        list_fill(make_block(nullptr));
        return;
    }
    if (source.column_is_binary(column) && d != nd::dtype::str && d != nd::dtype::bytes &&
        (type_id == LogicalTypeId::VARCHAR || type_id == LogicalTypeId::BLOB)) {
        blob_fill(make_block(nullptr));
        return;
    }
    if (is_text_dtype(d)) {
        if (physical != PhysicalType::VARCHAR) {
            generic_fill(make_block(nullptr));
        } else if (d == nd::dtype::str) {
            text_fill(make_block("string"));
        } else {
            element_fill(make_block("non_array"));
        }
        return;
    }
    if (d == nd::dtype::unknown || physical == query_engine::fixed_physical_type(d)) {
        element_fill(make_block("non_array"));
        return;
    }
    generic_fill(make_block(nullptr));
}
