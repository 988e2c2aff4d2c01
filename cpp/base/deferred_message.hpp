#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

namespace base {

// The text of one log record, made when a sink first asks for it, so that a
// record every sink drops is never formatted. Shared by the sinks; any
// thread may ask, and the text is made once.
class deferred_message {
public:
    virtual ~deferred_message();
    deferred_message(const deferred_message&) = delete;
    deferred_message& operator=(const deferred_message&) = delete;

    // The formatted text; a format that does not fit its arguments gives the
    // bare format text.
    const std::string& text() const noexcept;

protected:
    explicit deferred_message(std::string format) noexcept : format_(std::move(format)) {}
    virtual std::string format() const = 0;

    const std::string format_;

private:
    mutable std::once_flag made_;
    mutable std::string text_;
};

// A message whose text is already made.
std::shared_ptr<const deferred_message> make_plain_message(std::string text);

namespace impl {

// Arguments are kept by value, text as an owned string: the record outlives
// the caller's arguments.
template <typename T>
using kept_argument_t =
    std::conditional_t<std::is_convertible_v<const T&, std::string_view>, std::string, std::decay_t<T>>;

template <typename... Kept>
class formatted_message final : public deferred_message {
public:
    template <typename... Args>
    explicit formatted_message(std::string_view format, const Args&... args)
        : deferred_message(std::string(format))
        , arguments_(args...)
    {
    }

private:
    std::string format() const override
    {
        return std::apply(
            [this](const auto&... kept) {
                return fmt::vformat(fmt::string_view(format_.data(), format_.size()), fmt::make_format_args(kept...));
            },
            arguments_);
    }

    std::tuple<Kept...> arguments_;
};

} // namespace impl

// A message formatted from `format` ("{}" placeholders) and copies of `args`
// when first asked for; without arguments the format is the text as it is.
template <typename... Args>
std::shared_ptr<const deferred_message> make_deferred_message(std::string_view format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return make_plain_message(std::string(format));
    } else {
        return std::make_shared<const impl::formatted_message<impl::kept_argument_t<std::decay_t<Args>>...>>(format,
                                                                                                             args...);
    }
}

} // namespace base
