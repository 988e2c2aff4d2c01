/*
 * Turns a raw byte buffer into an array without copying, except where bool bytes need repair.
 * adapt_buffer repairs those first and hands over to adapt_decoded_buffer, which does not inspect
 * them itself.
 */
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

array adapt_decoded_buffer(base::read_buffer&& buffer, const icm::shape& shape, nd::dtype d)
{
    base::read_buffer taken = std::move(buffer);
    // The shape matters here only when there are no bytes, for the missing value's ndim; otherwise
    // the result is one scalar dictionary.
    if (d == nd::dtype::object) {
        if (taken.empty()) {
            return impl::make_none_array(array::ndim_of(shape), nd::dtype::object);
        }
        // The bytes are the JSON text of one dictionary, parsed only when queried.
        return impl::scalar_array::make_holder(nd::dict(taken.as_string_view(), taken.owner()));
    }
    return array::make_holder<impl::buffer_array_with_shape>(array::ndim_of(shape), d, array::flag_contiguous,
                                                             std::move(taken), shape, d);
}

array adapt_buffer(base::read_buffer&& buffer, const icm::shape& shape, nd::dtype d)
{
    if (d == nd::dtype::boolean) {
        return adapt_decoded_buffer(impl::sound_bool_bytes(std::move(buffer)), shape, d);
    }
    return adapt_decoded_buffer(std::move(buffer), shape, d);
}

} // namespace nd
