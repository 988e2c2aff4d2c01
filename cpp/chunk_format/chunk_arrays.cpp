#include "chunk_format/chunk_arrays.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "chunk_format/exception.hpp"
#include "codecs/payload/compression.hpp"

#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/text_stretch.hpp"

namespace chunk_format::impl {

namespace {

std::uint64_t samples_of(const decoded_chunk& chunk)
{
    return chunk.header.shapes.sample_count();
}

base::read_buffer bytes_view(const decoded_chunk& chunk, std::uint64_t i)
{
    const byte_span bytes = chunk.sample(i);
    return base::read_buffer(bytes.data(), bytes.size(), chunk.payload.owner());
}

nd::array uint32_array(icm::vector<std::uint32_t>&& values, const icm::shape& shape)
{
    const std::size_t bytes = values.size() * 4;
    auto owner = std::make_shared<const icm::vector<std::uint32_t>>(std::move(values));
    const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
    return nd::adapt_buffer(base::read_buffer(data, bytes, std::move(owner)), shape, nd::dtype::uint32);
}

} // namespace

nd::array make_sample_array(base::read_buffer bytes, const icm::shape& shape, nd::dtype dtype)
{
    const bool zero_extents =
        !shape.empty() && std::all_of(shape.begin(), shape.end(), [](std::int64_t e) { return e == 0; });
    const bool null_sample = zero_extents || (shape.empty() && bytes.empty());
    // A stored numeric sample holds exactly its shape's elements (a null one
    // none): fewer bytes would be read past, more mean a damaged shape or
    // byte-position entry.
    if (nd::is_numeric(dtype) &&
        bytes.size() != (null_sample ? 0 : static_cast<std::uint64_t>(shape.volume()) * nd::dtype_size(dtype))) {
        throw chunk_corrupted("sample of " + std::to_string(bytes.size()) + " bytes does not hold its shape " +
                              shape.to_string());
    }
    if (null_sample) {
        return nd::impl::make_none_array(static_cast<std::uint8_t>(shape.size()), dtype);
    }
    return nd::adapt_buffer(std::move(bytes), shape, dtype);
}

nd::array sample_bytes_array(const decoded_chunk& chunk, std::uint64_t i)
{
    base::read_buffer bytes = bytes_view(chunk, i);
    const icm::shape shape({static_cast<std::int64_t>(bytes.size())});
    return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
}

nd::array shaped_sample_bytes_array(const decoded_chunk& chunk, std::uint64_t i)
{
    base::read_buffer bytes = bytes_view(chunk, i);
    icm::shape shape = impl::shape_of_sample(chunk.header.shapes, i);
    if (shape.empty()) {
        shape = icm::shape({static_cast<std::int64_t>(bytes.size())});
    }
    return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
}

bool keeps_recorded_shape(std::uint8_t sample_compression) noexcept
{
    const auto c = static_cast<codecs::compression>(sample_compression);
    return c == codecs::compression::lz4 || c == codecs::compression::zlib;
}

nd::array chunk_sample(const decoded_chunk& chunk, std::uint64_t i, nd::dtype dtype)
{
    return make_sample_array(bytes_view(chunk, i), impl::shape_of_sample(chunk.header.shapes, i), dtype);
}

nd::array extents_array(const icm::shape& shape)
{
    icm::vector<std::uint32_t> values(shape.begin(), shape.end());
    const icm::shape s({static_cast<std::int64_t>(values.size())});
    return uint32_array(std::move(values), s);
}

nd::array shapes_array(const shape_table& shapes, std::uint64_t samples)
{
    if (samples == 0) {
        return uint32_array({}, icm::shape({0, 0}));
    }
    const std::uint32_t dims = shapes.dimensions();
    icm::vector<std::uint32_t> values;
    values.reserve(samples * dims);
    std::int64_t previous_last = -1;
    for (std::uint32_t run = 0; run < shapes.rows() && previous_last + 1 < std::int64_t(samples); ++run) {
        const std::int64_t last = std::min<std::int64_t>(shapes.last_index(run), std::int64_t(samples) - 1);
        for (std::int64_t i = previous_last + 1; i <= last; ++i) {
            for (std::uint32_t d = 0; d < dims; ++d) {
                values.push_back(shapes.value(run, d));
            }
        }
        previous_last = std::max(previous_last, last);
    }
    if (values.size() != samples * dims) {
        throw chunk_corrupted("chunk shape runs do not cover its samples");
    }
    return uint32_array(std::move(values), icm::shape({std::int64_t(samples), std::int64_t(dims)}));
}

dynamic_full_chunk_bytes_array::dynamic_full_chunk_bytes_array(std::shared_ptr<const chunk_data> chunk,
                                                               bool recorded_shapes) noexcept
    : chunk_(std::move(chunk))
    , recorded_shapes_(recorded_shapes)
{
}

icm::shape dynamic_full_chunk_bytes_array::shape() const
{
    return icm::shape({static_cast<std::int64_t>(samples_of(*chunk_))});
}

nd::array dynamic_full_chunk_bytes_array::subscript(std::uint64_t i) const
{
    return recorded_shapes_ ? shaped_sample_bytes_array(*chunk_, i) : sample_bytes_array(*chunk_, i);
}

template <typename U>
U dynamic_full_chunk_bytes_array::raw(std::uint64_t i) const
{
    return subscript(i).raw<U>(0);
}
ND_RAW_READS(dynamic_full_chunk_bytes_array);

using full_array = dynamic_full_chunk_bytes_array::dynamic_full_chunk_array;

full_array::dynamic_full_chunk_array(std::shared_ptr<const chunk_data> chunk, nd::dtype dtype) noexcept
    : chunk_(std::move(chunk))
    , dtype_(dtype)
{
}

icm::shape full_array::shape() const
{
    return icm::shape({static_cast<std::int64_t>(samples_of(*chunk_))});
}

nd::array full_array::subscript(std::uint64_t i) const
{
    return chunk_sample(*chunk_, i, dtype_);
}

template <typename U>
U full_array::raw(std::uint64_t i) const
{
    return subscript(i).raw<U>(0);
}
ND_RAW_READS(full_array);

namespace {

// The decoded chunk behind a str array whose samples [first, first + count)
// lie within the chunk's offsets and shapes; null for any other array.
const decoded_chunk* str_chunk_of(const nd::array& a, std::uint64_t first, std::uint64_t count)
{
    if (a.dtype() != nd::dtype::str) {
        return nullptr;
    }
    const decoded_chunk& chunk =
        static_cast<const nd::array::concrete_holder_<full_array>&>(*a.holder()).impl().chunk();
    const std::uint64_t end = first + count;
    if (end < first || chunk.offsets.empty() || end > chunk.offsets.size() - 1 || chunk.header.shapes.empty() ||
        end > samples_of(chunk)) {
        return nullptr;
    }
    return &chunk;
}

// The texts of a str chunk's samples in place, as nd::text_rows gives them
// and chunk_sample reads them: a sample without dimensions is its bytes, or
// missing when it has none, and a sample of all-zero extents is missing;
// false for a sample of other dimensions or outside the chunk.
bool chunk_text_rows(const nd::array& a, std::uint64_t first, std::uint64_t count, std::string_view* texts,
                     bool* missing)
{
    const decoded_chunk* const found = str_chunk_of(a, first, count);
    if (found == nullptr) {
        return false;
    }
    const decoded_chunk& chunk = *found;
    const shape_table& shapes = chunk.header.shapes;
    const sample_offset_table& offsets = chunk.offsets;
    const std::uint64_t end = first + count;
    const std::uint32_t dims = shapes.dimensions();
    const std::uint32_t runs = shapes.rows();
    // The shape run holding `first`; the later runs follow in order.
    std::uint32_t run = 0;
    std::uint32_t left = runs;
    while (left > 0) {
        const std::uint32_t half = left / 2;
        if (shapes.last_index(run + half) < first) {
            run += half + 1;
            left -= half + 1;
        } else {
            left = half;
        }
    }
    const std::span<const std::uint8_t> payload = chunk.payload.span();
    const auto* bytes = reinterpret_cast<const char*>(payload.data());
    const std::uint64_t base = offsets[0];
    std::uint64_t i = first;
    while (i < end) {
        if (run >= runs) {
            return false;
        }
        const std::uint64_t last = std::min<std::uint64_t>(shapes.last_index(run), end - 1);
        bool zero_extents = dims > 0;
        for (std::uint32_t d = 0; d < dims && zero_extents; ++d) {
            zero_extents = shapes.value(run, d) == 0;
        }
        if (dims > 0 && !zero_extents) {
            return false;
        }
        // The run's bytes lie in the payload when its first offset is at or
        // past the base, its last within the payload and no offset falls;
        // the loop gathers whether one falls instead of leaving on it, so
        // that it has no branch per row.
        if (offsets[i] < base || offsets[last + 1] < base || offsets[last + 1] - base > payload.size()) {
            return false;
        }
        const std::uint64_t bytes_in_payload = payload.size();
        bool falls = false;
        // Expanded offsets, as texts are stored, are read through a pointer
        // rather than through the table's test of its form at every row.
        const auto fill = [&](auto offset_at) {
            for (; i <= last; ++i) {
                const std::uint64_t b = offset_at(i);
                const std::uint64_t e = offset_at(i + 1);
                falls |= e < b;
                const std::uint64_t k = i - first;
                const bool none = zero_extents | (e == b);
                missing[k] = none;
                // Clamped, so that a falling offset never makes a pointer
                // past the payload before the run is refused.
                const char* at = bytes + std::min(b - base, bytes_in_payload);
                texts[k] = std::string_view(none ? nullptr : at, none ? 0 : e - b);
            }
        };
        if (offsets.is_uniform()) {
            fill([&offsets](std::uint64_t j) { return offsets[j]; });
        } else {
            fill([expanded = offsets.expanded().data()](std::uint64_t j) { return expanded[j]; });
        }
        if (falls) {
            return false;
        }
        ++run;
    }
    return true;
}

const nd::text_rows_registration<full_array> chunk_texts(&chunk_text_rows);

// The stretch of a str chunk's samples, as nd::text_stretch_of gives it:
// samples of no dimensions whose offsets rise strictly within the payload,
// so that every sample is present and not empty; false otherwise (the
// caller then reads them through chunk_text_rows).
bool chunk_text_stretch(const nd::array& a, std::uint64_t first, std::uint64_t count, nd::text_stretch& out)
{
    const decoded_chunk* const found = str_chunk_of(a, first, count);
    if (found == nullptr) {
        return false;
    }
    const decoded_chunk& chunk = *found;
    const shape_table& shapes = chunk.header.shapes;
    const sample_offset_table& offsets = chunk.offsets;
    const std::uint64_t end = first + count;
    if (shapes.dimensions() != 0 || shapes.last_index(shapes.rows() - 1) < end - 1) {
        return false;
    }
    const std::span<const std::uint8_t> payload = chunk.payload.span();
    const std::uint64_t base = offsets[0];
    if (offsets[first] < base || offsets[end] <= offsets[first] || offsets[end] - base > payload.size()) {
        return false;
    }
    out.start = reinterpret_cast<const char*>(payload.data()) + (offsets[first] - base);
    if (offsets.is_uniform()) {
        // Rising from the first offset to the last, every step is the same.
        out.offsets = nullptr;
        out.step = offsets[first + 1] - offsets[first];
        return true;
    }
    const std::uint32_t* const at = offsets.expanded().data() + first;
    // Strictly rising: no sample is missing or empty, and all lie between
    // the first offset and the last, inside the payload. Gathered without
    // a branch per row.
    bool flat = false;
    for (std::uint64_t k = 0; k < count; ++k) {
        flat |= at[k + 1] <= at[k];
    }
    if (flat) {
        return false;
    }
    out.offsets = at;
    return true;
}

const nd::text_stretch_registration<full_array> chunk_stretches(&chunk_text_stretch);

} // namespace

bool chunk_text_bounds(const nd::array& a, std::string_view& bytes, std::vector<std::uint64_t>& bounds)
{
    bounds.clear();
    const nd::array::holder_* h = a.holder();
    if (a.dtype() != nd::dtype::str || h == nullptr || typeid(*h) != typeid(nd::array::concrete_holder_<full_array>)) {
        return false;
    }
    const decoded_chunk& chunk = static_cast<const nd::array::concrete_holder_<full_array>&>(*h).impl().chunk();
    const shape_table& shapes = chunk.header.shapes;
    const sample_offset_table& offsets = chunk.offsets;
    const std::uint64_t n = samples_of(chunk);
    // Samples of no dimensions, every one inside a shape run.
    if (n == 0 || offsets.size() < n + 1 || shapes.empty() || shapes.dimensions() != 0) {
        return false;
    }
    std::uint64_t covered = 0;
    for (std::uint32_t run = 0; run < shapes.rows(); ++run) {
        covered = std::max<std::uint64_t>(covered, std::uint64_t(shapes.last_index(run)) + 1);
    }
    if (covered < n) {
        return false;
    }
    const std::span<const std::uint8_t> payload = chunk.payload.span();
    const std::uint64_t base = offsets[0];
    if (std::uint64_t(offsets[n]) < base || offsets[n] - base > payload.size()) {
        return false;
    }
    bounds.resize(n + 1);
    // Whether an offset does not rise is gathered rather than left on, so
    // that the loop has no branch per sample.
    bool flat = false;
    const auto fill = [&](auto offset_at) {
        std::uint64_t previous = base;
        bounds[0] = 0;
        for (std::uint64_t i = 1; i <= n; ++i) {
            const std::uint64_t at = offset_at(i);
            flat |= at <= previous;
            bounds[i] = at - base;
            previous = at;
        }
    };
    if (offsets.is_uniform()) {
        fill([&offsets](std::uint64_t j) { return std::uint64_t(offsets[j]); });
    } else {
        fill([expanded = offsets.expanded().data()](std::uint64_t j) { return std::uint64_t(expanded[j]); });
    }
    if (flat) {
        bounds.clear();
        return false;
    }
    bytes = std::string_view(reinterpret_cast<const char*>(payload.data()), offsets[n] - base);
    return true;
}

nd::array make_chunk_bytes_array(std::shared_ptr<const decoded_chunk> chunk)
{
    return nd::array::make_holder<dynamic_full_chunk_bytes_array>(2, nd::dtype::bytes, nd::array::flag_dynamic_shape,
                                                                  std::move(chunk));
}

nd::array make_chunk_shaped_bytes_array(std::shared_ptr<const decoded_chunk> chunk)
{
    return nd::array::make_holder<dynamic_full_chunk_bytes_array>(2, nd::dtype::bytes, nd::array::flag_dynamic_shape,
                                                                  std::move(chunk), true);
}

nd::array make_chunk_samples_array(std::shared_ptr<const decoded_chunk> chunk, nd::dtype dtype)
{
    return nd::array::make_holder<full_array>(2, dtype, nd::array::flag_dynamic_shape, std::move(chunk), dtype);
}

} // namespace chunk_format::impl
