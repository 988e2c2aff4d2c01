#include "nd/kinds/dynamic_array.hpp"

#include "nd/values/exceptions.hpp"

namespace nd::impl {

dynamic_array::dynamic_array(std::shared_ptr<const list_type> arrays) noexcept
    : arrays_(std::move(arrays))
    , shape_{static_cast<std::int64_t>(arrays_->size())}
{
}

template <typename U>
U dynamic_array::raw(std::uint64_t i) const
{
    return row(i).value<U>(0);
}
ND_RAW_READS(dynamic_array);

nd::iterator dynamic_array::begin() const
{
    return nd::iterator::over_arrays(arrays_->data());
}

nd::iterator dynamic_array::end() const
{
    return nd::iterator::over_arrays(arrays_->data() + arrays_->size());
}

const nd::array& dynamic_array::row(std::uint64_t i) const
{
    if (i >= arrays_->size()) {
        throw nd::index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(arrays_->size()));
    }
    return (*arrays_)[i];
}

nd::array dynamic_array::subscript(std::uint64_t i) const
{
    return row(i);
}

nd::array make_dynamic_array(icm::vector<nd::array>&& arrays)
{
    nd::dtype d = nd::dtype::uint8;
    std::uint8_t ndim = 1;
    const nd::array* chosen = nullptr;
    for (const auto& a : arrays) {
        if (!a.is_null_value()) {
            chosen = &a;
            break;
        }
    }
    if (chosen == nullptr && !arrays.empty()) {
        chosen = &arrays.front();
    }
    if (chosen != nullptr) {
        d = chosen->dtype();
        ndim = outer_ndim(chosen->ndim());
    }
    auto list = std::make_shared<const dynamic_array::list_type>(std::move(arrays));
    arrays.clear();
    return nd::array::make_holder<dynamic_array>(ndim, d, nd::array::flag_dynamic_shape, std::move(list));
}

const dynamic_array::list_type* rows_of_dynamic_array(const nd::array& a) noexcept
{
    const auto* holder = dynamic_cast<const nd::array::concrete_holder_<dynamic_array>*>(a.holder());
    return holder == nullptr ? nullptr : &holder->impl().arrays();
}

} // namespace nd::impl
