#include "nd/byte_string.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "nd/buffer_serialized_arrays.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"

namespace nd {

namespace {

// The run of a serialised body whose elements are single bytes, each a
// scalar stored flat right after the one before: the body's data area from
// the first element to the last.
std::optional<base::read_buffer> single_byte_run(const impl::full_buffer_array& body)
{
    const array_header& header = body.header();
    const std::size_t n = header.shapes.size();
    if (header.offsets.size() != n + 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (header.shapes[i].size() != 0 || header.is_null_element(i) || header.is_nested_element(i) ||
            header.offsets[i + 1] != header.offsets[i] + 1) {
            return std::nullopt;
        }
    }
    const auto start = static_cast<std::size_t>(header.cursor) + static_cast<std::size_t>(header.offsets[0]);
    return body.buffer().subspan(start, start + n);
}

// The general form of the same rule: every element a scalar of one byte,
// copied out in order.
base::read_buffer gathered_single_bytes(const array& a)
{
    const std::uint64_t n = a.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const array e = a[i];
        if (e.is_null_value() || e.ndim() != 0) {
            throw invalid_dynamic_eval();
        }
        const auto data = eval(e).data();
        if (data.size() != 1) {
            throw invalid_dynamic_eval();
        }
        bytes.push_back(data[0]);
    }
    return base::read_buffer::adopt(std::move(bytes));
}

} // namespace

base::read_buffer byte_string_of(const array& a)
{
    if (a.is_null() || a.is_null_value()) {
        return {};
    }
    if (a.is_contiguous() || a.is_lazy() || a.dtype() != nd::dtype::bytes || a.ndim() != 1) {
        auto evaluated = std::make_shared<const array>(eval(a));
        const auto span = evaluated->data();
        return base::read_buffer(span.data(), span.size(), std::move(evaluated));
    }
    using body_holder = array::concrete_holder_<impl::full_buffer_array>;
    if (const auto* body = dynamic_cast<const body_holder*>(a.holder())) {
        if (auto run = single_byte_run(body->impl())) {
            return std::move(*run);
        }
    }
    return gathered_single_bytes(a);
}

} // namespace nd
