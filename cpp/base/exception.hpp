#pragma once

#include <concepts>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

namespace impl {

// `text` with each "{}" replaced by the next of `fields`, in order.
std::string fill_message(std::string_view text, std::initializer_list<std::string> fields);

inline std::string message_field(std::string_view text)
{
    return std::string(text);
}

template <std::integral I>
    requires(!std::is_same_v<I, char> && !std::is_same_v<I, bool>)
std::string message_field(I number)
{
    return std::to_string(number);
}

template <typename Signature>
struct message_parameters;

// The constructor of a class with a message text takes exactly the listed
// parameters; each argument is converted to its parameter first.
template <typename... P>
struct message_parameters<void(P...)> {
    template <typename... A>
    static constexpr bool accepts()
    {
        if constexpr (sizeof...(A) != sizeof...(P)) {
            return false;
        } else {
            return (std::is_convertible_v<A, P> && ...);
        }
    }

    template <typename... A>
    static std::string fill(std::string_view text, A&&... arguments)
    {
        return fill_message(text, {message_field(static_cast<P>(std::forward<A>(arguments)))...});
    }
};

} // namespace impl

} // namespace base

// The two ways an error class is declared. A class whose message the thrower
// writes takes its parent's constructors:
//   BASE_EXCEPTION_CLASS(write_exception, exception);
// A class with a message of its own is made from the parameters listed after
// the text, which fill its "{}" fields in order (strings and integers; a
// parameter of another type is written by a `message_field(T)` overload in
// T's own namespace):
//   BASE_EXCEPTION_TEXT(column_already_exists, exception, "Column '{}' already exists", std::string_view);
//   BASE_EXCEPTION_TEXT(division_by_zero, exception, "Division by zero.");
// A class that carries members, has several constructors or composes its
// text in another way is written out in full.
#define BASE_EXCEPTION_CLASS(name, parent)                                                                             \
    class name : public parent {                                                                                       \
        using parent_ = parent;                                                                                        \
                                                                                                                       \
    public:                                                                                                            \
        using parent_::parent_;                                                                                        \
    }

#define BASE_EXCEPTION_TEXT(name, parent, text, ...)                                                                   \
    class name : public parent {                                                                                       \
        using parameters_ = ::base::impl::message_parameters<void(__VA_ARGS__)>;                                       \
                                                                                                                       \
    public:                                                                                                            \
        template <typename... A>                                                                                       \
            requires(parameters_::template accepts<A...>())                                                            \
        explicit name(A&&... arguments) : parent(parameters_::fill(text, std::forward<A>(arguments)...))               \
        {                                                                                                              \
        }                                                                                                              \
    }

namespace base {

// A file could not be mapped into memory.
BASE_EXCEPTION_TEXT(mmap_failed, exception, "Can't open file '{}' for mmap.", std::string_view);

} // namespace base
