/*
 * Stores text as arrays of dtype str, either one shared string or a shared list of them.
 * make_string_array keeps short text inline and gives longer text to a string_array; a list's
 * subscript wraps the chosen string in a string_array of its own. The shared state is const once
 * an array holds it.
 */
#include "nd/kinds/string_array.hpp"

#include "nd/kinds/span_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

// The span borrows the shared string's bytes and is valid only while some owner keeps that state
// alive.
std::span<const std::uint8_t> string_array::data() const noexcept
{
    const auto& t = state_->text;
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

template <typename U>
U string_array::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(data().data(), i);
}
ND_RAW_READS(string_array);

array string_array::subscript(std::uint64_t) const
{
    throw invalid_operation("Can't subscript scalar array.");
}

array make_shared_string_array(std::string text)
{
    auto state = std::make_shared<const string_array::holder_t>(string_array::holder_t{std::move(text)});
    return array::make_holder<string_array>(0, dtype::str, array::flag_contiguous, std::move(state));
}

template <typename U>
U string_vector_array::raw(std::uint64_t i) const
{
    return subscript(i).value<U>(0);
}
ND_RAW_READS(string_vector_array);

// The string is copied, so the result stays valid after the list is gone.
array string_vector_array::subscript(std::uint64_t i) const
{
    return make_shared_string_array(state_->strings[i]);
}

} // namespace impl

array make_string_array(const std::string& text)
{
    if (text.size() <= array::max_inline_bytes) {
        return array::inline_value(dtype::str, std::string_view(text));
    }
    return impl::make_shared_string_array(text);
}

array make_string_vector_array(string_list&& strings)
{
    auto state = std::make_shared<impl::string_vector_array::holder_t>();
    state->strings = std::move(strings);
    // A moved-from container has unspecified contents; clearing it guarantees the caller an empty
    // list.
    strings.clear();
    // Counted from the moved-in list, so this must follow the move.
    state->shape = icm::shape{static_cast<std::int64_t>(state->strings.size())};
    return array::make_holder<impl::string_vector_array>(
        1, dtype::str, array::flag_dynamic_shape,
        std::shared_ptr<const impl::string_vector_array::holder_t>(std::move(state)));
}

} // namespace nd
