#include "base/exception.hpp"

#include <utility>

namespace base {

exception::exception(std::string message)
    : message_(std::move(message))
{
}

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

mmap_failed::mmap_failed(std::string_view path)
    : exception(std::string("Can't open file '").append(path).append("' for mmap."))
{
}

std::string exception_text(const std::exception_ptr& error, std::string_view fallback)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
    }
    return std::string(fallback);
}

} // namespace base
