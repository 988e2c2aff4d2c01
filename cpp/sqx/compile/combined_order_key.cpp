#include "sqx/compile/combined_order_key.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"

namespace sqx::impl {
namespace {

// A value's bytes, then a missing one's: after every value in both
// directions, since this byte is never inverted.
constexpr char present_marker = 0x01;
constexpr char missing_marker = 0x02;
constexpr std::size_t number_width = 9;

void append_u64(std::string& out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

// Signed values with the sign bit flipped order as unsigned ones.
std::uint64_t signed_bits(std::int64_t v) noexcept
{
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

// A double's bits made to order as unsigned integers: negative values
// inverted, the others with the sign bit set; -0.0 is 0.0. Not for NaN.
std::uint64_t double_bits(double d) noexcept
{
    if (d == 0.0) {
        d = 0.0;
    }
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Bytes in byte order, a prefix first, and never a prefix of another
// text's bytes: a zero byte becomes 0x00 0xff, the end 0x00 0x00.
void append_text(std::string& out, const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == '\0') {
            out.push_back(static_cast<char>(0xff));
        }
    }
    out.push_back('\0');
    out.push_back('\0');
}

// The kind ranks of the JSON order: null, false, true, object, array,
// string, number.
enum json_rank : char { json_null = 0, json_false, json_true, json_object, json_array, json_string, json_number };

// A number as its nearest double, then how far the exact value lies from
// it: numbers of one nearest double order by that distance. Rounding never
// reverses an order, so this is the order of exact values. A NaN comes
// after every number.
void append_json_integer(std::string& out, __int128 v, double nearest)
{
    out.push_back(json_number);
    out.push_back('\0');
    append_u64(out, double_bits(nearest));
    append_u64(out, signed_bits(static_cast<std::int64_t>(v - static_cast<__int128>(nearest))));
}

void append_json_number(std::string& out, const rapidjson::Value& v)
{
    if (v.IsDouble()) {
        const double d = v.GetDouble();
        out.push_back(json_number);
        if (std::isnan(d)) {
            out.push_back('\1');
            append_u64(out, 0);
            append_u64(out, 0);
            return;
        }
        out.push_back('\0');
        append_u64(out, double_bits(d));
        append_u64(out, signed_bits(0));
        return;
    }
    if (v.IsInt64()) {
        append_json_integer(out, v.GetInt64(), static_cast<double>(v.GetInt64()));
    } else {
        append_json_integer(out, v.GetUint64(), static_cast<double>(v.GetUint64()));
    }
}

void append_json(std::string& out, const rapidjson::Value& v)
{
    switch (v.GetType()) {
    case rapidjson::kNullType: out.push_back(json_null); return;
    case rapidjson::kFalseType: out.push_back(json_false); return;
    case rapidjson::kTrueType: out.push_back(json_true); return;
    case rapidjson::kStringType:
        out.push_back(json_string);
        append_text(out, v.GetString(), v.GetStringLength());
        return;
    case rapidjson::kNumberType: append_json_number(out, v); return;
    case rapidjson::kArrayType:
        out.push_back(json_array);
        append_u64(out, v.Size());
        for (const auto& element : v.GetArray()) {
            append_json(out, element);
        }
        return;
    case rapidjson::kObjectType: {
        // Members by name, then value: their bytes sort as they do.
        out.push_back(json_object);
        append_u64(out, v.MemberCount());
        std::vector<std::string> members;
        members.reserve(v.MemberCount());
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
            std::string member;
            append_text(member, it->name.GetString(), it->name.GetStringLength());
            append_json(member, it->value);
            members.push_back(std::move(member));
        }
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            out += member;
        }
        return;
    }
    }
}

template <typename F>
struct key_of_functor;
template <typename T>
struct key_of_functor<query_core::generic_functor<T>> {
    using type = T;
};

// One compiled item: the values it is made from and the key type that the
// item alone would order by (the alternative of `meta_to_order`).
struct compiled_term {
    query_core::generic_functor<nd::array> values;
    std::size_t key_kind = 0;
    bool descending = false;
};

// The inverted bytes order in reverse, and stay self-delimiting.
void invert(std::string& out, std::size_t from) noexcept
{
    for (std::size_t i = from; i < out.size(); ++i) {
        out[i] = static_cast<char>(~static_cast<unsigned char>(out[i]));
    }
}

template <typename V>
void append_number_keys(icm::vector<std::string>& keys, const nd::array& values, bool descending)
{
    icm::vector<int> missing;
    const icm::vector<V> numbers = query_core::keys_of<V>(values, &missing);
    for (std::size_t j = 0; j < keys.size(); ++j) {
        std::string& key = keys[j];
        bool absent = missing[j] != 0;
        std::uint64_t bits = 0;
        if constexpr (std::is_floating_point_v<V>) {
            absent = absent || std::isnan(numbers[j]);
            bits = absent ? 0 : double_bits(static_cast<double>(numbers[j]));
        } else if constexpr (std::is_signed_v<V>) {
            bits = absent ? 0 : signed_bits(static_cast<std::int64_t>(numbers[j]));
        } else {
            bits = absent ? 0 : static_cast<std::uint64_t>(numbers[j]);
        }
        key.push_back(absent ? missing_marker : present_marker);
        append_u64(key, descending && !absent ? ~bits : bits);
    }
}

template <typename V>
void append_term_keys(icm::vector<std::string>& keys, const nd::array& values, bool descending)
{
    if constexpr (std::is_same_v<V, query_core::packed_order_key>) {
        // No single item orders by a packed key.
        (void)keys;
        (void)values;
        (void)descending;
    } else if constexpr (std::is_arithmetic_v<V>) {
        append_number_keys<V>(keys, values, descending);
    } else {
        const icm::vector<V> items = query_core::keys_of<V>(values, nullptr);
        for (std::size_t j = 0; j < keys.size(); ++j) {
            std::string& key = keys[j];
            const std::size_t from = key.size();
            if constexpr (std::is_same_v<V, std::string>) {
                append_text(key, items[j].data(), items[j].size());
            } else {
                append_json_order_bytes(key, items[j]);
            }
            if (descending) {
                invert(key, from);
            }
        }
    }
}

// Calls f with a value of the key type of alternative `kind`: one choice
// per item and range, none per row.
template <typename F>
void with_key_kind(std::size_t kind, F&& f)
{
    using query_core::order_functor;
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        ((kind == I
              ? (f(std::type_identity<typename key_of_functor<std::variant_alternative_t<I, order_functor>>::type>{}),
                 0)
              : 0),
         ...);
    }
    (std::make_index_sequence<std::variant_size_v<order_functor>>{});
}

