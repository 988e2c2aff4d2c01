/*
 * Compares two RapidJSON values by walking both together: the kinds are ranked first, then values
 * of the same kind go to a comparison made for that kind, which calls back into the walk for
 * nested values. Booleans count as numbers only in the outermost call, so nested values skip that
 * step and take the plain kind order. Equality is the same walk tested for zero, which keeps the
 * two from drifting apart. Nothing is kept between calls, and the recursion goes as deep as the
 * values nest.
 */
#include "icm/json_wrapper/json_equal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <rapidjson/document.h>

namespace icm {

namespace {

using member = rapidjson::Value::Member;

// Shared with `json_compare`, which places a top-level boolean at this rank when the other value
// is no number.
constexpr int number_rank = 6;

// Uses only `<`, so a NaN would tie with every number; callers deal with NaN before they get here.
template <typename T>
int three_way(T a, T b) noexcept
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int kind_rank(const rapidjson::Value& v) noexcept
{
    switch (v.GetType()) {
    case rapidjson::kNullType: return 0;
    case rapidjson::kFalseType: return 1;
    case rapidjson::kTrueType: return 2;
    case rapidjson::kObjectType: return 3;
    case rapidjson::kArrayType: return 4;
    case rapidjson::kStringType: return 5;
    case rapidjson::kNumberType: return number_rank;
    }
    return number_rank + 1;
}

// The sign of `integer - d`, exactly. A double that the integer's own
// conversion lands on is a whole number within the 64-bit ranges (or 2^63,
// 2^64, which every integer of the type is below), so the comparison can
// finish in integers.
int compare_integer_double(const rapidjson::Value& integer, double d) noexcept
{
    // Every integer orders before a NaN, as `compare_numbers` has it for two doubles.
    if (std::isnan(d)) {
        return -1;
    }
    // An unsigned value that fits the signed range also answers true here, so the unsigned path
    // sees only integers of 2^63 and above.
    const bool is_signed = integer.IsInt64();
    const double nearest =
        is_signed ? static_cast<double>(integer.GetInt64()) : static_cast<double>(integer.GetUint64());
    // Rounding to double never reverses an order, so when the rounded integer differs from `d` the
    // exact one differs the same way.
    if (nearest != d) {
        return nearest < d ? -1 : 1;
    }
    constexpr double two_63 = 9223372036854775808.0;
    constexpr double two_64 = 18446744073709551616.0;
    // A tie may hide a rounding: 2^53 + 1 converts to the double 2^53, and only comparing
    // 9007199254740993 with 9007199254740992 as integers yields 1.
    if (is_signed) {
        // The largest signed integers round up to 2^63, which does not fit the signed type;
        // casting it would be undefined, and the integer is below it anyway.
        return d >= two_63 ? -1 : three_way(integer.GetInt64(), static_cast<std::int64_t>(d));
    }
    return d >= two_64 ? -1 : three_way(integer.GetUint64(), static_cast<std::uint64_t>(d));
}

int compare_numbers(const rapidjson::Value& a, const rapidjson::Value& b) noexcept
{
    const bool a_double = a.IsDouble();
    const bool b_double = b.IsDouble();
    if (a_double && b_double) {
        const double x = a.GetDouble();
        const double y = b.GetDouble();
        const bool x_nan = std::isnan(x);
        const bool y_nan = std::isnan(y);
        if (x_nan || y_nan) {
            // False orders before true, so the lone NaN comes last and two NaNs tie.
            return three_way(x_nan, y_nan);
        }
        return three_way(x, y);
    }
    if (a_double) {
        // The helper takes the integer first, so the sign is turned back.
        return -compare_integer_double(b, a.GetDouble());
    }
    if (b_double) {
        return compare_integer_double(a, b.GetDouble());
    }
    if (a.IsInt64() && b.IsInt64()) {
        return three_way(a.GetInt64(), b.GetInt64());
    }
    if (a.IsUint64() && b.IsUint64()) {
        return three_way(a.GetUint64(), b.GetUint64());
    }
    // One is negative, the other beyond the signed range.
    return a.IsUint64() ? 1 : -1;
}

int compare_strings(const rapidjson::Value& a, const rapidjson::Value& b) noexcept
{
    // Lengths come from the values, not from a terminator, so zero bytes inside the text count.
    // For "ab" and "abc" the first two bytes tie and the lengths 2 and 3 give -1.
    const std::size_t na = a.GetStringLength();
    const std::size_t nb = b.GetStringLength();
    const std::size_t n = std::min(na, nb);
    const int c = n == 0 ? 0 : std::memcmp(a.GetString(), b.GetString(), n);
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    return three_way(na, nb);
}

// Declared early because members, objects and arrays recurse into it.
int compare_values(const rapidjson::Value& a, const rapidjson::Value& b);

// The value breaks ties between repeated names, so {"a":1,"a":2} and {"a":2,"a":1} sort into the
// same sequence.
int compare_members(const member& x, const member& y)
{
    const int by_name = compare_strings(x.name, y.name);
    return by_name != 0 ? by_name : compare_values(x.value, y.value);
}

// An object's members sorted by name, then value; small objects sort on the
// stack.
class sorted_members {
public:
    // Holds pointers to the object's members, so the object must outlive this and stay unchanged.
    explicit sorted_members(const rapidjson::Value& object)
    {
        const rapidjson::SizeType n = object.MemberCount();
        if (n > inline_.size()) {
            heap_.resize(n);
        }
        data_ = n > inline_.size() ? heap_.data() : inline_.data();
        size_ = n;
        std::size_t i = 0;
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
            data_[i++] = &*it;
        }
        std::sort(data_, data_ + size_, [](const member* x, const member* y) { return compare_members(*x, *y) < 0; });
    }
    // `data_` may point into this object's own `inline_`, and a copied pointer would still refer
    // to the source's array.
    sorted_members(const sorted_members&) = delete;
    sorted_members& operator=(const sorted_members&) = delete;

