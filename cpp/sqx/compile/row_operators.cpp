#include "sqx/compile/row_operators.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/json_rows.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/predicates.hpp"

namespace sqx::impl {
namespace {

struct row_kernel {
    binary_kernel kernel;
    nd::array operator()(nd::array a, nd::array b) const { return kernel(std::move(a), std::move(b)); }
};

// Whether every row of a dense array of at least two dimensions holds one
// element: a row against a scalar then gives a scalar, as a row read alone
// does.
bool one_element_rows(const nd::array& a)
{
    if (a.is_dynamic() || a.ndim() < 2) {
        return false;
    }
    const icm::shape s = a.shape();
    return std::all_of(s.begin() + 1, s.end(), [](std::int64_t e) { return e == 1; });
}

// The elements of a dense array as one scalar per row, without a copy of
// the evaluated elements.
nd::array as_scalar_rows(const nd::array& a, std::uint64_t rows)
{
    const nd::array dense = nd::eval(a);
    const auto bytes = dense.data();
    auto owner = std::make_shared<const nd::array>(dense);
    return nd::adapt_buffer(base::read_buffer(bytes.data(), bytes.size(), std::move(owner)),
                            icm::shape{static_cast<std::int64_t>(rows)}, dense.dtype());
}

bool same_dense_shape(const nd::array& a, const nd::array& b)
{
    return !a.is_dynamic() && !b.is_dynamic() && !a.is_null() && !b.is_null() && a.ndim() > 0 && a.shape() == b.shape();
}

} // namespace

nd::array combine_rows(nd::array left, nd::array right, binary_kernel kernel, bool right_is_constant)
{
    // The kernels give a null left operand back; so does the row form.
    if (left.is_null()) {
        return left;
    }
    // A lazy operand is evaluated once here: a chain of n operators (a + b +
    // c ...) then reads a dense array at each step, where the lazy one would
    // walk the whole chain below it for every shape and row asked, n times.
    if (left.is_lazy() && !left.is_dynamic() && left.ndim() > 0) {
        left = nd::eval(left);
    }
    if (right.is_lazy() && !right.is_dynamic() && right.ndim() > 0) {
        right = nd::eval(right);
    }
    const std::uint64_t rows = left.ndim() == 0 ? 0 : left.size();
    if (rows != 0 && !left.is_dynamic()) {
        if (right_is_constant && !right.is_null() && right.ndim() == 0) {
            // Raises a division by zero of row 0 now, as the lazy form does.
            (void)kernel(left[0], right);
            const bool scalar_rows = one_element_rows(left);
            nd::array result = kernel(std::move(left), std::move(right));
            // The kernels answer a single element against a scalar with a
            // scalar; one row stays one row of the result.
            if (rows == 1 && !result.is_null() && result.ndim() == 0) {
                icm::vector<nd::array> one;
                one.push_back(std::move(result));
                return nd::impl::make_dynamic_array(std::move(one));
            }
            // Rows of one element each are scalars of the result too: a
            // range read then gives the rows a read of each row gives.
            if (!result.is_null() && result.ndim() > 0 && scalar_rows) {
                return as_scalar_rows(result, rows);
            }
            return result;
        }
        if (same_dense_shape(left, right)) {
            (void)kernel(left[0], right[0]);
            return kernel(std::move(left), std::move(right));
        }
    }
    if (right_is_constant && !right.is_null() && right.ndim() == 0) {
        right = nd::impl::make_dynamic_repeated_array(std::move(right), rows);
    }
    return nd::impl::make_dynamic_transformed_array_2(std::move(left), std::move(right), row_kernel{kernel});
}

nd::array null_rows(const nd::array& values)
{
    if (values.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    const std::uint64_t n = values.ndim() == 0 ? 0 : values.size();
    icm::vector<bool> out(n, false);
    if (!values.is_dynamic() && !values.is_null_value()) {
        // Every row has the shape of the array's trailing extents.
        const icm::shape s = values.shape();
        const bool empty_rows = s.size() == 2 && s[1] == 0;
        if (empty_rows) {
            std::fill(out.begin(), out.end(), true);
        }
        return nd::impl::make_vector_array(std::move(out));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = values[i];
        if (is_missing(row)) {
            out[i] = true;
            continue;
        }
        const icm::shape s = row.shape();
        out[i] = s.size() == 1 && s[0] == 0;
    }
    return nd::impl::make_vector_array(std::move(out));
}

} // namespace sqx::impl

namespace sqx::impl {

nd::array json_null_rows(const nd::array& values)
{
    if (values.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    const std::uint64_t n = values.ndim() == 0 ? 0 : values.size();
    icm::vector<bool> out(n, false);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = values[i];
        if (row.is_dynamic()) {
            throw parser_error("Can't convert array to json.");
        }
        if (is_missing(row)) {
            out[i] = true;
            continue;
        }
        try {
            const icm::const_json v = row_to_json(row);
            out[i] = v.is_null() || ((v.is_object() || v.is_array()) && v.size() == 0) ||
                     (v.is_string() && v.get_string().empty());
        } catch (const std::exception&) {
            out[i] = false;
        }
    }
    return nd::impl::make_vector_array(std::move(out));
}

} // namespace sqx::impl
