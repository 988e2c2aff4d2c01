#include "hsql/number_array.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "hsql/scanner_support.hpp"

namespace hsql::impl {

namespace {

bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// The end of the number starting at `at`, in the forms the scanner's match
// allows (digits, an optional point and digits, an optional exponent), and
// whether it is a float: a point or an exponent was written.
const char* number_end(const char* at, bool& is_float) noexcept
{
    is_float = false;
    while (is_digit(*at)) {
        ++at;
    }
    if (*at == '.') {
        is_float = true;
        ++at;
        while (is_digit(*at)) {
            ++at;
        }
    }
    if (*at == 'e' || *at == 'E') {
        is_float = true;
        ++at;
        if (*at == '+' || *at == '-') {
            ++at;
        }
        while (is_digit(*at)) {
            ++at;
        }
    }
    return at;
}

// The literal of the number written at [begin, end), made in the block of
// `array`, or nullptr where the integer is out of range.
Expr* number_node(Expr& array, const char* begin, const char* end, bool is_float)
{
    if (is_float) {
        Expr* node = array.make_in_block(ExprKind::float_literal);
        node->float_value = float_value(begin, static_cast<std::size_t>(end - begin));
        return node;
    }
    // The scanner's integer conversion: the base from the prefix, stopping at
    // the first digit the base lacks (what follows the digits is never a
    // digit, so the conversion ends within them).
    errno = 0;
    const long long value = std::strtoll(begin, nullptr, 0);
    if (errno != 0) {
        return nullptr;
    }
    Expr* node = array.make_in_block(ExprKind::int_literal);
    node->int_value = value;
    return node;
}

constexpr std::string_view smallest_magnitude = "9223372036854775808";

} // namespace

Expr* number_array(const char* text, std::size_t length)
{
    const char* at = static_cast<const char*>(std::memchr(text, '[', length)) + 1;
    const char* const close = text + length - 1;
    // Every element is a literal, under a negation where a minus sign was
    // written: the minus signs bound the negations (an exponent's sign is
    // counted too).
    std::size_t elements = 1;
    std::size_t minus_signs = 0;
    for (const char* c = at; c < close; ++c) {
        elements += *c == ',' ? 1 : 0;
        minus_signs += *c == '-' ? 1 : 0;
    }
    // The nodes are made in one block held by the array node; each is in the
    // list before the next can fail, so the array node releases them all.
    auto array = std::make_unique<Expr>(ExprKind::array);
    array->list = new std::vector<Expr*>();
    array->list->reserve(elements);
    array->reserve_node_block(elements + minus_signs);
    while (at < close) {
        while (is_space(*at)) {
            ++at;
        }
        const bool minus = *at == '-';
        if (minus) {
            ++at;
        }
        const bool joined = minus && is_digit(*at);
        while (is_space(*at)) {
            ++at;
        }
        bool is_float = false;
        const char* const end = number_end(at, is_float);
        Expr* element = nullptr;
        if (joined && static_cast<std::size_t>(end - at) >= smallest_magnitude.size() &&
            std::string_view(at, smallest_magnitude.size()) == smallest_magnitude) {
            // -9223372036854775808 is one integer token, not a negation;
            // digits or an exponent after it are tokens of their own.
            if (static_cast<std::size_t>(end - at) != smallest_magnitude.size()) {
                return nullptr;
            }
            element = array->make_in_block(ExprKind::int_literal);
            element->int_value = INT64_MIN;
        } else {
            Expr* const number = number_node(*array, at, end, is_float);
            if (number == nullptr) {
                return nullptr;
            }
            element = number;
            if (minus) {
                element = array->make_in_block(ExprKind::operator_);
                element->op = OperatorKind::negate;
                element->first = number;
            }
        }
        array->list->push_back(element);
        at = end;
        while (is_space(*at)) {
            ++at;
        }
        ++at; // the comma, or the closing bracket
    }
    return array.release();
}

} // namespace hsql::impl
