#include "morvenic_core/statistics_computation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unicode/utf8.h>

#include "async/parallel_for.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/f16.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/hash_mix.hpp"
#include "morvenic_core/hll_registers.hpp"
#include "morvenic_core/sliced_counts.hpp"
#include "morvenic_core/value_counter.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/masked_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/dict.hpp"

namespace morvenic_core {

namespace {

constexpr std::size_t most_common_limit = 10;
constexpr std::uint64_t object_row_bytes = 64;

// Half-precision values hash as nanounits; values outside the 64-bit range
// (and NaN) share the pattern 0x8000000000000000.
std::uint64_t scaled_hash(float value) noexcept
{
    constexpr double two_63 = 9223372036854775808.0;
    constexpr double two_64 = 18446744073709551616.0;
    constexpr std::uint64_t out_of_range = std::uint64_t{1} << 63;
    const double scaled = static_cast<double>(value) * 1e9;
    std::uint64_t bits = out_of_range;
    if (std::isnan(scaled) || scaled < -two_63 || scaled >= two_64) {
        bits = out_of_range;
    } else if (scaled >= two_63) {
        bits = static_cast<std::uint64_t>(scaled);
    } else {
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled));
    }
    return fmix64(bits);
}

// Little-endian 64-bit words of the text, each finalised and XORed together
// (a short tail padded with zeros), then finalised once more.
std::uint64_t text_hash(std::span<const std::uint8_t> text) noexcept
{
    static_assert(std::endian::native == std::endian::little, "words are read as little-endian loads");
    std::uint64_t accumulator = 0;
    std::size_t offset = 0;
    for (; offset + 8 <= text.size(); offset += 8) {
        accumulator ^= fmix64(full_word(text.data() + offset));
    }
    if (offset < text.size()) {
        accumulator ^= fmix64(tail_word(text.data() + offset, text.size() - offset));
    }
    return fmix64(accumulator);
}

// Well-formed UTF-8 under ICU's decoding rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). The empty text is valid.
bool valid_utf8(std::span<const std::uint8_t> text) noexcept
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    // Texts of ASCII only, most of them, are valid without decoding.
    std::size_t ascii = 0;
    for (; ascii + 8 <= text.size(); ascii += 8) {
        if ((full_word(text.data() + ascii) & 0x8080808080808080ULL) != 0) {
            break;
        }
    }
    if (ascii + 8 > text.size() && (tail_word(text.data() + ascii, text.size() - ascii) & 0x8080808080808080ULL) == 0) {
        return true;
    }
    const auto* s = text.data();
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

// The running minimum, maximum and sum of the values seen.
struct running_range {
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();
    double sum = 0;

    void add(double value) noexcept
    {
        minimum = std::min(minimum, value);
        maximum = std::max(maximum, value);
        sum += value;
    }

    // As many calls of add, kept in registers rather than in the record.
    template <typename T>
    void add_run(const T* values, std::size_t count) noexcept
    {
        auto least = minimum;
        auto most = maximum;
        auto total = sum;
        for (std::size_t k = 0; k < count; ++k) {
            const auto value = static_cast<double>(values[k]);
            least = std::min(least, value);
            most = std::max(most, value);
            total += value;
        }
        minimum = least;
        maximum = most;
        sum = total;
    }
};

// The running state of one computation.
struct accumulation {
    hll_registers sketch;
    value_counter counter;
    running_range range;
    std::uint64_t visited = 0;
};

bool is_dynamic_data(const nd::array& data) noexcept
{
    return data.is_dynamic();
}

