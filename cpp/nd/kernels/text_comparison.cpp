/*
 * Compares str operands through a lazy expression that holds both of them. compare_texts is the
 * entry: it settles null values and pairs of single texts at once and wraps everything else.
 * Reading a flat expression calls the text function directly on text i of each side. A deeper one
 * pairs up rows and hands them back to compare_texts, which drops one dimension per step until the
 * operands are flat.
 */
#include "nd/kernels/text_comparison.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

namespace {

// The bytes of one text: a text of no dimensions holds its characters.
std::string_view bytes_of(const nd::array& text)
{
    // The result only borrows the array's storage, so the array must outlive every use of it.
    const auto bytes = text.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The texts are viewed in place: inline strings live in the arrays held here.
bool compare_two(const nd::array& a, const nd::array& b, text_function fn)
{
    const nd::array x = a.is_contiguous() ? a : nd::eval(a);
    const nd::array y = b.is_contiguous() ? b : nd::eval(b);
    return fn(bytes_of(x), bytes_of(y));
}

// Text i of a one-dimensional str array whose elements are stored as
// records (views of their texts), read without making a row array; null
// when the array keeps its texts another way.
const std::string_view* stored_records(const nd::array& a)
{
    if (a.ndim() != 1 || !a.is_contiguous()) {
        return nullptr;
    }
    const auto bytes = a.data();
    // The byte count tells the two layouts apart: records take exactly one string_view per text,
    // so any other size means the texts are not stored as records.
    if (bytes.size() != a.size() * sizeof(std::string_view)) {
        return nullptr;
    }
    return reinterpret_cast<const std::string_view*>(bytes.data());
}

nd::array row_of(const nd::array& a, std::uint64_t i)
{
    // An operand without dimensions stands for every row, so it is returned unchanged for any i.
    return a.ndim() != 0 ? a[i] : a;
}

} // namespace

// Only for a flat comparison: both operands are texts or rows of texts, so
// element i pairs text i with text i.
bool text_predicate_expression::element(std::uint64_t i) const
{
    const std::string_view* l = stored_records(left);
    const std::string_view* r = stored_records(right);
    // The record paths come first because they build no row arrays; the fallback at the end has to
    // make one for each side that has dimensions.
    if (l != nullptr && r != nullptr) {
        return fn(l[i], r[i]);
    }
    if (l != nullptr && right.ndim() == 0) {
        // The evaluated text is kept in a local because the view passed to fn points into it.
        const nd::array y = right.is_contiguous() ? right : nd::eval(right);
        return fn(l[i], bytes_of(y));
    }
    if (r != nullptr && left.ndim() == 0) {
        const nd::array x = left.is_contiguous() ? left : nd::eval(left);
        return fn(bytes_of(x), r[i]);
    }
    return compare_two(row_of(left, i), row_of(right, i), fn);
}

template <typename U>
U text_predicate_expression::raw(std::uint64_t i) const
{
    if (flat()) {
        return static_cast<U>(element(i));
    }
    const nd::array& o = outer();
    if (!left.is_dynamic() && !right.is_dynamic()) {
        const icm::shape s = o.shape();
        const auto row = static_cast<std::uint64_t>(s.volume(1, s.size()));
        // An inner extent of 0 leaves no elements at all, and the division below would divide by
        // zero.
        if (row == 0) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
        }
        // For shape (3, 4), row is 4, so i = 6 reads element 2 of row 1.
        return static_cast<U>(subscript(i / row).value<bool>(i % row));
    }
    const std::uint64_t rows = o.size();
    // Ragged rows have no common length, so the row is found by adding up volumes, at a cost that
    // grows with i. With rows of 2 and 3 elements, i = 3 passes row 0 (offset becomes 2) and reads
    // element 1 of row 1. Empty rows are passed over.
    std::uint64_t offset = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const nd::array part = subscript(r);
        const std::uint64_t n = part.volume();
        if (i < offset + n) {
            return static_cast<U>(part.value<bool>(i - offset));
        }
        offset += n;
    }
    throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
}
ND_RAW_READS(text_predicate_expression);

