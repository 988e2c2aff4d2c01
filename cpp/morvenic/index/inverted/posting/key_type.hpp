#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/f16.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

// Calls `f` with a value-initialised key of the posting-map key type that
// serves dtype `d` (std::string for str) and returns what it returns. The
// dtypes object, bytes and unknown have no key type: morvenic::exception
// "Dtype <name> has no index key type.".
template <typename F>
decltype(auto) visit_key_type(nd::dtype d, F&& f)
{
    switch (d) {
    case nd::dtype::boolean: return std::forward<F>(f)(bool{});
    case nd::dtype::uint8: return std::forward<F>(f)(static_cast<unsigned char>(0));
    case nd::dtype::uint16: return std::forward<F>(f)(static_cast<unsigned short>(0));
    case nd::dtype::uint32: return std::forward<F>(f)(0u);
    case nd::dtype::uint64: return std::forward<F>(f)(0ul);
    case nd::dtype::int8: return std::forward<F>(f)(static_cast<signed char>(0));
    case nd::dtype::int16: return std::forward<F>(f)(static_cast<short>(0));
    case nd::dtype::int32: return std::forward<F>(f)(0);
    case nd::dtype::int64: return std::forward<F>(f)(0l);
    case nd::dtype::int128: return std::forward<F>(f)(static_cast<__int128>(0));
    case nd::dtype::float32: return std::forward<F>(f)(0.0f);
    case nd::dtype::float64: return std::forward<F>(f)(0.0);
    case nd::dtype::float16: return std::forward<F>(f)(base::half{});
    case nd::dtype::bfloat16: return std::forward<F>(f)(base::bfloat16{});
    case nd::dtype::str: return std::forward<F>(f)(std::string{});
    default: break;
    }
    throw morvenic::exception("Dtype " + std::string(nd::dtype_name(d)) + " has no index key type.");
}

} // namespace morvenic::impl
