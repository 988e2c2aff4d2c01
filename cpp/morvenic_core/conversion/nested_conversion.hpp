#pragma once

#include "async/promise.hpp"
#include "morvenic_core/conversion/convert_context.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/values/array.hpp"

// The conversions of the link and nullable kinds, which wrap the conversion
// of their inner type.
namespace morvenic_core {

// Nullable values are stored as {"is_null": bool, "value": the inner type's
// stored value}; a None value gets an empty inner value of the inner stored
// dtype and rank.
struct nullable_conversion {
    static async::promise<nd::array> convert_sample(const nullable_type& t, nd::array value, convert_context* context);
    static async::promise<nd::array> convert_batch(const nullable_type& t, nd::array batch, convert_context* context);
    static async::promise<nd::array> decode_sample(const nullable_type& t, nd::array value, convert_context* context);
    static async::promise<nd::array> decode_batch(const nullable_type& t, nd::array batch, convert_context* context);
};

// Link values are references (str) to data kept elsewhere.
struct link_conversion {
    static async::promise<nd::array> convert_sample(const link_type& t, nd::array value, convert_context* context);
    static async::promise<nd::array> convert_batch(const link_type& t, nd::array batch, convert_context* context);
    static async::promise<nd::array> decode_sample(const link_type& t, nd::array value, convert_context* context);
    static async::promise<nd::array> decode_batch(const link_type& t, nd::array batch, convert_context* context);
};

} // namespace morvenic_core
