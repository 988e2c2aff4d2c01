#pragma once

#include <typeinfo>

#include "nd/values/array.hpp"

namespace nd {

// The implementation behind `a` when its holder is of exactly the kind
// `Impl` (not a view or an evaluation of one); null for any other holder,
// and for an array without one.
template <typename Impl>
const Impl* holder_of(const array& a) noexcept
{
    const array::holder_* h = a.holder();
    if (h == nullptr || typeid(*h) != typeid(array::concrete_holder_<Impl>)) {
        return nullptr;
    }
    return &static_cast<const array::concrete_holder_<Impl>&>(*h).impl();
}

} // namespace nd