    const member& operator[](std::size_t i) const noexcept { return *data_[i]; }

private:
    std::array<const member*, 16> inline_{};
    std::vector<const member*> heap_;
    const member** data_ = nullptr;
    std::size_t size_ = 0;
};

int compare_objects(const rapidjson::Value& a, const rapidjson::Value& b)
{
    // Different counts settle the order before either side is sorted.
    if (a.MemberCount() != b.MemberCount()) {
        return three_way(a.MemberCount(), b.MemberCount());
    }
    const sorted_members x(a);
    const sorted_members y(b);
    for (rapidjson::SizeType i = 0; i < a.MemberCount(); ++i) {
        if (const int c = compare_members(x[i], y[i]); c != 0) {
            return c;
        }
    }
    return 0;
}

int compare_arrays(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.Size() != b.Size()) {
        return three_way(a.Size(), b.Size());
    }
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
        if (const int c = compare_values(a[i], b[i]); c != 0) {
            return c;
        }
    }
    return 0;
}

int compare_values(const rapidjson::Value& a, const rapidjson::Value& b)
{
    const int ra = kind_rank(a);
    const int rb = kind_rank(b);
    if (ra != rb) {
        return three_way(ra, rb);
    }
    // Equal ranks mean equal types, so null, false and true reach the default with nothing left to
    // compare.
    switch (a.GetType()) {
    case rapidjson::kObjectType: return compare_objects(a, b);
    case rapidjson::kArrayType: return compare_arrays(a, b);
    case rapidjson::kStringType: return compare_strings(a, b);
    case rapidjson::kNumberType: return compare_numbers(a, b);
    default: return 0;
    }
}

int compare_boolean_number(bool flag, const rapidjson::Value& number) noexcept
{
    // Going through a number value lets true meet 1, 1.0 or an unsigned 1 by the same exact rules
    // as other numbers.
    const rapidjson::Value as_number(flag ? 1 : 0);
    return compare_numbers(as_number, number);
}

} // namespace

int json_compare(const rapidjson::Value& a, const rapidjson::Value& b)
{
    const bool a_bool = a.IsBool();
    const bool b_bool = b.IsBool();
    // With two booleans the kind ranks already put false before true, in line with 0 before 1.
    if (a_bool == b_bool) {
        return compare_values(a, b);
    }
    if (a_bool && b.IsNumber()) {
        return compare_boolean_number(a.GetBool(), b);
    }
    if (b_bool && a.IsNumber()) {
        return -compare_boolean_number(b.GetBool(), a);
    }
    // A top-level boolean is a number, so it sorts where numbers do.
    return three_way(a_bool ? number_rank : kind_rank(a), b_bool ? number_rank : kind_rank(b));
}

bool json_equal(const rapidjson::Value& a, const rapidjson::Value& b)
{
    return json_compare(a, b) == 0;
}

} // namespace icm
