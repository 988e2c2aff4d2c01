#include "nd/kinds/json_array.hpp"

#include <limits>

#include "icm/exception.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "nd/values/json_conversion.hpp"

namespace nd::impl {

namespace {

constexpr std::uint8_t unknown_rank = 255;
// The parser records element counts in 24 bits, saturating at this value.
constexpr std::uint64_t saturated_count = (1u << 24) - 1;

std::uint64_t exact_count(const icm::const_simd_json& value)
{
    if (!value.is_array()) {
        return 0;
    }
    const std::uint64_t recorded = value.array_size();
    if (recorded < saturated_count) {
        return recorded;
    }
    std::uint64_t counted = 0;
    for (auto it = value.elements().begin(), last = value.elements().end(); it != last; ++it) {
        ++counted;
    }
    return counted;
}

template <typename W>
W element_bits(const json_array& a, std::uint64_t i)
{
    if (!a.holder->value.is_array()) {
        icm::impl::throw_incorrect_type();
    }
    return a.subscript(i).value<W>(0);
}

} // namespace

icm::shape json_array::shape() const
{
    if (!holder->value.is_array()) {
        icm::impl::throw_incorrect_type();
    }
    return icm::shape{static_cast<std::int64_t>(holder->count)};
}

template <typename U>
U json_array::raw(std::uint64_t i) const
{
    return element_bits<U>(*this, i);
}
ND_RAW_READS(json_array);

array json_array::subscript(std::uint64_t i) const
{
    if (!holder->value.is_array() || i >= holder->count) {
        throw icm::out_of_range("Index out of range");
    }
    return from_json(holder->value[static_cast<std::size_t>(i)]);
}

array make_json_array(const icm::const_simd_json& value)
{
    static_assert(array::concrete_holder_<json_array>::fits_inline);
    auto holder = std::make_shared<const json_array::holder_t>(json_array::holder_t{value, exact_count(value)});
    return array::make_holder<json_array>(unknown_rank, nd::dtype::object, array::flag_dynamic_shape,
                                          json_array{std::move(holder)});
}

} // namespace nd::impl
