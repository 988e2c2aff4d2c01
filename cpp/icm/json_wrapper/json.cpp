/*
 * Reads, builds and serializes JSON held as boost::json::value. The wrapper and writer templates
 * reach the value through v(), which asks the derived class, so one body serves the owning json
 * and the pointer-holding json_ref and json_cref. Lookups return references into the same tree,
 * usable only while that tree lives and the value stays in place. Typed getters and at() throw on
 * a wrong kind, key lookups give null, and writes convert the value to the kind they need.
 */
#include "icm/json_wrapper/json.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "icm/json_wrapper/json_error.hpp"

namespace icm {

namespace impl {

void throw_json_incorrect_type()
{
    throw_incorrect_type();
}

const boost::json::value& json_null_value() noexcept
{
    // A function-local static, so the reference handed out for a missing member does not dangle
    // when the queried value is gone.
    static const boost::json::value null_value;
    return null_value;
}

} // namespace impl

namespace {

// Whatever a non-object held is destroyed here, so references into its old contents end with it.
boost::json::object& as_object_made(boost::json::value& v)
{
    if (!v.is_object()) {
        v.emplace_object();
    }
    return v.get_object();
}

boost::json::array& as_array_made(boost::json::value& v)
{
    if (!v.is_array()) {
        v.emplace_array();
    }
    return v.get_array();
}

} // namespace

template <typename D>
std::size_t json_wrapper<D>::size() const noexcept
{
    const auto& value = v();
    if (value.is_array()) {
        return value.get_array().size();
    }
    if (value.is_object()) {
        return value.get_object().size();
    }
    return 0;
}

template <typename D>
bool json_wrapper<D>::contains(std::string_view key) const noexcept
{
    const auto& value = v();
    return value.is_object() && value.get_object().contains(boost::json::string_view(key.data(), key.size()));
}

// A missing member and a member stored as null look the same to the caller; contains() tells them
// apart.
template <typename D>
json_cref json_wrapper<D>::operator[](std::string_view key) const noexcept
{
    const auto& value = v();
    if (value.is_object()) {
        if (const auto* member = value.get_object().if_contains(boost::json::string_view(key.data(), key.size()))) {
            return json_cref(*member);
        }
    }
    return json_cref(impl::json_null_value());
}

template <typename D>
json_cref json_wrapper<D>::at(std::size_t i) const
{
    const auto& value = v();
    if (!value.is_array()) {
        impl::throw_incorrect_type();
    }
    const auto& array = value.get_array();
    if (i >= array.size()) {
        impl::throw_index_out_of_bounds();
    }
    return json_cref(array[i]);
}

template <typename D>
std::vector<std::string> json_wrapper<D>::keys() const
{
    std::vector<std::string> result;
    const auto& value = v();
    if (value.is_object()) {
        result.reserve(value.get_object().size());
        for (const auto& member : value.get_object()) {
            result.emplace_back(member.key());
        }
    }
    return result;
}

// The view points into the stored string, so it ends when that value is changed or destroyed.
template <typename D>
std::string_view json_wrapper<D>::get_string() const
{
    const auto& value = v();
    if (!value.is_string()) {
        impl::throw_incorrect_type();
    }
    const auto& s = value.get_string();
    return {s.data(), s.size()};
}

template <typename D>
std::uint64_t json_wrapper<D>::get_uint64() const
{
    const auto& value = v();
    switch (value.kind()) {
    case boost::json::kind::uint64: return value.get_uint64();
    case boost::json::kind::int64:
        if (value.get_int64() < 0) {
            impl::throw_number_out_of_range();
        }
        return static_cast<std::uint64_t>(value.get_int64());
    case boost::json::kind::double_: {
        // Only values whose integral part fits convert; the fraction is dropped.
        const double d = value.get_double();
        // The upper bound is 2^64 itself, excluded because 2^64 - 1 has no exact double. Above
        // -1.0 truncation still gives 0, so -0.5 converts to 0 while -1.0 throws. The negated test
        // also rejects NaN, for which both comparisons are false.
        if (!(d > -1.0 && d < 18446744073709551616.0)) {
            impl::throw_number_out_of_range();
        }
        return static_cast<std::uint64_t>(d);
    }
    default: impl::throw_incorrect_type();
    }
}

template <typename D>
std::int64_t json_wrapper<D>::get_int64() const
{
    const auto& value = v();
    switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64:
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            impl::throw_number_out_of_range();
        }
        return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_: {
        const double d = value.get_double();
        // -2^63 is exactly representable and fits, so it is included; 2^63 is one past the
        // maximum, so it is excluded. NaN fails both comparisons and throws.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
            impl::throw_number_out_of_range();
        }
        return static_cast<std::int64_t>(d);
    }
    default: impl::throw_incorrect_type();
    }
}

// Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 reads as 9007199254740992.
template <typename D>
double json_wrapper<D>::get_double() const
{
    const auto& value = v();
    switch (value.kind()) {
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: return value.get_double();
    default: impl::throw_incorrect_type();
    }
}

template <typename D>
bool json_wrapper<D>::get_bool() const
{
    const auto& value = v();
    if (!value.is_bool()) {
        impl::throw_incorrect_type();
    }
    return value.get_bool();
}

template <typename D>
std::string json_wrapper<D>::dump() const
{
    return boost::json::serialize(v());
}

template <typename D>
json_ref json_writer<D>::operator[](std::string_view key)
{
    auto& object = as_object_made(v());
    // Inserting a new key can make the object grow and move its members, so a json_ref taken
    // earlier from the same object may no longer be valid.
    return json_ref(object[boost::json::string_view(key.data(), key.size())]);
}

// The new value arrives as its own copy, so it survives even if it was read from the contents that
// the conversion to an object discards.
template <typename D>
void json_writer<D>::set(std::string_view key, json value)
{
    auto& object = as_object_made(v());
    object.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(value.value()));
}

template <typename D>
void json_writer<D>::push_back(json value)
{
    as_array_made(v()).push_back(std::move(value.value()));
}

// Deep copy: later writes through the reference do not reach the new value. It is defined here
// because json_ref is still incomplete where the header defines json.
json::json(const json_ref& other) : value_(other.value()) {}

json json::object()
{
    return json(boost::json::value(boost::json::object()));
}

json json::object(std::initializer_list<std::pair<std::string_view, json>> members)
{
    json result = object();
    auto& target = result.value_.get_object();
    target.reserve(members.size());
    for (const auto& [key, member] : members) {
        // Elements of an initializer list are const, so members are copied, not moved. A repeated
        // key keeps its first position and takes the last value.
        target.insert_or_assign(boost::json::string_view(key.data(), key.size()), member.value_);
    }
    return result;
}

json json::array()
{
    return json(boost::json::value(boost::json::array()));
}

json json::array(std::initializer_list<json> values)
{
    json result = array();
    auto& target = result.value_.get_array();
    target.reserve(values.size());
    for (const auto& element : values) {
        target.push_back(element.value_);
    }
    return result;
}

// Later objects win: merging {"a":1,"b":2} with {"a":3} gives {"a":3,"b":2}. Values that are not
// objects are skipped, and nested objects are replaced whole, not merged.
json json::merge_objects(std::initializer_list<json> values)
{
    json result = object();
    auto& target = result.value_.get_object();
    for (const auto& element : values) {
        if (!element.value_.is_object()) {
            continue;
        }
        for (const auto& member : element.value_.get_object()) {
            target.insert_or_assign(member.key(), member.value());
        }
    }
    return result;
}

json json::parse(std::string_view text)
{
    return json(boost::json::parse(boost::json::string_view(text.data(), text.size())));
}

// Writes through the pointer into the referenced tree; the reference itself is not rebound.
json_ref& json_ref::operator=(json value)
{
    *value_ = std::move(value.value());
    return *this;
}

// Needed beside the overload above, since a defaulted copy assignment would only repoint this
// reference instead of copying the value it refers to.
json_ref& json_ref::operator=(const json_ref& other)
{
    if (value_ != other.value_) {
        *value_ = *other.value_;
    }
    return *this;
}

std::ostream& operator<<(std::ostream& os, const json& value)
{
    return os << value.dump();
}

// The member templates are defined only in this source and the header declares these
// instantiations extern, so another derived type needs its own line here. json_cref has no
// json_writer because it is read-only.
template class json_wrapper<json>;
template class json_wrapper<json_ref>;
template class json_wrapper<json_cref>;
template class json_writer<json>;
template class json_writer<json_ref>;

} // namespace icm
