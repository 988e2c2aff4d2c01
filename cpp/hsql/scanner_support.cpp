#include "hsql/scanner_support.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>

namespace hsql::impl {

namespace {

thread_local int allocations_until_failure = 0;
thread_local void* last_block = nullptr;

void* remembered(void* block) noexcept
{
    if (block != nullptr) {
        last_block = block;
    }
    return block;
}

bool allocation_fails() noexcept
{
    if (allocations_until_failure == 0) {
        return false;
    }
    return --allocations_until_failure == 0;
}

} // namespace

void scanner_fatal_error(const char* message)
{
    throw scanner_failure(message);
}

double float_value(const char* text, std::size_t length) noexcept
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error == std::errc() && end == text + length) {
        return value;
    }
    // Out of range: the conversion leaves the value unset, and the C
    // library's gives the infinity or zero it rounds to. The "C" locale
    // keeps the point a decimal point whatever the process has set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text, length);
    return c_locale != nullptr ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

void* scanner_allocate(std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::malloc(size));
}

void* scanner_reallocate(void* block, std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::realloc(block, size));
}

void scanner_free(void* block) noexcept
{
    std::free(block);
}

void* last_scanner_allocation() noexcept
{
    return last_block;
}

} // namespace hsql::impl

namespace hsql::testing {

void fail_scanner_allocation(int nth) noexcept
{
    impl::allocations_until_failure = nth;
}

} // namespace hsql::testing