std::size_t reserved_width(const std::vector<compiled_term>& terms) noexcept
{
    std::size_t width = 0;
    for (const auto& term : terms) {
        width += term.key_kind == 2 || term.key_kind == 3 ? 16 : number_width;
    }
    return width;
}

// The bits an item of key kind `kind` takes in a packed key, 0 for a kind
// that has no fixed width (texts, JSON). A float or double leaves its
// largest bit pattern to a missing value or NaN; the integers have no value
// to spare, and take one more bit for it.
unsigned packed_width(std::size_t kind) noexcept
{
    switch (kind) {
    case 0: return 33;
    case 1: return 32;
    case 4: return 65;
    case 5: return 64;
    case 6: return 65;
    default: return 0;
    }
}

// A float's bits made to order as unsigned integers, as `double_bits` does
// for doubles. Not for NaN.
std::uint32_t float_bits(float f) noexcept
{
    if (f == 0.0f) {
        f = 0.0f;
    }
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return (bits >> 31) != 0 ? ~bits : bits | (std::uint32_t{1} << 31);
}

// Writes one item's values into the packed keys at bit `offset`. An item
// in descending order inverts its value bits, never its missing mark, so
// that a missing value (or NaN) still comes after every value.
template <typename V>
void pack_term_keys(icm::vector<query_core::packed_order_key>& keys, const nd::array& values, unsigned offset,
                    bool descending)
{
    icm::vector<int> missing;
    const icm::vector<V> numbers = query_core::keys_of<V>(values, &missing);
    const std::size_t n = keys.size();
    if constexpr (std::is_floating_point_v<V>) {
        constexpr unsigned width = sizeof(V) * 8;
        using bits_type = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
        const bits_type flip = descending ? ~bits_type{0} : bits_type{0};
        for (std::size_t j = 0; j < n; ++j) {
            bits_type bits = ~bits_type{0};
            if (missing[j] == 0 && !std::isnan(numbers[j])) {
                if constexpr (sizeof(V) == 4) {
                    bits = float_bits(numbers[j]) ^ flip;
                } else {
                    bits = double_bits(numbers[j]) ^ flip;
                }
            }
            put_bits(keys[j], offset, bits, width);
        }
    } else {
        constexpr unsigned width = sizeof(V) * 8;
        using bits_type = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
        const bits_type flip = descending ? ~bits_type{0} : bits_type{0};
        for (std::size_t j = 0; j < n; ++j) {
            if (missing[j] != 0) {
                put_bits(keys[j], offset, 1, 1);
                continue;
            }
            bits_type bits = static_cast<bits_type>(numbers[j]);
            if constexpr (std::is_signed_v<V>) {
                bits ^= bits_type{1} << (width - 1);
            }
            put_bits(keys[j], offset + 1, bits ^ flip, width);
        }
    }
}

