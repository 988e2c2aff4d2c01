/*
 * Looks for duplicates by turning each value into a hashable key and inserting it into one hash
 * set; the first insert that finds its key already there raises the violation. The column's dtype
 * selects, at compile time, a policy that says how a key is read from an array and how it is
 * printed. Appended rows go in first and pending updates after them, into the same set, so a clash
 * inside either group or between the two is found. The set lives for one call only.
 */
#include "morvenic/index/unique/uniqueness_check.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/f16.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/json_conversion.hpp"

namespace morvenic::impl {

namespace {

// Either form of null counts as no value, so rows and whole arrays are both tested here before
// anything is read from them.
bool holds_no_value(const nd::array& a) noexcept
{
    return a.is_null() || a.is_null_value();
}

template <typename T>
inline constexpr bool is_16_bit_float = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// Element i of a numeric array as T. int128 elements are read as two 64-bit
// words (the array's generic conversion does not carry them).
template <typename T>
T numeric_element(const nd::array& a, std::uint64_t i)
{
    if (a.dtype() != nd::dtype::int128) {
        return a.value<T>(i);
    }
    // Word 2i is the low half and word 2i + 1 the high half. They are joined as unsigned and only
    // then made signed: low 5 with high 0 gives 5, and all ones in both words gives -1.
    const auto bits = (static_cast<unsigned __int128>(a.raw_u64(2 * i + 1)) << 64) | a.raw_u64(2 * i);
    const auto value = static_cast<__int128>(bits);
    if constexpr (std::is_same_v<T, bool>) {
        return value != 0;
    } else if constexpr (is_16_bit_float<T>) {
        return T(static_cast<float>(value));
    } else {
        return static_cast<T>(value);
    }
}

// The bytes of a str or bytes value.
std::string value_bytes(const nd::array& value)
{
    // The bytes are copied as one run, so a value that is not contiguous goes through nd::eval
    // first. The local array holds the storage until the string has copied it.
    const nd::array flat = value.is_contiguous() ? value : nd::eval(value);
    const auto bytes = flat.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compact JSON with the members of every object sorted by key, so that equal
// objects give equal text whatever order their members were written in.
void write_canonical_json(const icm::const_json& value, std::string& out)
{
    if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            // Array elements keep their order, so [1,2] and [2,1] remain different values; only
            // object members are reordered, at whatever depth they occur.
            write_canonical_json(value[i], out);
        }
        out += ']';
        return;
    }
    if (!value.is_object()) {
        out += value.dump();
        return;
    }
    std::vector<std::pair<std::string_view, icm::const_json>> members;
    members.reserve(value.size());
    for (auto member : value.members()) {
        members.push_back(std::move(member));
    }
    // Only names are compared, and the sort is stable, so members that share a name keep their
    // written order. For example {"b":1,"a":2} is written as {"a":2,"b":1}.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        // The name goes through dump as well, so it is quoted and escaped like any JSON string.
        out += icm::const_json(members[i].first).dump();
        out += ':';
        write_canonical_json(members[i].second, out);
    }
    out += '}';
}

// Numeric dtypes: the dtype's own type, 16-bit floats widened to float.
template <typename T>
struct numeric_values {
    using key_type = std::conditional_t<is_16_bit_float<T>, float, T>;
    // Lets check_column read element i straight from the column array with key_at instead of
    // indexing out an array for each row.
    static constexpr bool flat_reads = true;

    // Empty for NaN, which equals nothing and so never collides.
    static std::optional<key_type> key_at(const nd::array& a, std::uint64_t i)
    {
        key_type key;
        if constexpr (is_16_bit_float<T>) {
            key = numeric_element<T>(a, i).to_float();
        } else {
            key = numeric_element<T>(a, i);
        }
        if constexpr (std::is_floating_point_v<key_type>) {
            if (std::isnan(key)) {
                return std::nullopt;
            }
        }
        return key;
    }
    static std::optional<key_type> key_of(const nd::array& value) { return key_at(value, 0); }
    static std::string describe(key_type key) { return fmt::format("{}", static_cast<double>(key)); }
};

// str and bytes: the bytes themselves.
struct byte_values {
    using key_type = std::string;
    static constexpr bool flat_reads = false;

    static std::optional<key_type> key_of(const nd::array& value) { return value_bytes(value); }
    static std::string describe(const key_type& key) { return key; }
};

// object: the canonical JSON text.
struct object_values {
    using key_type = std::string;
    static constexpr bool flat_reads = false;

