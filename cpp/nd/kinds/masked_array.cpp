#include "nd/kinds/masked_array.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/holder_of.hpp"

namespace nd {

namespace impl {

template <typename U>
U masked_array::raw(std::uint64_t i) const
{
    return subscript(i).value<U>(0);
}
ND_RAW_READS(masked_array);

array masked_array::subscript(std::uint64_t i) const
{
    if (i >= rows()) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(rows()));
    }
    if (!state_->missing.empty() && state_->missing[i] != 0) {
        return make_none_array(0, state_->missing_dtype);
    }
    const nd::dtype d = state_->values.dtype();
    const std::size_t width = dtype_size(d);
    return array::inline_value(d, state_->values.data().subspan(i * width, width));
}

} // namespace impl

array make_masked_array(array values, icm::vector<std::uint8_t> missing, nd::dtype missing_dtype)
{
    if (values.ndim() != 1 || !values.is_contiguous() || !is_arithmetic(values.dtype())) {
        throw invalid_operation("A masked array needs one contiguous dimension of numbers.");
    }
    if (!missing.empty() && missing.size() != values.size()) {
        throw invalid_operation("A masked array needs one flag per row.");
    }
    const bool any = std::any_of(missing.begin(), missing.end(), [](std::uint8_t m) { return m != 0; });
    const bool all =
        !missing.empty() && std::all_of(missing.begin(), missing.end(), [](std::uint8_t m) { return m != 0; });
    auto state = std::make_shared<impl::masked_array::holder_t>();
    // A list of such rows takes its dtype from its first present row, or
    // from its first row when none is present.
    const nd::dtype d = all ? missing_dtype : values.dtype();
    state->values = std::move(values);
    if (any) {
        state->missing = std::move(missing);
    }
    state->missing_dtype = missing_dtype;
    return array::make_holder<impl::masked_array>(
        1, d, array::flag_dynamic_shape, std::shared_ptr<const impl::masked_array::holder_t>(std::move(state)));
}

namespace {

// The values of a piece and its flags (null for none): those of an array of
// this kind, or a plain one-dimensional array of numbers, which has no
// missing row.
struct piece_parts {
    const array* values = nullptr;
    const icm::vector<std::uint8_t>* missing = nullptr;
};

std::optional<piece_parts> parts_of_piece(const array& piece)
{
    if (const auto* parts = masked_parts_of(piece)) {
        return piece_parts{&parts->values, parts->missing.empty() ? nullptr : &parts->missing};
    }
    if (piece.ndim() == 1 && !piece.is_dynamic() && !piece.is_null_value() && piece.is_contiguous() &&
        is_arithmetic(piece.dtype())) {
        return piece_parts{&piece, nullptr};
    }
    return std::nullopt;
}

} // namespace

std::optional<array> join_masked(std::span<const array> pieces)
{
    const impl::masked_array::holder_t* model = nullptr;
    for (const auto& piece : pieces) {
        model = model != nullptr ? model : masked_parts_of(piece);
    }
    if (model == nullptr) {
        return std::nullopt;
    }
    const nd::dtype d = model->values.dtype();
    std::size_t rows = 0;
    bool any_missing = false;
    std::vector<piece_parts> parts;
    parts.reserve(pieces.size());
    for (const auto& piece : pieces) {
        const auto p = parts_of_piece(piece);
        const auto* masked = masked_parts_of(piece);
        if (!p || p->values->dtype() != d || (masked != nullptr && masked->missing_dtype != model->missing_dtype)) {
            return std::nullopt;
        }
        parts.push_back(*p);
        rows += p->values->size();
        any_missing = any_missing || p->missing != nullptr;
    }
    const std::size_t width = dtype_size(d);
    auto values = std::make_shared<icm::vector<std::uint8_t>>();
    values->resize(rows * width, boost::container::default_init);
    icm::vector<std::uint8_t> missing;
    if (any_missing) {
        missing.assign(rows, 0);
    }
    std::size_t at = 0;
    for (const auto& p : parts) {
        const auto bytes = p.values->data();
        if (!bytes.empty()) {
            std::memcpy(values->data() + at * width, bytes.data(), bytes.size());
        }
        if (p.missing != nullptr) {
            std::memcpy(missing.data() + at, p.missing->data(), p.missing->size());
        }
        at += p.values->size();
    }
    const std::uint8_t* data = values->data();
    base::read_buffer buffer(rows == 0 ? nullptr : data, rows * width, std::move(values));
    return make_masked_array(make_buffer_array(std::move(buffer), d), std::move(missing), model->missing_dtype);
}

const impl::masked_array::holder_t* masked_parts_of(const array& a) noexcept
{
    const auto* masked = holder_of<impl::masked_array>(a);
    return masked == nullptr ? nullptr : &masked->state();
}

} // namespace nd