// The packed key of items that all have a fixed width and fit together,
// else nothing.
std::optional<query_core::order_functor> packed_key_of(std::vector<compiled_term>& compiled)
{
    unsigned total = 0;
    for (const auto& term : compiled) {
        const unsigned width = packed_width(term.key_kind);
        if (width == 0) {
            return std::nullopt;
        }
        total += width;
    }
    if (total > query_core::packed_order_key::capacity_bits) {
        return std::nullopt;
    }
    query_core::generic_functor<query_core::packed_order_key>::range_functor result;
    result.function = [compiled = std::move(compiled)](morvenic_core::sample_range range,
                                                       const query_core::data_map& data, std::int64_t parameter_set) {
        icm::vector<query_core::packed_order_key> keys(range.size());
        unsigned offset = 0;
        for (const auto& term : compiled) {
            const nd::array values = term.values(range, data, parameter_set);
            if (values.size() != keys.size()) {
                throw exception("An ORDER BY item gave " + std::to_string(values.size()) + " values for " +
                                std::to_string(keys.size()) + " rows.");
            }
            switch (term.key_kind) {
            case 0: pack_term_keys<std::int32_t>(keys, values, offset, term.descending); break;
            case 1: pack_term_keys<float>(keys, values, offset, term.descending); break;
            case 4: pack_term_keys<std::int64_t>(keys, values, offset, term.descending); break;
            case 5: pack_term_keys<double>(keys, values, offset, term.descending); break;
            default: pack_term_keys<std::uint64_t>(keys, values, offset, term.descending); break;
            }
            offset += packed_width(term.key_kind);
        }
        return keys;
    };
    result.type = nd::type(nd::scalar_type(nd::dtype::str));
    result.htype = morvenic_core::htype::text;
    return query_core::generic_functor<query_core::packed_order_key>(std::move(result));
}

} // namespace

void append_json_order_bytes(std::string& out, const icm::const_json& value)
{
    const rapidjson::Value& v = value.value();
    // A top-level bool is the number 0 or 1.
    if (v.IsBool()) {
        const auto n = std::int64_t{v.GetBool() ? 1 : 0};
        append_json_integer(out, n, static_cast<double>(n));
        return;
    }
    append_json(out, v);
}

query_core::order_functor combined_order_key(const std::vector<query_core::order_term>& terms, parsing_context& ctx)
{
    std::vector<compiled_term> compiled;
    compiled.reserve(terms.size());
    for (const auto& term : terms) {
        if (term.expression.empty()) {
            continue;
        }
        auto values = parsing_helpers::generate_functor(term.expression, ctx);
        if (!query_core::is_set(values)) {
            continue;
        }
        const auto kind = query_core::meta_to_order(values).index();
        compiled.push_back({std::move(values), kind, term.descending});
    }
    if (compiled.empty()) {
        return {};
    }
    if (auto packed = packed_key_of(compiled)) {
        return std::move(*packed);
    }
    query_core::generic_functor<std::string>::range_functor result;
    result.function = [compiled = std::move(compiled)](morvenic_core::sample_range range,
                                                       const query_core::data_map& data, std::int64_t parameter_set) {
        icm::vector<std::string> keys(range.size());
        const std::size_t width = reserved_width(compiled);
        for (auto& key : keys) {
            key.reserve(width);
        }
        for (const auto& term : compiled) {
            const nd::array values = term.values(range, data, parameter_set);
            if (values.size() != keys.size()) {
                throw exception("An ORDER BY item gave " + std::to_string(values.size()) + " values for " +
                                std::to_string(keys.size()) + " rows.");
            }
            with_key_kind(term.key_kind, [&]<typename V>(std::type_identity<V>) {
                append_term_keys<V>(keys, values, term.descending);
            });
        }
        return keys;
    };
    result.type = nd::type(nd::scalar_type(nd::dtype::str));
    result.htype = morvenic_core::htype::text;
    return query_core::generic_functor<std::string>(std::move(result));
}

} // namespace sqx::impl