    static std::optional<key_type> key_of(const nd::array& value)
    {
        std::string text;
        write_canonical_json(nd::to_json(value), text);
        return text;
    }
    static std::string describe(const key_type& key) { return key; }
};

// Maps the C++ type of a dtype to its policy. The primary template is the numeric one, so a type
// that is not a number needs its own specialization.
template <typename T>
struct values_of {
    using type = numeric_values<T>;
};
template <>
struct values_of<std::string_view> {
    using type = byte_values;
};
template <>
struct values_of<std::span<const std::uint8_t>> {
    using type = byte_values;
};
template <>
struct values_of<nd::dict> {
    using type = object_values;
};

template <typename K>
struct key_hash {
    std::size_t operator()(const K& key) const noexcept
    {
        if constexpr (std::is_floating_point_v<K>) {
            // +0 and -0 are equal and must share a bucket.
            return std::hash<K>{}(key == 0 ? K(0) : key);
        } else {
            return std::hash<K>{}(key);
        }
    }
};
// The standard does not promise a std::hash for __int128, so the two 64-bit halves are folded into
// one word and that is hashed.
template <>
struct key_hash<__int128> {
    std::size_t operator()(__int128 key) const noexcept
    {
        const auto bits = static_cast<unsigned __int128>(key);
        const auto low = static_cast<std::uint64_t>(bits);
        const auto high = static_cast<std::uint64_t>(bits >> 64);
        // The high word is multiplied before the xor so that equal halves do not cancel: a plain
        // low ^ high would send -1, whose words are both all ones, to the same 0 as key 0.
        return std::hash<std::uint64_t>{}(low ^ (high * 0x9E3779B97F4A7C15ULL));
    }
};

template <typename Values>
class distinct_values {
public:
    using key_type = typename Values::key_type;

    distinct_values(const std::string& column_name, std::uint64_t expected) : column_name_(column_name)
    {
        // The expected count is an upper bound, since nulls and NaN are never inserted; reserving
        // it avoids rehashing while the set fills.
        seen_.reserve(static_cast<std::size_t>(expected));
    }

    void add(std::optional<key_type> key)
    {
        if (!key) {
            return;
        }
        // A string key is moved into the set, so the message must come from the element the set
        // holds, which on a refused insert is the equal one already there. Other keys are copied
        // and can still be printed afterwards.
        if constexpr (std::is_same_v<key_type, std::string>) {
            const auto [held, inserted] = seen_.insert(std::move(*key));
            if (!inserted) {
                throw uniqueness_violation_exception(column_name_, Values::describe(*held));
            }
        } else if (!seen_.insert(*key).second) {
            throw uniqueness_violation_exception(column_name_, Values::describe(*key));
        }
    }

    void add_value(const nd::array& value)
    {
        if (!holds_no_value(value)) {
            add(Values::key_of(value));
        }
    }

private:
    // Held by reference, so the name must outlive this object.
    const std::string& column_name_;
    std::unordered_set<key_type, key_hash<key_type>> seen_;
};

template <typename Values>
void check_column(const std::string& column_name, const nd::array& new_values,
                  const pending_value_updates& pending_updates)
{
    const std::uint64_t rows = holds_no_value(new_values) ? 0 : new_values.size();
    distinct_values<Values> distinct(column_name, rows + pending_updates.size());
    const bool flat = new_values.ndim() == 1 && new_values.is_contiguous() && !new_values.is_dynamic();
    for (std::uint64_t i = 0; i < rows; ++i) {
        // This has to be decided at compile time: only the numeric policy has key_at, and the
        // branch would not compile for the others.
        if constexpr (Values::flat_reads) {
            if (flat) {
                // A contiguous list of scalars holds no nulls: element i is row i.
                distinct.add(Values::key_at(new_values, i));
                continue;
            }
        }
        distinct.add_value(new_values[i]);
    }
    // With appended rows 3 and 7 and a pending update to 7, the throw comes here, on the update.
    for (const auto& [row_id, value] : pending_updates) {
        distinct.add_value(value);
    }
}

} // namespace

void check_unique_values(const std::string& column_name, nd::dtype value_dtype, const nd::array& new_values,
                         const pending_value_updates& pending_updates)
{
    // The key type follows value_dtype rather than the dtype of the arrays, so appended numbers
    // and updated numbers are compared as the same type.
    nd::visit_dtype(value_dtype, [&]<typename T>(std::type_identity<T>) {
        check_column<typename values_of<T>::type>(column_name, new_values, pending_updates);
    });
}

} // namespace morvenic::impl
