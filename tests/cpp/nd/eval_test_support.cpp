/*
 * Builds the input arrays for the evaluation tests. One group makes arrays with predictable values
 * for a dtype picked at run time, or gathers given arrays into a dynamic one. The other wraps an
 * array or a shape in a test-only holder, so that the code under test must go through the holder's
 * shape, raw and subscript calls, which forward to the wrapped array or throw.
 */
#include "eval_test_support.hpp"

#include <array>
#include <span>
#include <string>

#include "nd/values/exceptions.hpp"

namespace nd::testing {

namespace {

// String arrays made by iota_of hold views into these strings, so the table has static storage and
// must not change while tests run.
const std::array<std::string, 8> texts = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

struct failing_array {
    nd::dtype d;
    icm::shape s;
    int error_kind;

    // Being noreturn lets raw and subscript end with this call and still have no return statement.
    [[noreturn]] void fail() const
    {
        if (error_kind == 1) {
            throw nd::division_by_zero();
        }
        throw nd::invalid_operation("element cannot be read");
    }
    icm::shape shape() const { return s; }
    template <typename U>
    U raw(std::uint64_t) const
    {
        fail();
    }
    nd::array subscript(std::uint64_t) const { fail(); }
};

} // namespace

nd::array iota_of(nd::dtype d, icm::shape shape, int first)
{
    if (d == nd::dtype::str) {
        icm::vector<std::string_view> v;
        // Indexes wrap around the table: first = 6 with a volume of 3 gives "eta", "theta",
        // "alpha". The shape is moved only after the loop has read its volume.
        for (std::int64_t k = 0; k < shape.volume(); ++k) {
            v.push_back(texts[static_cast<std::size_t>(first + k) % texts.size()]);
        }
        return nd::impl::make_vector_array_with_shape<std::string_view>(std::move(v), std::move(shape));
    }
    if (d == nd::dtype::object) {
        icm::vector<nd::dict> v(static_cast<std::size_t>(shape.volume()));
        return nd::impl::make_vector_array_with_shape<nd::dict>(std::move(v), std::move(shape));
    }
    return nd::visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        // The lambda is compiled for every dtype, so these types must be discarded at compile
        // time: iota cannot convert an int to them. Strings and dictionaries have already returned
        // above.
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            throw nd::invalid_operation("no test values for this dtype");
        } else {
            return iota<T>(std::move(shape), first);
        }
    });
}

nd::array dynamic_of(std::vector<nd::array> elements)
{
    icm::vector<nd::array> list(elements.begin(), elements.end());
    return nd::impl::make_dynamic_array(std::move(list));
}

nd::array opaque(nd::array inner, std::uint8_t extra_flags)
{
    const auto ndim = inner.ndim();
    const auto d = inner.dtype();
    // Only the dynamic bit is carried over. Dropping the contiguous bit is what hides the buffer;
    // a caller can add bits through extra_flags. Rank, dtype and flags are read before inner is
    // moved from.
    const std::uint8_t flags = (inner.flags() & nd::array::flag_dynamic_shape) | extra_flags;
    return nd::array::make_holder<opaque_array>(ndim, d, flags, opaque_array{std::move(inner)});
}

nd::array lazy_returning(nd::array result)
{
    const auto ndim = result.ndim();
    const auto d = result.dtype();
    const std::uint8_t flags = (result.flags() & nd::array::flag_dynamic_shape) | nd::array::flag_lazy;
    return nd::array::make_holder<lazy_array>(ndim, d, flags, lazy_array{{std::move(result)}});
}

nd::array failing(nd::dtype d, icm::shape shape, int error_kind)
{
    // Taken before the shape is moved into the holder. The flags stay 0, so the array claims to be
    // neither contiguous nor lazy.
    const auto ndim = nd::array::ndim_of(shape);
    return nd::array::make_holder<failing_array>(ndim, d, 0, failing_array{d, std::move(shape), error_kind});
}

} // namespace nd::testing
