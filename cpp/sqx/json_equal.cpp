/*
 * Orders JSON values and turns numeric scalars into JSON so that the two can be compared. Equality
 * is delegated to the icm containers, while the ordering is computed here by less, which recurses
 * through objects_less and arrays_less. json_compare joins the two and asks for equality first,
 * because the ordering looks at object members in stored order and equality does not.
 */
#include "sqx/json_equal.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <rapidjson/document.h>

#include "nd/dtype.hpp"
#include "nd/exceptions.hpp"

namespace sqx::impl {
namespace {

// The rank of a kind for values of different kinds.
int kind_rank(const rapidjson::Value& v) noexcept
{
    // false and true are separate kinds in rapidjson, so their ranks alone put false before true.
    switch (v.GetType()) {
    case rapidjson::kNullType: return 0;
    case rapidjson::kFalseType: return 1;
    case rapidjson::kTrueType: return 2;
    case rapidjson::kObjectType: return 3;
    case rapidjson::kArrayType: return 4;
    case rapidjson::kStringType: return 5;
    case rapidjson::kNumberType: return 6;
    }
    return 7;
}

double number_of(const rapidjson::Value& v) noexcept
{
    if (v.IsBool()) {
        return v.GetBool() ? 1.0 : 0.0;
    }
    return v.GetDouble();
}

bool numbers_less(const rapidjson::Value& a, const rapidjson::Value& b) noexcept
{
    // Integers are compared as integers where one type holds both, since doubles would make
    // 9007199254740992 and 9007199254740993 tie. For -1 and 3000000000 the first two tests fail
    // and int64 decides. For -1 and 2^64 - 1 no integer type fits both, and the comparison falls
    // to doubles.
    if (a.IsInt() && b.IsInt()) {
        return a.GetInt() < b.GetInt();
    }
    if (a.IsUint() && b.IsUint()) {
        return a.GetUint() < b.GetUint();
    }
    if (a.IsInt64() && b.IsInt64()) {
        return a.GetInt64() < b.GetInt64();
    }
    if (a.IsUint64() && b.IsUint64()) {
        return a.GetUint64() < b.GetUint64();
    }
    return a.GetDouble() < b.GetDouble();
}

bool strings_less(const rapidjson::Value& a, const rapidjson::Value& b) noexcept
{
    const std::size_t na = a.GetStringLength();
    const std::size_t nb = b.GetStringLength();
    // memcmp compares unsigned bytes and covers only the shorter length. On a tie there the
    // shorter text comes first, so "ab" precedes "abc"; a zero byte counts like any other.
    const int c = std::memcmp(a.GetString(), b.GetString(), std::min(na, nb));
    return c < 0 || (c == 0 && na < nb);
}

bool less(const rapidjson::Value& a, const rapidjson::Value& b);

bool objects_less(const rapidjson::Value& a, const rapidjson::Value& b)
{
    // Equal member counts are also what lets the loop below advance ib without testing it against
    // its own end.
    if (a.MemberCount() != b.MemberCount()) {
        return a.MemberCount() < b.MemberCount();
    }
    for (auto ia = a.MemberBegin(), ib = b.MemberBegin(); ia != a.MemberEnd(); ++ia, ++ib) {
        if (strings_less(ia->name, ib->name)) {
            return true;
        }
        if (strings_less(ib->name, ia->name)) {
            return false;
        }
        // less is asked in both directions because it returns false both for a tie and for a
        // greater value. Only a tie moves on to the next member.
        if (less(ia->value, ib->value)) {
            return true;
        }
        if (less(ib->value, ia->value)) {
            return false;
        }
    }
    return false;
}

bool arrays_less(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.Size() != b.Size()) {
        return a.Size() < b.Size();
    }
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
        if (less(a[i], b[i])) {
            return true;
        }
        if (less(b[i], a[i])) {
            return false;
        }
    }
    return false;
}

bool less(const rapidjson::Value& a, const rapidjson::Value& b)
{
    const int ra = kind_rank(a);
    const int rb = kind_rank(b);
    if (ra != rb) {
        const bool a_numeric = a.IsBool() || a.IsNumber();
        const bool b_numeric = b.IsBool() || b.IsNumber();
        // Exactly one side must be a bool here. true against 0.5 compares 1.0 with 0.5, so 0.5
        // comes first, while two differing bools go on to the rank.
        if (a_numeric && b_numeric && (a.IsBool() != b.IsBool())) {
            return number_of(a) < number_of(b);
        }
        return ra < rb;
    }
    switch (a.GetType()) {
    case rapidjson::kObjectType: return objects_less(a, b);
    case rapidjson::kArrayType: return arrays_less(a, b);
    case rapidjson::kStringType: return strings_less(a, b);
    case rapidjson::kNumberType: return numbers_less(a, b);
    // Two nulls, or two bools of the same value, are a tie.
    default: return false;
    }
}

icm::const_json int128_json(__int128 v)
{
    if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
        return icm::const_json(static_cast<long>(v));
    }
    // Values that reach this test lie outside int64, and v > 0 keeps the negative ones away from
    // the unsigned cast. So 2^63 is stored as unsigned, while 2^64 goes on to double.
    if (v > 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        return icm::const_json(static_cast<unsigned long>(v));
    }
    return icm::const_json(static_cast<double>(v));
}

} // namespace

bool json_equal(const icm::const_json& a, const icm::const_json& b) { return icm::json_equal(a.value(), b.value()); }

bool json_less(const icm::const_json& a, const icm::const_json& b) { return less(a.value(), b.value()); }

std::int32_t json_compare(const icm::const_json& a, const icm::const_json& b)
{
    // This must come before json_less. {"a":1,"b":2} and {"b":2,"a":1} are equal, yet json_less
    // puts the first before the second because it compares the names "a" and "b".
    if (json_equal(a, b)) {
        return 0;
    }
    return json_less(a, b) ? -1 : 1;
}

icm::const_json scalar_to_json(const nd::array& scalar)
{
    switch (scalar.dtype()) {
    case nd::dtype::boolean: return icm::const_json(scalar.value<bool>(0));
    // The 8- and 16-bit integers are widened to int32, which holds each of their values exactly.
    case nd::dtype::uint8: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::uint8_t>(0)));
    case nd::dtype::uint16: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::uint16_t>(0)));
    case nd::dtype::int8: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::int8_t>(0)));
    case nd::dtype::int16: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::int16_t>(0)));
    case nd::dtype::int32: return icm::const_json(scalar.value<std::int32_t>(0));
    case nd::dtype::uint32: return icm::const_json(scalar.value<std::uint32_t>(0));
    case nd::dtype::int64: return icm::const_json(static_cast<long>(scalar.value<std::int64_t>(0)));
    case nd::dtype::uint64: return icm::const_json(static_cast<unsigned long>(scalar.value<std::uint64_t>(0)));
    case nd::dtype::int128: return int128_json(scalar.value<__int128>(0));
    case nd::dtype::float32:
    case nd::dtype::float64:
    case nd::dtype::bfloat16:
    case nd::dtype::float16: return icm::const_json(scalar.value<double>(0));
    default: throw nd::non_numeric_dtype(nd::dtype_name(scalar.dtype()));
    }
}

std::int32_t compare_json_with_scalar(const icm::const_json& j, const nd::array& scalar)
{
    // The JSON value is the left operand: -1 means it comes before the scalar. A scalar of a
    // non-numeric dtype throws before anything is compared.
    return json_compare(j, scalar_to_json(scalar));
}

} // namespace sqx::impl