// Calls `visit` with every element of `values` as T, in flat order.
template <typename T, typename Visit>
void for_each_element(const nd::array& values, Visit&& visit)
{
    const auto count = values.volume();
    if constexpr (!std::is_same_v<T, bool>) {
        // Small arrays keep their bytes inline, without the element's
        // alignment: those are read element by element.
        if (values.is_contiguous() && values.dtype() == nd::dtype_of_v<T> &&
            reinterpret_cast<std::uintptr_t>(values.data().data()) % alignof(T) == 0) {
            const auto elements = values.typed_data<T>();
            if (elements.size() >= count) {
                for (std::uint64_t i = 0; i < count; ++i) {
                    visit(elements[i]);
                }
                return;
            }
        }
        // Appended pieces stacked together are walked piece by piece, each
        // over its own buffer.
        if (const auto stacked = nd::impl::pieces_of_stack(values)) {
            for (const auto& piece : stacked->pieces) {
                for_each_element<T>(piece, visit);
            }
            return;
        }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        visit(values.template value<T>(i));
    }
}

// Calls `visit_run` with runs of the elements of `values` as T, a pointer
// and a count each, in flat order: a contiguous buffer as one run, appended
// pieces stacked together piece by piece, other arrays a block at a time.
template <typename T, typename VisitRun>
void for_each_run(const nd::array& values, VisitRun&& visit_run)
{
    const auto count = values.volume();
    if (values.is_contiguous() && values.dtype() == nd::dtype_of_v<T> &&
        reinterpret_cast<std::uintptr_t>(values.data().data()) % alignof(T) == 0) {
        const auto elements = values.typed_data<T>();
        if (elements.size() >= count) {
            visit_run(elements.data(), static_cast<std::size_t>(count));
            return;
        }
    }
    if (const auto stacked = nd::impl::pieces_of_stack(values)) {
        for (const auto& piece : stacked->pieces) {
            for_each_run<T>(piece, visit_run);
        }
        return;
    }
    constexpr std::size_t block = 512;
    std::array<T, block> copied;
    std::size_t held = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        copied[held++] = values.template value<T>(i);
        if (held == block) {
            visit_run(copied.data(), held);
            held = 0;
        }
    }
    if (held != 0) {
        visit_run(copied.data(), held);
    }
}

// Calls `visit` with each of the first `rows` rows of the data, in place
// when the data is a list of row arrays.
template <typename Visit>
void for_each_row(const nd::array& data, std::uint64_t rows, Visit&& visit)
{
    if (const auto* list = nd::impl::rows_of_dynamic_array(data); list != nullptr && list->size() >= rows) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            visit((*list)[r]);
        }
        return;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        visit(data[r]);
    }
}

// Every element of the data: of each non-None row for rows of differing
// shapes, else of the whole data.
template <typename T, typename Visit>
void for_each_value(const nd::array& data, std::uint64_t rows, Visit&& visit)
{
    if (!is_dynamic_data(data)) {
        for_each_element<T>(data, visit);
        return;
    }
    for_each_row(data, rows, [&](const nd::array& row) {
        if (!row.is_null_value()) {
            for_each_element<T>(row, visit);
        }
    });
}

// Runs of every element of the data, as for_each_value gives them.
template <typename T, typename VisitRun>
void for_each_value_run(const nd::array& data, std::uint64_t rows, VisitRun&& visit_run)
{
    if (!is_dynamic_data(data)) {
        for_each_run<T>(data, visit_run);
        return;
    }
    for_each_row(data, rows, [&](const nd::array& row) {
        if (!row.is_null_value()) {
            for_each_run<T>(row, visit_run);
        }
    });
}

// Calls `visit` with the bytes of every text (or byte string) of a value.
template <typename Visit>
void for_each_text(const nd::array& value, Visit&& visit)
{
    if (value.is_null_value()) {
        return;
    }
    if (value.ndim() == 0) {
        visit(value.data());
        return;
    }
    const auto count = value.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        for_each_text(value[i], visit);
    }
}

// The bytes of the texts of every non-None row of data with rows of
// differing shapes.
std::uint64_t row_text_bytes(const nd::array& data, std::uint64_t rows)
{
    std::uint64_t total = 0;
    for_each_row(data, rows, [&](const nd::array& row) {
        for_each_text(row, [&](std::span<const std::uint8_t> text) { total += text.size(); });
    });
    return total;
}

