/*
 * Stores the message and parameters of an error, builds message texts from pieces or placeholders,
 * and reads the text back out of an exception_ptr.
 */
#include "base/exception.hpp"

#include <utility>

namespace base {

exception::exception(std::string message) : message_(std::move(message)) {}

exception::exception(std::string message, exception_parameters parameters)
    : message_(std::move(message))
    , parameters_(std::move(parameters))
{
}

exception::~exception() = default;

const char* exception::what() const noexcept
{
    return message_.c_str();
}

std::string compose_message(std::initializer_list<std::string_view> pieces)
{
    std::size_t length = 0;
    for (auto piece : pieces) {
        // The extra one is for the trailing space: "a" and "bc" reserve 5 and give "a bc ".
        length += piece.size() + 1;
    }
    std::string text;
    text.reserve(length);
    for (auto piece : pieces) {
        text.append(piece);
        text.push_back(' ');
    }
    return text;
}

namespace impl {

std::string fill_message(std::string_view text, std::initializer_list<std::string> fields)
{
    std::string message;
    auto field = fields.begin();
    std::size_t from = 0;
    // The search resumes after each placeholder in `text`, so a "{}" inside a field is not filled.
    // Surplus fields are dropped and surplus placeholders stay: "a{}b{}" with the one field "x"
    // gives "axb{}".
    for (std::size_t at = text.find("{}"); at != std::string_view::npos && field != fields.end();
         at = text.find("{}", from)) {
        message.append(text.substr(from, at - from)).append(*field++);
        from = at + 2;
    }
    message.append(text.substr(from));
    return message;
}

} // namespace impl

std::string exception_text(const std::exception_ptr& error, std::string_view fallback)
{
    if (error) {
        try {
            // Rethrowing is how the held exception's type is reached; a null pointer must not get
            // here.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
    }
    return std::string(fallback);
}

} // namespace base
