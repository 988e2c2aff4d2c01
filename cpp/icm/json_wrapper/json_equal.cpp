#include "icm/json_wrapper/json_equal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace icm {

namespace {

// Below this many members a linear search per member beats building an index.
constexpr rapidjson::SizeType linear_lookup_limit = 16;

std::string_view text_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

bool integer_equals_double(const rapidjson::Value& integer, double d)
{
    if (!std::isfinite(d) || std::trunc(d) != d) {
        return false;
    }
    // 2^63 and 2^64 are exact doubles; every double below them converts
    // to the integer type without loss.
    constexpr double two_63 = 9223372036854775808.0;
    constexpr double two_64 = 18446744073709551616.0;
    if (integer.IsInt64()) {
        return d >= -two_63 && d < two_63 && static_cast<std::int64_t>(d) == integer.GetInt64();
    }
    return d >= 0.0 && d < two_64 && static_cast<std::uint64_t>(d) == integer.GetUint64();
}

bool numbers_equal(const rapidjson::Value& a, const rapidjson::Value& b)
{
    const bool a_double = a.IsDouble();
    const bool b_double = b.IsDouble();
    if (a_double && b_double) {
        return a.GetDouble() == b.GetDouble();
    }
    if (a_double) {
        return integer_equals_double(b, a.GetDouble());
    }
    if (b_double) {
        return integer_equals_double(a, b.GetDouble());
    }
    if (a.IsUint64() && b.IsUint64()) {
        return a.GetUint64() == b.GetUint64();
    }
    if (a.IsInt64() && b.IsInt64()) {
        return a.GetInt64() == b.GetInt64();
    }
    // One is negative, the other beyond the signed range.
    return false;
}

bool values_equal(const rapidjson::Value& a, const rapidjson::Value& b);

bool objects_equal(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.MemberCount() != b.MemberCount()) {
        return false;
    }
    if (b.MemberCount() <= linear_lookup_limit) {
        for (const auto& member : a.GetObject()) {
            auto found = b.FindMember(member.name);
            if (found == b.MemberEnd() || !values_equal(member.value, found->value)) {
                return false;
            }
        }
        return true;
    }
    // Members of b sorted by name; a stable sort keeps the first of repeated
    // names first, the member a lookup by name finds.
    std::vector<const rapidjson::Value::Member*> index;
    index.reserve(b.MemberCount());
    for (const auto& member : b.GetObject()) {
        index.push_back(&member);
    }
    auto by_name = [](const rapidjson::Value::Member* x, const rapidjson::Value::Member* y) {
        return text_of(x->name) < text_of(y->name);
    };
    std::stable_sort(index.begin(), index.end(), by_name);
    for (const auto& member : a.GetObject()) {
        const auto name = text_of(member.name);
        auto found = std::lower_bound(index.begin(), index.end(), name,
                                      [](const rapidjson::Value::Member* x, std::string_view n) {
                                          return text_of(x->name) < n;
                                      });
        if (found == index.end() || text_of((*found)->name) != name || !values_equal(member.value, (*found)->value)) {
            return false;
        }
    }
    return true;
}

bool values_equal(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.IsNumber() && b.IsNumber()) {
        return numbers_equal(a, b);
    }
    if (a.GetType() != b.GetType()) {
        return false;
    }
    switch (a.GetType()) {
    case rapidjson::kNullType:
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return text_of(a) == text_of(b);
    case rapidjson::kArrayType: {
        if (a.Size() != b.Size()) {
            return false;
        }
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
            if (!values_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    case rapidjson::kObjectType: return objects_equal(a, b);
    case rapidjson::kNumberType: break;
    }
    return false;
}

bool boolean_equals_number(bool flag, const rapidjson::Value& number)
{
    const int target = flag ? 1 : 0;
    if (number.IsInt()) {
        return number.GetInt() == target;
    }
    if (number.IsUint()) {
        return number.GetUint() == static_cast<unsigned>(target);
    }
    if (number.IsInt64()) {
        return number.GetInt64() == target;
    }
    if (number.IsUint64()) {
        return number.GetUint64() == static_cast<std::uint64_t>(target);
    }
    return number.GetDouble() == static_cast<double>(target);
}

} // namespace

bool json_equal(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.IsBool() && b.IsNumber()) {
        return boolean_equals_number(a.GetBool(), b);
    }
    if (a.IsNumber() && b.IsBool()) {
        return boolean_equals_number(b.GetBool(), a);
    }
    return values_equal(a, b);
}

} // namespace icm