bool fixed_size(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

void finish_numeric(column_statistics& statistics, const accumulation& state, bool with_sketch)
{
    if (state.visited == 0) {
        return;
    }
    statistics.min_value = state.range.minimum;
    statistics.max_value = state.range.maximum;
    statistics.sum_value = state.range.sum;
    if (with_sketch) {
        statistics.hll_sketch = state.sketch.bytes();
    }
    statistics.most_common_vals = state.counter.most_common(most_common_limit);
}

// The runs of `values` when every element lies in a buffer of its own kind
// that stays where it is: a contiguous buffer, or appended pieces stacked
// together that each are one.
template <typename T>
bool stable_runs(const nd::array& values, value_runs<T>& runs)
{
    const auto count = values.volume();
    if (values.is_contiguous() && values.dtype() == nd::dtype_of_v<T> &&
        reinterpret_cast<std::uintptr_t>(values.data().data()) % alignof(T) == 0) {
        const auto elements = values.typed_data<T>();
        if (elements.size() >= count) {
            runs.emplace_back(elements.data(), static_cast<std::size_t>(count));
            return true;
        }
    }
    if (const auto stacked = nd::impl::pieces_of_stack(values)) {
        return std::all_of(stacked->pieces.begin(), stacked->pieces.end(),
                           [&](const nd::array& piece) { return stable_runs<T>(piece, runs); });
    }
    return false;
}

// Many numbers in stable buffers are hashed and counted by several workers
// while this one keeps the running minimum, maximum and sum, whose order of
// additions stays that of one pass. False, with nothing set, when they are
// left to one pass here.
template <typename T>
bool compute_numbers_in_slices(column_statistics& statistics, const nd::array& data)
{
    value_runs<T> runs;
    if (is_dynamic_data(data) || !stable_runs<T>(data, runs)) {
        return false;
    }
    running_range range;
    std::uint64_t visited = 0;
    auto counted = count_in_slices<T>(runs, most_common_limit, [&] {
        for (const auto& run : runs) {
            range.add_run(run.data(), run.size());
            visited += run.size();
        }
    });
    if (!counted || visited == 0) {
        return false;
    }
    statistics.min_value = range.minimum;
    statistics.max_value = range.maximum;
    statistics.sum_value = range.sum;
    statistics.hll_sketch = counted->sketch.bytes();
    statistics.most_common_vals = std::move(counted->most_common);
    return true;
}

template <typename T>
void compute_integers(column_statistics& statistics, const nd::array& data)
{
    statistics.total_bytes = data.volume() * sizeof(T);
    if (compute_numbers_in_slices<T>(statistics, data)) {
        return;
    }
    accumulation state;
    state.counter.expect(data.volume());
    for_each_value_run<T>(data, statistics.row_count, [&](const T* values, std::size_t count) {
        state.range.add_run(values, count);
        for (std::size_t k = 0; k < count; ++k) {
            state.sketch.add(integer_hash(values[k]));
        }
        if constexpr (std::is_signed_v<T>) {
            state.counter.add_signed_run(values, count);
        } else {
            state.counter.add_unsigned_run(values, count);
        }
        state.visited += count;
    });
    finish_numeric(statistics, state, true);
}

template <typename T>
void compute_floats(column_statistics& statistics, const nd::array& data)
{
    statistics.total_bytes = data.volume() * sizeof(T);
    // Values without NaN among them, which count as nulls and take part in
    // nothing else.
    if (compute_numbers_in_slices<T>(statistics, data)) {
        return;
    }
    accumulation state;
    state.counter.expect(data.volume());
    // NaN values are nulls: the values between them are counted run by run.
    for_each_value_run<T>(data, statistics.row_count, [&](const T* values, std::size_t count) {
        std::size_t from = 0;
        while (from < count) {
            auto end = from;
            while (end < count && !std::isnan(values[end])) {
                ++end;
            }
            state.range.add_run(values + from, end - from);
            for (auto k = from; k < end; ++k) {
                state.sketch.add(float_hash(values[k]));
            }
            state.counter.add_floating_run(values + from, end - from);
            state.visited += end - from;
            if (end < count) {
                ++statistics.null_count;
                ++end;
            }
            from = end;
        }
    });
    finish_numeric(statistics, state, true);
}

template <typename T>
void compute_half_floats(column_statistics& statistics, const nd::array& data)
{
    statistics.total_bytes = data.volume() * 2;
    accumulation state;
    state.counter.expect(data.volume());
    for_each_value<T>(data, statistics.row_count, [&](T value) {
        const float f = value.to_float();
        state.range.add(static_cast<double>(f));
        state.counter.add_floating(static_cast<double>(f));
        state.sketch.add(scaled_hash(f));
        ++state.visited;
    });
    finish_numeric(statistics, state, true);
}

void compute_bools(column_statistics& statistics, const nd::array& data)
{
    statistics.total_bytes = statistics.row_count;
    accumulation state;
    for_each_value<bool>(data, statistics.row_count, [&](bool value) {
        state.range.add(value ? 1.0 : 0.0);
        state.counter.add_bool(value);
        ++state.visited;
    });
    finish_numeric(statistics, state, false);
}

// The running state of the statistics of texts.
struct text_accumulation {
    accumulation state;
    std::uint64_t total_bytes = 0;
    bool counting = true;

    void add(std::span<const std::uint8_t> text)
    {
        total_bytes += text.size();
        if (text.empty()) {
            state.sketch.add_empty();
        } else {
            state.sketch.add(text_hash(text));
        }
        if (counting) {
            counting = valid_utf8(text);
            if (counting) {
                state.counter.add_text({reinterpret_cast<const char*>(text.data()), text.size()});
            }
        }
        ++state.visited;
    }
    // Takes in what an accumulation over the texts right after these ones
    // gathered, as if this one had gone on over them: the sketch joined,
    // bytes and counts summed, the texts counted only while all are valid.
    void append(const text_accumulation& later)
    {
        total_bytes += later.total_bytes;
        state.sketch.join(later.state.sketch);
        counting = counting && later.counting;
        if (counting) {
            state.counter.append_texts(later.state.counter);
        }
        state.visited += later.state.visited;
    }
};

// The texts of rows [first, first + rows) read in place, block by block;
// false, with `texts` to be dropped, when a row is missing or the data
// cannot be read so.
bool add_texts_in_place(text_accumulation& texts, const nd::array& data, std::uint64_t first, std::uint64_t rows)
{
    return nd::for_each_present_text_block(
        data, first, rows, [&](std::uint64_t, const std::string_view* views, std::uint64_t count) {
            for (std::uint64_t k = 0; k < count; ++k) {
                texts.add({reinterpret_cast<const std::uint8_t*>(views[k].data()), views[k].size()});
            }
        });
}

// Hashing, checking and counting a text costs about 20 ns: below this many
// rows a range is not worth a worker of its own.
constexpr std::uint64_t least_text_range_rows = std::uint64_t{1} << 16;
constexpr std::uint64_t most_text_ranges = 4;

// How many ranges of rows the texts of `rows` rows are shared out in: one
// unless the caller is a worker of the general queue (which runs a range
// itself, so it only ever waits for ranges other workers are running) and
// the rows are enough for two ranges at least.
std::uint64_t text_ranges(std::uint64_t rows)
{
    if (rows < 2 * least_text_range_rows) {
        return 1;
    }
    const auto pool = async::general_bg_queue();
    if (!pool || !pool.is_current_thread()) {
        return 1;
    }
    const auto workers = static_cast<std::uint64_t>(std::max(pool.thread_count(), 1));
    return std::min({most_text_ranges, workers, rows / least_text_range_rows});
}

// The texts of rows [first, first + rows) read in place, in `ranges`
// ranges of rows, each by a worker into an accumulation of its own, then
// joined in the order of the ranges: the same as one pass over them. False
// as for add_texts_in_place.
bool add_texts_in_ranges(text_accumulation& texts, const nd::array& data, std::uint64_t first, std::uint64_t rows,
                         std::uint64_t ranges)
{
    std::vector<text_accumulation> parts(ranges);
    std::vector<std::uint8_t> read(ranges, 0);
    // The loop's state may outlive this call in parts still queued, but
    // those find no range left and never call the body.
    async::to_std_future(async::parallel_for(0, static_cast<std::int64_t>(ranges), [&](std::int64_t i) {
        const auto r = static_cast<std::uint64_t>(i);
        const auto begin = rows * r / ranges;
        const auto end = rows * (r + 1) / ranges;
        read[r] = add_texts_in_place(parts[r], data, first + begin, end - begin) ? 1 : 0;
    })).get();
    if (std::find(read.begin(), read.end(), 0) != read.end()) {
        return false;
    }
    for (const auto& part : parts) {
        texts.append(part);
    }
    return true;
}

// Above one distinct text in this many, joining the ranges' counts (each
// distinct text counted again, one after another) costs more than counting
// all the rows in one pass.
constexpr std::uint64_t rows_per_distinct_text_to_share = 8;

bool add_texts_in_place(text_accumulation& texts, const nd::array& data, std::uint64_t rows)
{
    if (text_ranges(rows) == 1) {
        return add_texts_in_place(texts, data, 0, rows);
    }
    // The first stretch is counted here and decides: mostly distinct texts
    // (names, paths, identifiers) are counted on in one pass, the others
    // shared out by ranges.
    const auto sampled = least_text_range_rows;
    if (!add_texts_in_place(texts, data, 0, sampled)) {
        return false;
    }
    const auto rest = rows - sampled;
    const auto ranges = text_ranges(rest);
    if (ranges == 1 ||
        (texts.counting && texts.state.counter.distinct_texts() * rows_per_distinct_text_to_share > sampled)) {
        return add_texts_in_place(texts, data, sampled, rest);
    }
    return add_texts_in_ranges(texts, data, sampled, rest, ranges);
}

void compute_texts(column_statistics& statistics, const nd::array& data)
{
    if (!is_dynamic_data(data)) {
        return;
    }
    text_accumulation texts;
    if (!add_texts_in_place(texts, data, statistics.row_count)) {
        texts = text_accumulation();
        try {
            for_each_row(data, statistics.row_count, [&](const nd::array& row) {
                for_each_text(row, [&](std::span<const std::uint8_t> text) { texts.add(text); });
            });
        } catch (...) {
            // A row that cannot be read ends the computation with the bytes
            // counted up to it.
            statistics.total_bytes = texts.total_bytes;
            throw;
        }
    }
    statistics.total_bytes = texts.total_bytes;
    if (texts.state.visited == 0) {
        return;
    }
    if (texts.state.sketch.any()) {
        statistics.hll_sketch = texts.state.sketch.bytes();
    }
    if (texts.counting && !texts.state.counter.empty()) {
        statistics.most_common_vals = texts.state.counter.most_common(most_common_limit);
    }
}

void compute_scalars(column_statistics& statistics, const nd::array& data, nd::dtype d)
{
    switch (d) {
    case nd::dtype::boolean: return compute_bools(statistics, data);
    case nd::dtype::uint8: return compute_integers<std::uint8_t>(statistics, data);
    case nd::dtype::uint16: return compute_integers<std::uint16_t>(statistics, data);
    case nd::dtype::uint32: return compute_integers<std::uint32_t>(statistics, data);
    case nd::dtype::uint64: return compute_integers<std::uint64_t>(statistics, data);
    case nd::dtype::int8: return compute_integers<std::int8_t>(statistics, data);
    case nd::dtype::int16: return compute_integers<std::int16_t>(statistics, data);
    case nd::dtype::int32: return compute_integers<std::int32_t>(statistics, data);
    case nd::dtype::int64: return compute_integers<std::int64_t>(statistics, data);
    case nd::dtype::float32: return compute_floats<float>(statistics, data);
    case nd::dtype::float64: return compute_floats<double>(statistics, data);
    case nd::dtype::bfloat16: return compute_half_floats<base::bfloat16>(statistics, data);
    case nd::dtype::float16: return compute_half_floats<base::half>(statistics, data);
    case nd::dtype::str: return compute_texts(statistics, data);
    case nd::dtype::object:
        statistics.total_bytes = is_dynamic_data(data)
                                     ? object_row_bytes * (statistics.row_count - statistics.null_count)
                                     : object_row_bytes;
        return;
    case nd::dtype::bytes:
        if (is_dynamic_data(data)) {
            statistics.total_bytes = row_text_bytes(data, statistics.row_count);
        }
        return;
    default: return;
    }
}

// Samples that are arrays themselves: only their bytes.
void compute_arrays(column_statistics& statistics, const nd::array& data, nd::dtype d)
{
    if (fixed_size(d)) {
        statistics.total_bytes = data.volume() * nd::dtype_size(d);
    } else if ((d == nd::dtype::str || d == nd::dtype::bytes) && is_dynamic_data(data)) {
        statistics.total_bytes = row_text_bytes(data, statistics.row_count);
    }
}

// Whether the first `rows` rows are texts read in place, none missing.
bool no_missing_texts(const nd::array& data, std::uint64_t rows)
{
    return data.dtype() == nd::dtype::str &&
           nd::for_each_present_text_block(data, 0, rows, [](std::uint64_t, const std::string_view*, std::uint64_t) {});
}

void count_rows(column_statistics& statistics, const nd::array& data)
{
    const auto shape = data.shape();
    if (is_dynamic_data(data)) {
        statistics.row_count = static_cast<std::uint64_t>(std::max<std::int64_t>(shape[0], 0));
    } else {
        statistics.row_count = shape.empty() ? 1 : static_cast<std::uint64_t>(std::max<std::int64_t>(shape[0], 0));
    }
    if (data.is_null_value()) {
        statistics.null_count = 1;
        return;
    }
    if (is_dynamic_data(data) && !no_missing_texts(data, statistics.row_count)) {
        for_each_row(data, statistics.row_count, [&](const nd::array& row) {
            if (row.is_null_value()) {
                ++statistics.null_count;
            }
        });
    }
}

bool holds_true(const nd::array& flag)
{
    return !flag.is_null() && !flag.is_null_value() && flag.dtype() == nd::dtype::boolean && flag.ndim() == 0 &&
           flag.value<bool>(0);
}

// The value a nullable column's stored row holds: None for a null pair, the
// pair's value otherwise; a row that is no pair (a None row) stays as it is.
nd::array value_of_pair(nd::array row, const nd::type& element_type)
{
    if (row.is_null() || row.is_null_value() || row.dtype() != nd::dtype::object || row.ndim() != 0) {
        return row;
    }
    const auto pair = nd::element_at(row, 0);
    if (!pair.contains("is_null") || !pair.contains("value")) {
        return row;
    }
    if (holds_true(pair.at("is_null"))) {
        const auto rank = element_type.shape().is_dynamic() ? 0 : element_type.shape().size();
        return nd::impl::make_none_array(static_cast<std::uint8_t>(rank), element_type.dtype());
    }
    return pair.at("value");
}

// The column named `key` of rows held as columns.
const nd::array* column_named(const nd::impl::dictionary_row_columns& rows, std::string_view key)
{
    for (const auto& [name, column] : rows.columns) {
        if (name == key) {
            return &column;
        }
    }
    return nullptr;
}

// The values of nullable pairs held as the columns of a columnar body,
// read from the columns as value_of_pair reads each row: missing for a row
// flagged null or whose stored value is null, the stored value for any
// other. Numbers and texts of no dimensions whose flags are one dense
// column; nothing for rows of any other form.
std::optional<nd::array> values_of_stored_pairs(const nd::array& pairs, const nd::type& element_type)
{
    if (element_type.shape().is_dynamic() || element_type.shape().size() != 0) {
        return std::nullopt;
    }
    const auto rows = nd::impl::columns_of_dictionary_rows(pairs);
    if (!rows || rows->columns.size() != 2) {
        return std::nullopt;
    }
    const nd::array* is_null = column_named(*rows, "is_null");
    const nd::array* value = column_named(*rows, "value");
    if (is_null == nullptr || value == nullptr || is_null->dtype() != nd::dtype::boolean || is_null->ndim() != 1 ||
        !is_null->is_contiguous() || is_null->data().size() != rows->rows) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> flags = is_null->data();
    const nd::dtype d = element_type.dtype();
    if (nd::is_arithmetic(d)) {
        if (value->dtype() != d || value->ndim() != 1 || !value->is_contiguous()) {
            return std::nullopt;
        }
        icm::vector<std::uint8_t> missing(flags.begin(), flags.end());
        return nd::make_masked_array(*value, std::move(missing), d);
    }
    if (d != nd::dtype::str || value->dtype() != nd::dtype::str) {
        return std::nullopt;
    }
    nd::text_block_builder texts;
    constexpr std::uint64_t block = 1024;
    std::string_view text[block];
    bool stored_null[block];
    for (std::uint64_t first = 0; first < rows->rows; first += block) {
        const std::uint64_t count = std::min(block, rows->rows - first);
        if (!nd::text_rows(*value, first, count, text, stored_null)) {
            return std::nullopt;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            if (flags[first + k] != 0 || stored_null[k]) {
                texts.push_missing();
            } else {
                texts.push(text[k]);
            }
        }
    }
    return texts.finish(nd::dtype::str);
}

bool has_dimensions(const nd::type& element_type) noexcept
{
    const auto& shape = element_type.shape();
    return shape.is_dynamic() || !shape.empty();
}

} // namespace

