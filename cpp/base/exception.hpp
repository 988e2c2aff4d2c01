#pragma once

#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace base {

// Named string parameters of a failure, ordered by key.
using exception_parameters = std::map<std::string, std::string>;

// Root of every error class of the system. The concrete class composes the
// whole message in its constructor; `what()` returns it unchanged. Condition
// classes add no virtual operation and, as a rule, no member.
class exception : public std::exception {
public:
    explicit exception(std::string message);
    exception(std::string message, exception_parameters parameters);

    exception(const exception&) = default;
    exception(exception&&) noexcept = default;
    exception& operator=(const exception&) = default;
    exception& operator=(exception&&) noexcept = default;
    ~exception() override;

    const char* what() const noexcept override;

    const std::string& message() const noexcept { return message_; }
    const exception_parameters& parameters() const noexcept { return parameters_; }

private:
    std::string message_;
    exception_parameters parameters_;
};

// Whether `error` holds an exception of class `E` (or one derived from it).
template <typename E>
bool holds(const std::exception_ptr& error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The `what()` text of the exception `error` holds; `fallback` for one that
// is not a `std::exception` (or for none).
std::string exception_text(const std::exception_ptr& error, std::string_view fallback = "Unknown Error");

// Joins message pieces the way composed error texts are written: every piece,
// the last one included, is followed by one space.
std::string compose_message(std::initializer_list<std::string_view> pieces);

// A file could not be mapped into memory.
class mmap_failed : public exception {
public:
    explicit mmap_failed(std::string_view path);
};

} // namespace base
