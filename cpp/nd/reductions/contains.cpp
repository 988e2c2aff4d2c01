#include "nd/reductions/contains.hpp"

#include <string_view>

#include "nd/kernels/logical.hpp"
#include "nd/reductions/row_match_view.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

std::string_view text_of(const array& materialised)
{
    const auto bytes = materialised.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

bool contains(const array& a, const array& b)
{
    // Only a single string's bytes are its text: a contiguous array of
    // several strings holds string handles, so it is matched row by row.
    if (a.dtype() == dtype::str && b.dtype() == dtype::str && !a.is_dynamic() && !b.is_dynamic() && a.ndim() == 0 &&
        b.ndim() == 0) {
        const array text = nd::eval(a);
        const array part = nd::eval(b);
        return text_of(text).find(text_of(part)) != std::string_view::npos;
    }
    return nd::any(impl::make_row_match_view(a, b));
}

} // namespace nd
