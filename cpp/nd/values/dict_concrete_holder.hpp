#pragma once

#include <utility>

#include "icm/json_wrapper/const_json.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

namespace impl {
template <typename Impl>
concept dict_has_data = requires(const Impl& i) {
                            {
                                i.data()
                                } -> std::same_as<icm::const_json>;
                        };
template <typename Impl>
concept dict_has_serialize = requires(const Impl& i) {
                                 {
                                     i.serialize()
                                     } -> std::same_as<std::string>;
                             };
template <typename Impl>
concept dict_has_eval = requires(const Impl& i) {
                            {
                                i.eval()
                                } -> std::same_as<dict>;
                        };
} // namespace impl

// Binds a dictionary kind to holder_. keys, contains and at are required; the
// capability flags record which of data, serialize and eval the kind has, and
// a missing one keeps the throwing default of holder_.
template <typename Impl>
class dict::concrete_holder_ final : public dict::holder_ {
public:
    template <typename... Args>
    explicit concrete_holder_(std::in_place_t, Args&&... args)
        : holder_(impl::dict_has_data<Impl>, impl::dict_has_serialize<Impl>, impl::dict_has_eval<Impl>)
        , impl_(std::forward<Args>(args)...)
    {
    }

    icm::const_json data() const override
    {
        if constexpr (impl::dict_has_data<Impl>) {
            return impl_.data();
        } else {
            return holder_::data();
        }
    }
    std::string serialize() const override
    {
        if constexpr (impl::dict_has_serialize<Impl>) {
            return impl_.serialize();
        } else {
            return holder_::serialize();
        }
    }
    dict eval() const override
    {
        if constexpr (impl::dict_has_eval<Impl>) {
            return impl_.eval();
        } else {
            return holder_::eval();
        }
    }
    icm::vector<std::string> keys() const override { return impl_.keys(); }
    bool contains(const std::string& key) const override { return impl_.contains(key); }
    array at(const std::string& key) const override { return impl_.at(key); }

    [[nodiscard]] const Impl& impl() const noexcept { return impl_; }

private:
    Impl impl_;
};

namespace impl {

// A dictionary over a new holder of the kind (plain allocation, shared owner
// with the default deleter).
template <typename Impl, typename... Args>
dict make_dict(Args&&... args)
{
    return dict(std::shared_ptr<const dict::holder_>(
        new dict::concrete_holder_<Impl>(std::in_place, std::forward<Args>(args)...)));
}

} // namespace impl

} // namespace nd