nd::array text_predicate_expression::subscript(std::uint64_t i) const
{
    // The shape check in compare_texts runs again for this pair, so ragged rows whose shapes
    // differ throw here, when they are read, and not when the outer expression is built.
    return compare_texts(row_of(left, i), row_of(right, i), fn);
}

nd::array text_predicate_expression::eval() const
{
    const nd::array& o = outer();
    const std::uint64_t rows = o.size();
    // The flat test matters: a one-dimensional result is stored as plain bools even if an operand
    // is flagged dynamic.
    if (!flat() && (left.is_dynamic() || right.is_dynamic())) {
        icm::vector<nd::array> parts;
        parts.reserve(rows);
        for (std::uint64_t i = 0; i < rows; ++i) {
            parts.push_back(nd::eval(subscript(i)));
        }
        return make_dynamic_array(std::move(parts));
    }
    icm::vector<bool> values;
    if (flat()) {
        values.reserve(rows);
        for (std::uint64_t i = 0; i < rows; ++i) {
            values.push_back(element(i));
        }
    } else {
        // Appending whole rows in order gives the row-major layout that the shape below describes.
        for (std::uint64_t i = 0; i < rows; ++i) {
            const nd::array part = nd::eval(subscript(i));
            const std::uint64_t n = part.volume();
            for (std::uint64_t k = 0; k < n; ++k) {
                values.push_back(part.value<bool>(k));
            }
        }
    }
    icm::shape shape = flat() ? icm::shape{static_cast<std::int64_t>(rows)} : o.shape();
    return make_vector_array_with_shape<bool>(std::move(values), std::move(shape));
}

nd::iterator text_predicate_expression::walk(bool at_end) const
{
    // Copied to a local so that the lambdas capture the pointer itself and not this, which the
    // iterator may outlive.
    const text_function f = fn;
    if (left.ndim() != 0 && right.ndim() != 0) {
        const auto pair = [f](nd::array l, nd::array r) { return compare_texts(std::move(l), std::move(r), f); };
        return nd::iterator::make(chained_iterator<decltype(pair), nd::iterator, nd::iterator>(
            pair, owning_iterator(left, at_end), owning_iterator(right, at_end)));
    }
    const bool scalar_left = left.ndim() == 0;
    // The scalar is captured by value for the same reason, and its side is remembered because fn
    // takes the left text first.
    const auto with_scalar = [f, scalar_left, scalar = scalar_left ? left : right](nd::array row) {
        return scalar_left ? compare_texts(scalar, std::move(row), f) : compare_texts(std::move(row), scalar, f);
    };
    return nd::iterator::make(chained_iterator<decltype(with_scalar), nd::iterator>(
        with_scalar, owning_iterator(scalar_left ? right : left, at_end)));
}

nd::array compare_texts(nd::array left, nd::array right, text_function fn)
{
    // Null values are settled before any shape is compared or text is read. If both sides are
    // null, the left one is returned.
    if (left.is_null_value()) {
        return left;
    }
    if (right.is_null_value()) {
        return make_none_array(left.ndim(), dtype::boolean);
    }
    if (left.ndim() == 0 && right.ndim() == 0) {
        return nd::array(compare_two(left, right, fn));
    }
    // Only two operands with dimensions must agree in shape; a single text pairs with any shape.
    if (left.ndim() != 0 && right.ndim() != 0 && !(left.shape() == right.shape())) {
        throw invalid_operation("Can't apply operation on arrays with different shapes.");
    }
    const std::uint8_t ndim = std::max(left.ndim(), right.ndim());
    // A one-dimensional result holds one bool per text: it is never ragged,
    // even over a list of texts of different lengths.
    const bool dynamic = ndim > 1 && (left.is_dynamic() || right.is_dynamic());
    const auto flags = static_cast<std::uint8_t>(array::flag_lazy | (dynamic ? array::flag_dynamic_shape : 0));
    return array::make_holder<text_predicate_expression>(ndim, dtype::boolean, flags, std::move(left), std::move(right),
                                                         fn);
}

} // namespace nd::impl
