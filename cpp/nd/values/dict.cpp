/*
 * Forwards dictionary queries to a shared holder and supplies a substitute where there is none.
 * The constructors choose the holder kind through make_dict; data and key queries then pass
 * through resolved() to the holder's virtual methods. The capability flags tell which of data,
 * serialize and eval can be called without reaching the throwing defaults, so evaluated() and
 * dict_to_text consult them first.
 */
#include "nd/values/dict.hpp"

#include <utility>

#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict_concrete_holder.hpp"
#include "nd/values/dict_kinds.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

dict::holder_::~holder_() = default;

icm::const_json dict::holder_::data() const
{
    throw invalid_operation("data() method is not implemented for this array.");
}

std::string dict::holder_::serialize() const
{
    throw invalid_operation("serialize() method is not implemented for this array.");
}

dict dict::holder_::eval() const
{
    throw invalid_operation("eval() method is not implemented for this array.");
}

dict::dict(byte_ordered_map&& values) : dict(impl::make_dict<impl::std_map_dict<byte_ordered_map>>(std::move(values)))
{
}

dict::dict(transparent_map&& values) : dict(impl::make_dict<impl::std_map_dict<transparent_map>>(std::move(values))) {}

dict::dict(icm::const_json value) : dict(impl::make_dict<impl::const_json_dict>(std::move(value))) {}

dict::dict(const icm::const_simd_json& element) : dict(impl::make_dict<impl::const_simd_json_dict>(element)) {}

dict::dict(std::string_view text, std::shared_ptr<const void> owner)
    : dict(impl::make_dict<impl::unsafe_serialized_dict>(text, std::move(owner)))
{
}

dict::dict(const base::read_buffer& text) : dict(text.as_string_view(), text.owner()) {}

// The reference is good for as long as the holder lives: this dictionary's own, or that of a
// static object built once on first need and kept until the program ends.
const dict::holder_& dict::resolved() const
{
    if (holder_ptr_) {
        return *holder_ptr_;
    }
    // A dictionary without an implementation reads as the empty object.
    static const dict empty_object{icm::const_json()};
    return *empty_object.holder_ptr_;
}

icm::const_json dict::data() const
{
    return resolved().data();
}
std::string dict::serialize() const
{
    return resolved().serialize();
}
dict dict::eval() const
{
    return resolved().eval();
}
icm::vector<std::string> dict::keys() const
{
    return resolved().keys();
}
bool dict::contains(const std::string& key) const
{
    return resolved().contains(key);
}
array dict::at(const std::string& key) const
{
    return resolved().at(key);
}

// Without a holder the three flags answer true directly, without building the substitute. As a
// result evaluated() returns such a dictionary unchanged, still without a holder.
bool dict::has_data() const noexcept
{
    return holder_ptr_ ? holder_ptr_->has_data() : true;
}
bool dict::has_serialize() const noexcept
{
    return holder_ptr_ ? holder_ptr_->has_serialize() : true;
}
bool dict::has_eval() const noexcept
{
    return holder_ptr_ ? holder_ptr_->has_eval() : true;
}

dict dict::evaluated() const
{
    if (has_data()) {
        return *this;
    }
    return eval();
}

// The recursion ends once eval() yields a kind with serialize or data; a map dictionary, for
// example, evaluates to a parsed JSON one, which can serialize. A kind with none of the three does
// not loop, because its eval() throws invalid_operation.
std::string dict_to_text(const dict& d)
{
    if (d.has_serialize()) {
        return d.serialize();
    }
    if (d.has_data()) {
        return d.data().dump();
    }
    return dict_to_text(d.eval());
}

// On a dynamic array each call walks the rows from the first, so visiting all elements this way
// repeats that walk.
dict element_at(const array& a, std::uint64_t i)
{
    return a.value<dict>(i);
}

} // namespace nd
