/*
 * Joins arrays along their first dimension by wrapping them in a stacked array, either for a pair
 * or for a whole list. Both forms first find null pieces, then widen numeric dtypes within their
 * family, and finally choose between a fixed and a dynamic result. The fixed kind needs one dtype,
 * no dynamic piece and matching row shapes; other accepted mixes become dynamic. Casting has to
 * come before that choice, as it can make differing dtypes equal.
 */
#include "nd/kinds/stack.hpp"

#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/stacked_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/shape_dtype_helpers.hpp"

namespace nd {

namespace {

constexpr const char* different_dtypes = "Can't stack arrays with different dtypes.";
constexpr const char* scalar_piece = "Can't get size of scalar array.";

bool has_no_extents(const icm::shape& s) noexcept
{
    return s.kind() == icm::shape::scalar_kind;
}

} // namespace

bool is_null(const array& x)
{
    if (x.is_null_value()) {
        return true;
    }
    if (!x.is_dynamic()) {
        return false;
    }
    const icm::shape s = x.shape();
    // An array without rows does not count as null, so an empty piece still takes part in choosing
    // the dtype.
    if (s.size() == 0 || s.is_dynamic() || s[0] == 0) {
        return false;
    }
    const std::int64_t rows = s[0];
    for (std::int64_t i = 0; i < rows; ++i) {
        // One non-null row settles the answer; a dynamic array is null only when all its rows are.
        if (!x[static_cast<std::uint64_t>(i)].is_null_value()) {
            return false;
        }
    }
    return true;
}

// Returns true only when a cast is needed, and writes out only then. False covers both equal and
// incompatible dtypes, so callers must compare the dtypes themselves to tell these apart.
bool stack_dtype(nd::dtype a, nd::dtype b, nd::dtype& out) noexcept
{
    if (a == b) {
        return false;
    }
    if (is_integer_family(a)) {
        if (!is_integer_family(b)) {
            return false;
        }
        const nd::dtype c = promoted_dtype(a, b);
        // A promotion that leaves the integer family is refused, so stacking integers does not
        // turn them into floats.
        if (!is_integer_family(c)) {
            return false;
        }
        out = c;
        return true;
    }
    if (is_floating_family(a)) {
        if (!is_floating_family(b)) {
            return false;
        }
        const nd::dtype c = promoted_dtype(a, b);
        if (!is_floating_family(c)) {
            return false;
        }
        out = c;
        return true;
    }
    return false;
}

array stack(array a, array b)
{
    const bool a_null = is_null(a);
    // b is not examined when a is null: the tests below need both to be non-null, so one null is
    // enough to decide them.
    const bool b_null = !a_null && is_null(b);
    nd::dtype common = nd::dtype::unknown;
    if (!a_null && !b_null && stack_dtype(a.dtype(), b.dtype(), common)) {
        a = cast(std::move(a), common);
        b = cast(std::move(b), common);
    }
    const bool same_dtype = a.dtype() == b.dtype();
    // Reads the dtypes after the casts. Object and null pieces may differ in dtype, but that
    // leaves same_dtype false and so leads to the dynamic kind.
    if (!same_dtype && a.dtype() != nd::dtype::object && b.dtype() != nd::dtype::object && !a_null && !b_null) {
        throw invalid_operation(different_dtypes);
    }
    const icm::shape sa = a.shape();
    const icm::shape sb = b.shape();
    if (has_no_extents(sa) || has_no_extents(sb)) {
        throw invalid_operation(scalar_piece);
    }
    const bool fixed = same_dtype && !a.is_dynamic() && !b.is_dynamic() && same_row_shape(sa, sb);
    if (fixed) {
        return impl::make_vstacked_array(std::move(a), std::move(b));
    }
    return impl::make_dynamic_vstacked_array(std::move(a), std::move(b));
}

array stack(icm::vector<array>&& pieces, std::shared_ptr<void>&& owner)
{
    if (pieces.empty()) {
        return array();
    }
    // A lone piece is returned as it is, without dtype or shape checks, and neither pieces nor
    // owner is taken over.
    if (pieces.size() == 1) {
        return pieces.front();
    }
    const std::size_t count = pieces.size();
    const icm::shape reference = pieces.front().shape();
    if (has_no_extents(reference)) {
        throw invalid_operation(scalar_piece);
    }

    // Computed once up front, because the loops below ask repeatedly and is_null may walk the rows
    // of a dynamic piece.
    icm::vector<bool> nulls(count);
    for (std::size_t i = 0; i < count; ++i) {
        nulls[i] = is_null(pieces[i]);
    }

    // The first non-null piece sets the starting dtype; if all are null, the first piece's dtype
    // stands.
    nd::dtype common = pieces.front().dtype();
    for (std::size_t i = 0; i < count; ++i) {
        if (!nulls[i]) {
            common = pieces[i].dtype();
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        nd::dtype wider;
        // Widens from left to right. An incompatible piece leaves common unchanged here and is
        // dealt with in the later loops.
        if (!nulls[i] && stack_dtype(common, pieces[i].dtype(), wider)) {
            common = wider;
        }
    }

    const bool common_numeric = is_integer_family(common) || is_floating_family(common);
    for (std::size_t i = 0; i < count; ++i) {
        const nd::dtype d = pieces[i].dtype();
        if (nulls[i] || d == common || !common_numeric) {
            continue;
        }
        if (is_integer_family(d) == is_integer_family(common)) {
            pieces[i] = cast(std::move(pieces[i]), common);
        }
    }

    bool dynamic = false;
    for (std::size_t i = 0; i < count; ++i) {
        const array& piece = pieces[i];
        const icm::shape s = piece.shape();
        if (piece.dtype() == common) {
            dynamic = dynamic || piece.is_dynamic();
        } else {
            if (piece.dtype() != nd::dtype::object && common != nd::dtype::object && !nulls[i]) {
                throw invalid_operation(different_dtypes);
            }
            // A null or object piece of another dtype is accepted, but it makes the whole result
            // dynamic.
            dynamic = true;
        }
        if (!same_row_shape(s, reference)) {
            dynamic = true;
        }
    }

    impl::piece_list list = std::move(pieces);
    // Leaves the caller's vector definitely empty, which a move alone does not promise in general.
    pieces.clear();
    std::shared_ptr<void> keep = std::move(owner);
    // Pieces and owner have already been taken at this point, so the caller no longer holds them
    // if this throws.
    if (to_code(common) > 16) {
        throw unknown_dtype();
    }
    if (dynamic) {
        return impl::make_dynamic_vstacked_list_array(common, std::move(list), std::move(keep));
    }
    return impl::make_vstacked_list_array(common, std::move(list), std::move(keep));
}

} // namespace nd
