#include "sqx/compile/combined_order_key.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

#include "nd/kinds/text_rows.hpp"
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

// One number's bytes: a mark, then its bits as an unsigned integer.
template <typename V>
void append_number_key(std::string& key, V number, bool missing, bool descending)
{
    bool absent = missing;
    std::uint64_t bits = 0;
    if constexpr (std::is_floating_point_v<V>) {
        absent = absent || std::isnan(number);
        bits = absent ? 0 : double_bits(static_cast<double>(number));
    } else if constexpr (std::is_signed_v<V>) {
        bits = absent ? 0 : signed_bits(static_cast<std::int64_t>(number));
    } else {
        bits = absent ? 0 : static_cast<std::uint64_t>(number);
    }
    key.push_back(absent ? missing_marker : present_marker);
    append_u64(key, descending && !absent ? ~bits : bits);
}

template <typename V>
void append_number_keys(icm::vector<std::string>& keys, const nd::array& values, bool descending)
{
    icm::vector<int> missing;
    const icm::vector<V> numbers = query_core::keys_of<V>(values, &missing);
    for (std::size_t j = 0; j < keys.size(); ++j) {
        append_number_key<V>(keys[j], numbers[j], missing[j] != 0, descending);
    }
}

template <typename V>
void append_term_keys(icm::vector<std::string>& keys, const nd::array& values, bool descending)
{
    if constexpr (std::is_same_v<V, query_core::packed_order_key> ||
                  std::is_same_v<V, query_core::prefixed_order_key>) {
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

// Writes one number into a packed key at bit `offset`. An item in
// descending order inverts its value bits, never its missing mark, so that
// a missing value (or NaN) still comes after every value.
template <typename V, typename K>
void put_number(K& key, unsigned offset, V number, bool missing, bool descending) noexcept
{
    constexpr unsigned width = sizeof(V) * 8;
    using bits_type = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
    const bits_type flip = descending ? ~bits_type{0} : bits_type{0};
    if constexpr (std::is_floating_point_v<V>) {
        bits_type bits = ~bits_type{0};
        if (!missing && !std::isnan(number)) {
            if constexpr (sizeof(V) == 4) {
                bits = float_bits(number) ^ flip;
            } else {
                bits = double_bits(number) ^ flip;
            }
        }
        put_bits(key, offset, bits, width);
    } else {
        if (missing) {
            put_bits(key, offset, 1, 1);
            return;
        }
        auto bits = static_cast<bits_type>(number);
        if constexpr (std::is_signed_v<V>) {
            bits ^= bits_type{1} << (width - 1);
        }
        put_bits(key, offset + 1, bits ^ flip, width);
    }
}

// Writes one item's values into the packed keys at bit `offset`.
template <typename V>
void pack_term_keys(icm::vector<query_core::packed_order_key>& keys, const nd::array& values, unsigned offset,
                    bool descending)
{
    icm::vector<int> missing;
    const icm::vector<V> numbers = query_core::keys_of<V>(values, &missing);
    const std::size_t n = keys.size();
    for (std::size_t j = 0; j < n; ++j) {
        put_number<V>(keys[j], offset, numbers[j], missing[j] != 0, descending);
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

// A text's first bytes in a prefixed key: at most this many, and at least
// the smaller figure when the items after it then keep their room too.
constexpr unsigned max_prefix_bytes = 16;
constexpr unsigned min_prefix_bytes = 4;

// Where one item goes in a prefixed key: at bit `offset` of the words (a
// text as `prefix` bytes and a length byte), or, for every row, into the
// bytes past them.
struct prefixed_item {
    unsigned offset = 0;
    unsigned prefix = 0;
    bool in_bytes = false;
};

// The places of the items in a prefixed key, items after the first that
// finds no room in bytes; nothing for a JSON item (its bytes keep the byte
// key) or a list without a text.
std::optional<std::vector<prefixed_item>> prefixed_layout(const std::vector<compiled_term>& compiled)
{
    constexpr int capacity = query_core::prefixed_order_key::capacity_bits;
    if (std::none_of(compiled.begin(), compiled.end(), [](const compiled_term& t) { return t.key_kind == 2; }) ||
        std::any_of(compiled.begin(), compiled.end(), [](const compiled_term& t) { return t.key_kind == 3; })) {
        return std::nullopt;
    }
    std::vector<prefixed_item> items(compiled.size());
    int offset = 0;
    bool in_bytes = false;
    for (std::size_t i = 0; i < compiled.size(); ++i) {
        prefixed_item& item = items[i];
        if (compiled[i].key_kind != 2) {
            const int width = static_cast<int>(packed_width(compiled[i].key_kind));
            in_bytes = in_bytes || offset + width > capacity;
            item.in_bytes = in_bytes;
            item.offset = static_cast<unsigned>(offset);
            offset += in_bytes ? 0 : width;
            continue;
        }
        int later = 0;
        for (std::size_t k = i + 1; k < compiled.size(); ++k) {
            later += static_cast<int>(packed_width(compiled[k].key_kind));
        }
        const int room = capacity - offset - 8;
        int prefix = (room - later) / 8;
        if (prefix < static_cast<int>(min_prefix_bytes)) {
            prefix = room / 8;
        }
        prefix = std::min(prefix, static_cast<int>(max_prefix_bytes));
        in_bytes = in_bytes || prefix < 1;
        item.in_bytes = in_bytes;
        item.offset = static_cast<unsigned>(offset);
        item.prefix = in_bytes ? 0 : static_cast<unsigned>(prefix);
        offset += in_bytes ? 0 : 8 * prefix + 8;
    }
    return items;
}

// The bytes past the words of the rows that have any: a row has them from
// the item whose text runs on past its prefix, or that finds no room in
// the words, and every later item appends to them. Nothing is allocated
// until a row needs bytes.
class prefixed_rows {
public:
    explicit prefixed_rows(std::size_t rows) : rows_(rows) {}

    bool has_bytes(std::size_t j) const noexcept { return !tail_of_.empty() && tail_of_[j] >= 0; }

    std::string& bytes(std::size_t j)
    {
        if (tail_of_.empty()) {
            tail_of_.assign(rows_, -1);
        }
        if (tail_of_[j] < 0) {
            tail_of_[j] = static_cast<std::int64_t>(tails_.size());
            tails_.emplace_back();
        }
        return tails_[static_cast<std::size_t>(tail_of_[j])];
    }

    void hand_to(icm::vector<query_core::prefixed_order_key>& keys) const
    {
        for (std::size_t j = 0; j < tail_of_.size(); ++j) {
            if (tail_of_[j] >= 0) {
                keys[j].rest = query_core::shared_key_bytes(tails_[static_cast<std::size_t>(tail_of_[j])]);
            }
        }
    }

private:
    std::size_t rows_ = 0;
    std::vector<std::int64_t> tail_of_;
    std::vector<std::string> tails_;
};

// Calls f(j, text) for every row j of a column of texts, a missing one as
// the empty text; read in place where the column allows, else as keys.
template <typename F>
void for_each_text(const nd::array& values, F&& f)
{
    const std::uint64_t n = values.size();
    std::string_view texts[nd::text_block_rows];
    bool missing[nd::text_block_rows];
    std::uint64_t first = 0;
    for (; first < n; first += nd::text_block_rows) {
        const std::uint64_t count = std::min(nd::text_block_rows, n - first);
        if (!nd::text_rows(values, first, count, texts, missing)) {
            break;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            f(static_cast<std::size_t>(first + k), missing[k] ? std::string_view{} : texts[k]);
        }
    }
    if (first < n) {
        const icm::vector<std::string> keys = query_core::keys_of<std::string>(values, nullptr);
        for (std::uint64_t j = first; j < n; ++j) {
            f(static_cast<std::size_t>(j), std::string_view(keys[j]));
        }
    }
}

void append_text_key(std::string& out, std::string_view text, bool descending)
{
    const std::size_t from = out.size();
    append_text(out, text.data(), text.size());
    if (descending) {
        invert(out, from);
    }
}

// A text's first `prefix` bytes (zeros past its end), then its length, or
// prefix + 1 for a text that runs on: a text that is a prefix of another
// comes first, and texts tie in the words only when their first bytes do
// and both run on.
void put_text_prefix(query_core::prefixed_order_key& key, unsigned offset, unsigned prefix, std::string_view text,
                     bool descending) noexcept
{
    for (unsigned at = 0; at < prefix; at += 8) {
        const unsigned width = std::min(8u, prefix - at);
        unsigned char bytes[8] = {};
        if (at < text.size()) {
            std::memcpy(bytes, text.data() + at, std::min<std::size_t>(width, text.size() - at));
        }
        std::uint64_t v = 0;
        for (unsigned b = 0; b < width; ++b) {
            v = (v << 8) | bytes[b];
        }
        if (descending) {
            v = ~v & (width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1);
        }
        put_bits(key, offset + 8 * at, v, 8 * width);
    }
    std::uint64_t length = std::min<std::size_t>(text.size(), prefix + 1);
    put_bits(key, offset + 8 * prefix, descending ? ~length & 0xff : length, 8);
}

void pack_prefixed_text(icm::vector<query_core::prefixed_order_key>& keys, prefixed_rows& rows, const nd::array& values,
                        const prefixed_item& item, bool descending)
{
    for_each_text(values, [&](std::size_t j, std::string_view text) {
        if (item.in_bytes || rows.has_bytes(j)) {
            append_text_key(rows.bytes(j), text, descending);
            return;
        }
        put_text_prefix(keys[j], item.offset, item.prefix, text, descending);
        if (text.size() > item.prefix) {
            append_text_key(rows.bytes(j), text.substr(item.prefix), descending);
        }
    });
}

template <typename V>
void pack_prefixed_number(icm::vector<query_core::prefixed_order_key>& keys, prefixed_rows& rows,
                          const nd::array& values, const prefixed_item& item, bool descending)
{
    icm::vector<int> missing;
    const icm::vector<V> numbers = query_core::keys_of<V>(values, &missing);
    for (std::size_t j = 0; j < keys.size(); ++j) {
        if (item.in_bytes || rows.has_bytes(j)) {
            append_number_key<V>(rows.bytes(j), numbers[j], missing[j] != 0, descending);
        } else {
            put_number<V>(keys[j], item.offset, numbers[j], missing[j] != 0, descending);
        }
    }
}

// The prefixed key of items with a text among them and no JSON value,
// else nothing.
std::optional<query_core::order_functor> prefixed_key_of(std::vector<compiled_term>& compiled)
{
    auto layout = prefixed_layout(compiled);
    if (!layout) {
        return std::nullopt;
    }
    query_core::generic_functor<query_core::prefixed_order_key>::range_functor result;
    result.function = [compiled = std::move(compiled), layout = std::move(*layout)](morvenic_core::sample_range range,
                                                                                    const query_core::data_map& data,
                                                                                    std::int64_t parameter_set) {
        icm::vector<query_core::prefixed_order_key> keys(range.size());
        prefixed_rows rows(keys.size());
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            const auto& term = compiled[i];
            const auto& item = layout[i];
            const nd::array values = term.values(range, data, parameter_set);
            if (values.size() != keys.size()) {
                throw exception("An ORDER BY item gave " + std::to_string(values.size()) + " values for " +
                                std::to_string(keys.size()) + " rows.");
            }
            switch (term.key_kind) {
            case 0: pack_prefixed_number<std::int32_t>(keys, rows, values, item, term.descending); break;
            case 1: pack_prefixed_number<float>(keys, rows, values, item, term.descending); break;
            case 2: pack_prefixed_text(keys, rows, values, item, term.descending); break;
            case 4: pack_prefixed_number<std::int64_t>(keys, rows, values, item, term.descending); break;
            case 5: pack_prefixed_number<double>(keys, rows, values, item, term.descending); break;
            default: pack_prefixed_number<std::uint64_t>(keys, rows, values, item, term.descending); break;
            }
        }
        rows.hand_to(keys);
        return keys;
    };
    result.type = nd::type(nd::scalar_type(nd::dtype::str));
    result.htype = morvenic_core::htype::text;
    return query_core::generic_functor<query_core::prefixed_order_key>(std::move(result));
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
    if (auto prefixed = prefixed_key_of(compiled)) {
        return std::move(*prefixed);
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
