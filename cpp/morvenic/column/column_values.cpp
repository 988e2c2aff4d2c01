#include "morvenic/column/column_values.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "chunk_format/chunk_arrays.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/text_stretch.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

nd::array empty_array_of_type(const morvenic_core::type& column_type)
{
    if (!column_type.has_kind()) {
        throw std::bad_variant_access();
    }
    const auto element = column_type.element_type();
    const std::vector<std::int64_t> extents(element.shape().size(), 0);
    return nd::make_empty_array(element.dtype(), icm::shape(std::span<const std::int64_t>(extents)));
}

nd::array stack_pieces(std::vector<nd::array> pieces)
{
    if (pieces.empty()) {
        return {};
    }
    if (pieces.size() == 1) {
        return std::move(pieces.front());
    }
    icm::vector<nd::array> list;
    list.reserve(pieces.size());
    for (auto& piece : pieces) {
        list.push_back(std::move(piece));
    }
    return nd::stack(std::move(list));
}

nd::array list_to_array(std::vector<nd::array> rows)
{
    icm::vector<nd::array> list;
    list.reserve(rows.size());
    for (auto& row : rows) {
        list.push_back(std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

namespace {

bool holds_shaped_payloads(const morvenic_core::type& column_type)
{
    std::uint8_t c = morvenic_core::compression::null;
    if (const auto* b = column_type.get_if<morvenic_core::binary_mask_type>()) {
        c = b->sample_compression;
    } else if (const auto* s = column_type.get_if<morvenic_core::segment_mask_type>()) {
        c = s->sample_compression;
    }
    return chunk_format::impl::keeps_recorded_shape(c);
}

// A payload held with its mask's shape has fewer bytes than that shape has
// elements: read as a grid it would run past its buffer.
nd::array payload_bytes(nd::array value)
{
    if (value.is_null() || value.is_null_value() || value.dtype() != nd::dtype::bytes || value.ndim() <= 1 ||
        value.is_dynamic() || !value.is_contiguous()) {
        return value;
    }
    // The view's owner holds the array, so the bytes stay where they are
    // also for an array that keeps its data inline.
    auto owner = std::make_shared<const nd::array>(std::move(value));
    const auto data = owner->data();
    return nd::adapt_buffer(base::read_buffer(data.data(), data.size(), owner),
                            icm::shape({static_cast<std::int64_t>(data.size())}), nd::dtype::bytes);
}

// Texts and link references (also of a nullable link) are held in memory
// as str values and stored as their UTF-8 bytes.
bool holds_text(const morvenic_core::type& column_type)
{
    return column_type.kind() == morvenic_core::type_kind::text || column_type.is_link();
}

// The bytes of one text held in memory, as a stored row's bytes read: the
// same bytes with dtype bytes.
nd::array text_bytes(nd::array value)
{
    if (value.is_null() || value.is_null_value() || value.dtype() != nd::dtype::str || value.ndim() != 0) {
        return value;
    }
    auto owner = std::make_shared<const nd::array>(nd::eval(value));
    const auto data = owner->data();
    return nd::adapt_buffer(base::read_buffer(data.data(), data.size(), owner),
                            icm::shape({static_cast<std::int64_t>(data.size())}), nd::dtype::bytes);
}

} // namespace

nd::array in_memory_stored_bytes(const morvenic_core::type& column_type, nd::array values, bool rows)
{
    const bool masks = holds_shaped_payloads(column_type);
    if (!masks && !holds_text(column_type)) {
        return values;
    }
    const auto one = [masks](nd::array value) {
        return masks ? payload_bytes(std::move(value)) : text_bytes(std::move(value));
    };
    if (!rows) {
        return one(std::move(values));
    }
    if (values.is_null() || values.ndim() == 0) {
        return values;
    }
    const auto n = values.size();
    icm::vector<nd::array> list;
    list.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        list.push_back(one(values[i]));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

namespace {

bool holds_flag(const nd::array& flag)
{
    return !flag.is_null() && !flag.is_null_value() && flag.dtype() == nd::dtype::boolean && flag.ndim() == 0 &&
           flag.value<bool>(0);
}

// One nullable row: stored as its {"is_null", "value"} pair; a row staged in
// the write-ahead log is held as it was written, a null or the inner value.
nd::array nullable_row_bytes(const morvenic_core::type& inner, nd::array row)
{
    if (row.is_null() || row.is_null_value()) {
        return row;
    }
    if (row.dtype() != nd::dtype::object || row.ndim() != 0) {
        return in_memory_stored_bytes(inner, std::move(row), false);
    }
    const auto pair = nd::element_at(row, 0);
    if (!pair.contains("is_null") || !pair.contains("value")) {
        return in_memory_stored_bytes(inner, std::move(row), false);
    }
    if (holds_flag(pair.at("is_null"))) {
        return nd::impl::make_none_array(0, nd::dtype::bytes);
    }
    return in_memory_stored_bytes(inner, pair.at("value"), false);
}

} // namespace

nd::array nullable_stored_bytes(const morvenic_core::type& column_type, nd::array values, bool rows)
{
    const auto* nullable = column_type.get_if<morvenic_core::nullable_type>();
    if (nullable == nullptr || !nullable->inner || nullable->inner->is_link()) {
        return values;
    }
    const auto& inner = *nullable->inner;
    if (!rows) {
        return nullable_row_bytes(inner, std::move(values));
    }
    if (values.is_null() || values.is_null_value() || values.ndim() == 0) {
        return values;
    }
    const auto n = values.size();
    icm::vector<nd::array> list;
    list.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        list.push_back(nullable_row_bytes(inner, values[i]));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

bool holds_plain_text(const morvenic_core::type& column_type) noexcept
{
    return column_type.holds_texts_without_missing();
}

namespace {

// The first row of a column of texts that reads as missing, or its size
// when none does, found over the texts in place (no array per row); nothing
// when the array cannot be read so.
std::optional<std::uint64_t> first_missing_text(const nd::array& values)
{
    const std::uint64_t n = values.size();
    // The usual rows, a batch's or a range's of one stored chunk: texts
    // stored back to back with strictly rising offsets are all present, as
    // one look at the offsets tells, with no view made per text.
    if (nd::text_stretch stretch; nd::text_stretch_of(values, 0, n, stretch)) {
        return n;
    }
    constexpr std::uint64_t block = 256;
    std::string_view texts[block];
    bool missing[block];
    for (std::uint64_t k = 0; k < n; k += block) {
        const std::uint64_t m = std::min(block, n - k);
        if (!nd::text_rows(values, k, m, texts, missing)) {
            return std::nullopt;
        }
        for (std::uint64_t j = 0; j < m; ++j) {
            if (missing[j]) {
                return k + j;
            }
        }
    }
    return n;
}

// The texts of a column with its missing rows as empty texts, in one block
// of bytes that filters read in place again; nothing when the array cannot
// be read so.
std::optional<nd::array> texts_in_one_block(const nd::array& values)
{
    constexpr std::uint64_t block = 256;
    std::string_view texts[block];
    bool missing[block];
    const std::uint64_t n = values.size();
    nd::text_block_builder builder;
    builder.reserve(n, 0);
    for (std::uint64_t k = 0; k < n; k += block) {
        const std::uint64_t m = std::min(block, n - k);
        if (!nd::text_rows(values, k, m, texts, missing)) {
            return std::nullopt;
        }
        for (std::uint64_t j = 0; j < m; ++j) {
            builder.push(missing[j] ? std::string_view() : texts[j]);
        }
    }
    return builder.finish(nd::dtype::str);
}

} // namespace

nd::array plain_texts(nd::array values, bool rows)
{
    const auto missing = [](const nd::array& v) { return v.is_null() || v.is_null_value(); };
    if (!rows) {
        return missing(values) ? nd::make_string_array(std::string()) : std::move(values);
    }
    if (values.is_null() || !values.is_dynamic()) {
        return values;
    }
    const std::uint64_t n = values.size();
    std::uint64_t first = n;
    if (const auto none = first_missing_text(values)) {
        first = *none;
    } else {
        for (std::uint64_t i = 0; i < n && first == n; ++i) {
            if (missing(values[i])) {
                first = i;
            }
        }
    }
    if (first == n) {
        return values;
    }
    if (auto block = texts_in_one_block(values)) {
        return std::move(*block);
    }
    icm::vector<nd::array> texts;
    texts.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array row = values[i];
        texts.push_back(i >= first && missing(row) ? nd::make_string_array(std::string()) : std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(texts));
}

nd::array repeated_empty(const morvenic_core::type& column_type, std::uint64_t rows)
{
    return nd::impl::make_dynamic_repeated_array(empty_array_of_type(column_type), static_cast<std::size_t>(rows));
}

nd::array no_rows()
{
    return nd::impl::make_dynamic_array({});
}

async::promise<nd::array> decode_value(const morvenic_core::type& column_type, nd::array value,
                                       morvenic_core::convert_context* context)
{
    return morvenic_core::decode_sample(column_type, std::move(value), context);
}

async::promise<nd::array> decode_rows(const morvenic_core::type& column_type, nd::array rows,
                                      morvenic_core::convert_context* context)
{
    return morvenic_core::decode_batch(column_type, std::move(rows), context);
}

namespace {

// The shape answer of one sequence row: a list of items that share one shape
// answers with an empty array of (items, item extents...), as the stored
// row does; any other row answers with itself.
nd::array sequence_row_shape(nd::array row)
{
    const icm::shape outer = row.shape();
    if (outer.ndim() != 1 || row.ndim() < 2 || row.ndim() == 255 || outer[0] <= 0) {
        return row;
    }
    const auto count = static_cast<std::uint64_t>(outer[0]);
    const icm::shape item = row[0].shape();
    for (std::uint64_t i = 1; i < count; ++i) {
        if (row[i].shape() != item) {
            return row;
        }
    }
    std::vector<std::int64_t> extents{outer[0]};
    extents.insert(extents.end(), item.begin(), item.end());
    return nd::make_empty_array(row.dtype(), icm::shape(std::span<const std::int64_t>(extents)));
}

} // namespace

nd::array in_memory_shapes(const morvenic_core::type& column_type, nd::array decoded, bool rows)
{
    if (!column_type.is_sequence()) {
        return decoded;
    }
    if (!rows) {
        return sequence_row_shape(std::move(decoded));
    }
    const std::uint64_t n = decoded.size();
    icm::vector<nd::array> shapes;
    shapes.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        shapes.push_back(sequence_row_shape(decoded[i]));
    }
    return nd::impl::make_dynamic_array(std::move(shapes));
}

async::promise<nd::array> join_and_stack(std::vector<async::promise<nd::array>> pieces)
{
    if (pieces.size() == 1) {
        return std::move(pieces.front());
    }
    const bool all_settled =
        std::all_of(pieces.begin(), pieces.end(), [](const async::promise<nd::array>& p) { return p.holds_value(); });
    if (all_settled) {
        // Every piece is here already (rows of chunks already loaded): they
        // are stacked here, with no join to wait on values already read.
        try {
            std::vector<nd::array> arrays;
            arrays.reserve(pieces.size());
            for (auto& piece : pieces) {
                arrays.push_back(piece.get());
            }
            return async::make_fulfilled_promise(stack_pieces(std::move(arrays)));
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    return async::when_all(std::move(pieces))
        .then([](std::vector<nd::array> arrays) { return stack_pieces(std::move(arrays)); },
              async::continuation_target::any_thread());
}

async::promise<nd::array> join_as_rows(std::vector<async::promise<nd::array>> rows)
{
    return async::when_all(std::move(rows))
        .then([](std::vector<nd::array> arrays) { return list_to_array(std::move(arrays)); },
              async::continuation_target::any_thread());
}

namespace {

std::out_of_range index_error(std::int64_t index, std::int64_t low, std::int64_t high)
{
    return std::out_of_range(
        fmt::format("Index {} is out of range. Allowed range is from {} to {}.", index, low, high));
}

} // namespace

std::uint64_t normalize_row(std::int64_t row, std::uint64_t rows)
{
    return static_cast<std::uint64_t>(nd::normalize_index(row, static_cast<std::int64_t>(rows)));
}

std::uint64_t normalize_bound(std::int64_t bound, std::uint64_t rows)
{
    const auto n = static_cast<std::int64_t>(rows);
    const auto m = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
    if (bound < -m || bound >= m) {
        throw index_error(bound, -m, m - 1);
    }
    return static_cast<std::uint64_t>(bound < 0 ? bound + m : bound);
}

void for_each_piece(const row_id_index& ids, std::uint64_t first, std::uint64_t end,
                    const std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>& visit)
{
    if (first >= end) {
        return;
    }
    const auto& runs = ids.runs();
    // The last run starting at or before `first`; runs without rows share
    // their first position with the next one and are passed over.
    auto run = std::upper_bound(runs.begin(), runs.end(), first,
                                [](std::uint64_t p, const row_id_run& r) { return p < r.first_position; });
    if (run == runs.begin()) {
        throw std::out_of_range("row position beyond the row count");
    }
    --run;
    std::uint64_t position = run->first_position;
    for (; run != runs.end() && position < end; ++run) {
        position = run->first_position;
        for (const auto& [start, length] : run->intervals) {
            const std::uint64_t interval_end = position + length;
            if (interval_end > first && position < end) {
                const auto from = static_cast<std::uint32_t>(start + (std::max(first, position) - position));
                const auto to = static_cast<std::uint32_t>(start + (std::min(end, interval_end) - position));
                visit(run->segment, from, to);
            }
            position = interval_end;
            if (position >= end) {
                break;
            }
        }
    }
}

} // namespace morvenic::impl
