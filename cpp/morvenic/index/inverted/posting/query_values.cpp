/*
 * Turns the value array of a relational search into lookups on keys of type T. typed_lookups reads
 * the array into literals and hands them to integer_lookups or floating_lookups, depending on T.
 * The integer path places each literal among T's integers and answers range operators with
 * inclusive bounds, but passes the work to double_compared_lookups when a float literal meets a
 * key type that compares as double. The floating path asks the query core for a key and the side
 * of the literal it lies on. Equal handles each literal by itself, between reads the first two,
 * and the other operators read just the first.
 */
#include "morvenic/index/inverted/posting/query_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/literal_number.hpp"

namespace morvenic::impl {

namespace {

using op_t = query_core::relational_operator;

// A literal before narrowing: an exact integer, or a double.
struct literal {
    bool is_float = false;
    __int128 integer = 0;
    double real = 0.0;
};

bool is_float_dtype(nd::dtype d)
{
    return d == nd::dtype::float32 || d == nd::dtype::float64 || d == nd::dtype::float16 || d == nd::dtype::bfloat16;
}

literal read_literal(const nd::array& element)
{
    // Integers are read as __int128 and not as double, because a double cannot hold every integer
    // above 2^53, while __int128 covers both the signed and the unsigned 64-bit range.
    if (is_float_dtype(element.dtype())) {
        return {true, 0, element.template value<double>(0)};
    }
    return {false, element.template value<__int128>(0), 0.0};
}

std::vector<literal> read_literals(const nd::array& values)
{
    std::vector<literal> out;
    // A scalar has no elements to index, so it is read as it is. An empty array gives no literals,
    // which ends in no lookup for every operator.
    if (values.ndim() == 0) {
        out.push_back(read_literal(values));
        return out;
    }
    const std::uint64_t n = values.size();
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        out.push_back(read_literal(values[i]));
    }
    return out;
}

// __int128 is named on its own because std::is_integral may be false for it, depending on the
// language mode of the compiler.
template <typename T>
inline constexpr bool is_integer_key_v = std::is_integral_v<T> || std::is_same_v<T, __int128>;

template <typename T>
constexpr __int128 lowest()
{
    if constexpr (std::is_same_v<T, __int128>) {
        // The shift is done unsigned, since 2^127 does not fit the signed type; the cast then
        // gives -2^127. highest() flips all its bits to get 2^127 - 1.
        return static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    } else if constexpr (std::is_same_v<T, bool>) {
        return 0;
    } else {
        return std::numeric_limits<T>::lowest();
    }
}

template <typename T>
constexpr __int128 highest()
{
    if constexpr (std::is_same_v<T, __int128>) {
        return ~lowest<__int128>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else {
        return std::numeric_limits<T>::max();
    }
}

// Where a literal lies against the integers of T's range: below it, above
// it, or between floor and ceil inside it (equal for a whole number).
template <typename T>
struct integer_place {
    bool nan = false;
    bool below = false; // below T's lowest value (the ceiling is)
    bool above = false; // above T's highest value (the floor is)
    __int128 floor = 0;
    __int128 ceil = 0;
};

// Example for signed char, whose range is -128 to 127: 127.5 has floor 127 and ceil 128, so it is
// neither above nor below, although its ceil is not a key. The range operators therefore test
// floor and ceil against the limits as well as the two flags.
template <typename T>
integer_place<T> place_of(const literal& l)
{
    constexpr __int128 lo = lowest<T>();
    constexpr __int128 hi = highest<T>();
    integer_place<T> p;
    if (!l.is_float) {
        p.floor = p.ceil = l.integer;
    } else {
        if (std::isnan(l.real)) {
            p.nan = true;
            return p;
        }
        // Every double of magnitude 2^127 or more lies outside int128.
        const double limit = std::ldexp(1.0, 127);
        // These range tests must come before the casts below, since converting a double that
        // __int128 cannot hold is undefined. Infinities end here too.
        if (l.real >= limit) {
            p.above = true;
            return p;
        }
        // Strict, unlike the test above: -2^127 is itself the lowest __int128 and converts
        // exactly.
        if (l.real < -limit) {
            p.below = true;
            return p;
        }
        p.floor = static_cast<__int128>(std::floor(l.real));
        p.ceil = static_cast<__int128>(std::ceil(l.real));
    }
    p.above = p.floor > hi;
    p.below = p.ceil < lo;
    return p;
}

template <typename T>
std::vector<typed_lookup<T>> one(T a, op_t op)
{
    std::vector<typed_lookup<T>> out(1);
    out[0].values.push_back(a);
    out[0].op = op;
    return out;
}

// Both bounds are part of the range, so callers turn a strict or fractional bound into a key
// inside it first.
template <typename T>
std::vector<typed_lookup<T>> two(T a, T b)
{
    std::vector<typed_lookup<T>> out(1);
    out[0].values.push_back(a);
    out[0].values.push_back(b);
    out[0].op = op_t::between;
    return out;
}

sqx::impl::literal_number number_of(const literal& l)
{
    return sqx::impl::literal_number{l.is_float, l.integer, l.real};
}

// The lookups of a floating literal on a 64-bit integer column, where the
// comparison is the one of the keys converted to double.
template <typename T>
std::vector<typed_lookup<T>> double_compared_lookups(const std::vector<literal>& literals, op_t op)
{
    namespace sq = sqx::impl;
    std::vector<typed_lookup<T>> out;
    // Above 2^53 neighbouring keys can share one double: 9007199254740992 and 9007199254740993
    // both convert to 9007199254740992.0. Equality with one literal may thus need a range of keys,
    // which is sent as a between lookup.
    if (op == op_t::equal) {
        for (const literal& l : literals) {
            const auto r = sq::equal_range<T>(number_of(l));
            if (r.empty) {
                continue;
            }
            out.push_back(r.low == r.high ? one<T>(r.low, op_t::equal).front() : two<T>(r.low, r.high).front());
        }
        return out;
    }
    if (literals.empty() || std::isnan(literals[0].real)) {
        return out;
    }
    // Read without looking at is_float, so the first literal must be a floating one here; an
    // integer literal would have 0.0 in this field.
    const double v = literals[0].real;
    switch (op) {
    case op_t::less: {
        // x < v: every key below the first whose double reaches v.
        const auto first = sq::detail::first_double_at<T>(v, false);
        // No key's double reaches v, so all keys are less and the bound is T's highest value.
        if (!first) {
            return one<T>(std::numeric_limits<T>::max(), op_t::less_or_equal);
        }
        // Even the lowest key reaches v, so nothing is less. Returning here also keeps *first - 1
        // from going below T's range.
        if (*first == std::numeric_limits<T>::lowest()) {
            return out;
        }
        return one<T>(static_cast<T>(*first - 1), op_t::less_or_equal);
    }
    case op_t::greater: {
        const auto past = sq::detail::first_double_at<T>(v, true);
        // The key found already belongs to the answer, so the strict comparison becomes an
        // inclusive one. Without such a key nothing is greater.
        return past ? one<T>(*past, op_t::greater_or_equal) : out;
    }
    case op_t::less_or_equal:
    case op_t::greater_or_equal: {
        const bool lower = op == op_t::greater_or_equal;
        const auto b =
            sq::bound_value<T>(number_of(literals[0]), lower ? sq::bound_side::lower : sq::bound_side::upper);
        return b.empty ? out : one<T>(b.value, op);
    }
    case op_t::between: {
        if (literals.size() < 2) {
            return out;
        }
        const auto low = sq::bound_value<T>(number_of(literals[0]), sq::bound_side::lower);
        const auto high = sq::bound_value<T>(number_of(literals[1]), sq::bound_side::upper);
        // The bounds can cross, either because they were given in reverse or because no key's
        // double lies between them.
        if (low.empty || high.empty || high.value < low.value) {
            return out;
        }
        return two<T>(low.value, high.value);
    }
    default: return out;
    }
}

template <typename T>
std::vector<typed_lookup<T>> integer_lookups(const std::vector<literal>& literals, op_t op)
{
    constexpr __int128 lo = lowest<T>();
    constexpr __int128 hi = highest<T>();
    // This has to be decided before any literal is placed: place_of compares exactly and would
    // find one key where the comparison as double can match several. Integer literals stay on the
    // exact path.
    if constexpr (sqx::impl::compares_as_double_v<T>) {
        if (std::any_of(literals.begin(), literals.end(), [](const literal& l) { return l.is_float; })) {
            return double_compared_lookups<T>(literals, op);
        }
    }
    std::vector<typed_lookup<T>> out;
    if (op == op_t::equal) {
        for (const literal& l : literals) {
            const auto p = place_of<T>(l);
            // The truth of the number is taken before the range tests below, which would drop 2 as
            // above bool's highest value. Literals are not merged, so 1 and 2 give two lookups for
            // true.
            if (std::is_same_v<T, bool>) {
                // A boolean column equals a number by its truth, as in the
                // query language: any non-zero number is true.
                const bool zero = l.is_float ? l.real == 0.0 : l.integer == 0;
                if (!p.nan) {
                    out.push_back(one<T>(static_cast<T>(!zero), op_t::equal).front());
                }
                continue;
            }
            // A fraction has a floor different from its ceil and equals no integer, so 2.5 gives
            // no lookup while 2.0 gives one for 2.
            if (p.nan || p.above || p.below || p.floor != p.ceil) {
                continue;
            }
            out.push_back(one<T>(static_cast<T>(p.floor), op_t::equal).front());
        }
        return out;
    }
    if (literals.empty()) {
        return out;
    }
    const auto p = place_of<T>(literals[0]);
    if (p.nan) {
        return out;
    }
    switch (op) {
    case op_t::less: // x < L  <=>  x <= ceil(L) - 1
        if (p.below || p.ceil <= lo) {
            return out;
        }
        // On signed char, x < 2.5 has ceil 3 and becomes x <= 2, while x < 200 lies above the
        // range and becomes x <= 127.
        return one<T>(static_cast<T>(p.above ? hi : std::min(hi, p.ceil - 1)), op_t::less_or_equal);
    case op_t::less_or_equal:
        // The floor is tested as well: -128.5 on signed char has ceil -128, so it is not below,
        // yet its floor of -129 leaves no key to match.
        if (p.below || p.floor < lo) {
            return out;
        }
        return one<T>(static_cast<T>(p.above ? hi : std::min(hi, p.floor)), op_t::less_or_equal);
    case op_t::greater: // x > L  <=>  x >= floor(L) + 1
        // Stopping at floor >= hi also keeps floor + 1 from overflowing when T is __int128.
        if (p.above || p.floor >= hi) {
            return out;
        }
        return one<T>(static_cast<T>(p.below ? lo : std::max(lo, p.floor + 1)), op_t::greater_or_equal);
    case op_t::greater_or_equal:
        if (p.above || p.ceil > hi) {
            return out;
        }
        return one<T>(static_cast<T>(p.below ? lo : std::max(lo, p.ceil)), op_t::greater_or_equal);
    case op_t::between: {
        if (literals.size() < 2) {
            return out;
        }
        const auto q = place_of<T>(literals[1]);
        // The range is empty if it starts above the highest key or ends below the lowest one.
        if (q.nan || p.above || q.below || p.ceil > hi || q.floor < lo) {
            return out;
        }
        const __int128 first = p.below ? lo : std::max(lo, p.ceil);
        const __int128 last = q.above ? hi : std::min(hi, q.floor);
        // Rounding inwards can leave nothing: between 2.2 and 2.8 gives first 3 and last 2.
        if (first > last) {
            return out;
        }
        return two<T>(static_cast<T>(first), static_cast<T>(last));
    }
    default: return out;
    }
}

// Where a literal falls among the keys, by the query language's own rule.
template <typename T>
sqx::impl::detail::floating_place<T> floating_place_of(const literal& l)
{
    return sqx::impl::detail::floating_place_of<T>(sqx::impl::literal_number{l.is_float, l.integer, l.real});
}

template <typename T>
std::vector<typed_lookup<T>> floating_lookups(const std::vector<literal>& literals, op_t op)
{
    std::vector<typed_lookup<T>> out;
    if (op == op_t::equal) {
        for (const literal& l : literals) {
            // Only a literal that is a key's exact value equals it.
            const auto p = floating_place_of<T>(l);
            if (!p.nan && p.side == 0) {
                out.push_back(one<T>(p.key, op_t::equal).front());
            }
        }
        return out;
    }
    if (literals.empty()) {
        return out;
    }
    const auto p = floating_place_of<T>(literals[0]);
    if (p.nan) {
        return out;
    }
    // A negative side means the key lies below the literal, a positive one above it, and the
    // operator is made strict or inclusive to suit. For 16777217 on a float column, which has no
    // such value, a key of 16777216 has a negative side, so x < 16777217 becomes x <= 16777216.
    switch (op) {
    case op_t::less: return one<T>(p.key, p.side < 0 ? op_t::less_or_equal : op_t::less);
    case op_t::less_or_equal: return one<T>(p.key, p.side > 0 ? op_t::less : op_t::less_or_equal);
    case op_t::greater: return one<T>(p.key, p.side > 0 ? op_t::greater_or_equal : op_t::greater);
    case op_t::greater_or_equal: return one<T>(p.key, p.side < 0 ? op_t::greater : op_t::greater_or_equal);
    case op_t::between: {
        if (literals.size() < 2) {
            return out;
        }
        const auto q = floating_place_of<T>(literals[1]);
        if (q.nan) {
            return out;
        }
        // Both bounds inclusive: a key outside the range moves one key in.
        const T first = p.side < 0 ? sqx::impl::detail::next_floating(p.key, true) : p.key;
        const T last = q.side > 0 ? sqx::impl::detail::next_floating(q.key, false) : q.key;
        return two<T>(first, last);
    }
    default: return out;
    }
}

} // namespace

template <typename T>
std::vector<typed_lookup<T>> typed_lookups(const nd::array& values, op_t op)
{
    const std::vector<literal> literals = read_literals(values);
    // The 16-bit floating types are neither integral nor __int128, so they take the floating path
    // with float and double.
    if constexpr (is_integer_key_v<T>) {
        return integer_lookups<T>(literals, op);
    } else {
        return floating_lookups<T>(literals, op);
    }
}

#define MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(T)                                                                         \
    template std::vector<typed_lookup<T>> typed_lookups<T>(const nd::array&, op_t);
// The template is defined in this source file, so other files can link just the key types
// instantiated here; a new key type needs a line of its own.
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(bool)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(unsigned char)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(unsigned short)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(unsigned int)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(unsigned long)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(signed char)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(short)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(int)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(long)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(__int128)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(float)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(double)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(base::half)
MORVENIC_DEFINE_TYPED_LOOKUP_VALUES(base::bfloat16)

} // namespace morvenic::impl