column_statistics compute_column_statistics(const nd::array& data, const nd::type& element_type) noexcept
{
    column_statistics statistics;
    if (data.is_null()) {
        return statistics;
    }
    try {
        count_rows(statistics, data);
        const auto d = element_type.dtype();
        if (has_dimensions(element_type)) {
            compute_arrays(statistics, data, d);
        } else {
            compute_scalars(statistics, data, d);
        }
    } catch (...) {
        // A piece that cannot be read to the end keeps what was gathered.
    }
    return statistics;
}

column_statistics compute_nullable_column_statistics(const nd::array& pairs, const nd::type& element_type) noexcept
{
    if (pairs.is_null() || pairs.is_null_value() || pairs.ndim() == 0) {
        return compute_column_statistics(pairs, element_type);
    }
    try {
        // Rows stored as columns are counted from their columns, without a
        // value made per row.
        if (auto values = values_of_stored_pairs(pairs, element_type)) {
            return compute_column_statistics(*values, element_type);
        }
        const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(pairs.shape()[0], 0));
        icm::vector<nd::array> values;
        values.reserve(rows);
        for (std::uint64_t r = 0; r < rows; ++r) {
            values.push_back(value_of_pair(pairs[r], element_type));
        }
        return compute_column_statistics(nd::impl::make_dynamic_array(std::move(values)), element_type);
    } catch (...) {
        // Rows that cannot be read as pairs give only their counts.
        return compute_column_statistics(pairs, nd::type());
    }
}

} // namespace morvenic_core
