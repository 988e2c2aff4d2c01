#pragma once

// Reads of damaged input. Each must give the right value or one of the
// errors the reader names for bad input; anything else (a standard library
// error out of an unchecked length, an allocation of a wild size) is a fault,
// which these helpers report with the exception's type and text.

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace test_support {

// The demangled type of the exception being handled; call inside a catch.
inline std::string current_exception_type()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return "no exception";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
    std::free(demangled);
    return name;
}

// Whether `error` is (or derives from) one of `Errors`.
template <typename Error, typename... Rest>
bool is_one_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        if constexpr (sizeof...(Rest) > 0) {
            return is_one_of<Rest...>(error);
        } else {
            return false;
        }
    }
}

// Calls `read`: its value, or nullopt when it threw one of `Errors`. Any
// other exception fails the test and gives nullopt too.
template <typename... Errors, typename F>
auto value_or_named_error(F&& read) -> std::optional<std::invoke_result_t<F&>>
{
    try {
        return read();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!is_one_of<Errors...>(error)) {
            std::string text;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            ADD_FAILURE() << "unexpected " << current_exception_type() << ": " << text;
        }
        return std::nullopt;
    }
}

// Calls `read`, which must throw one of `Errors`; a value or any other
// exception fails the test.
template <typename... Errors, typename F>
void expect_named_error(F&& read)
{
    bool returned = false;
    (void)value_or_named_error<Errors...>([&] {
        (void)read();
        returned = true;
        return 0;
    });
    EXPECT_FALSE(returned) << "the read gave a value";
}

} // namespace test_support
