/*
 * Makes a message's text on first request and returns the same stored string to later callers,
 * with the bare format as the fallback on failure.
 */
#include "base/deferred_message.hpp"

namespace base {

namespace {

class plain_message final : public deferred_message {
public:
    explicit plain_message(std::string text) noexcept : deferred_message(std::move(text)) {}

private:
    std::string format() const override { return format_; }
};

} // namespace

deferred_message::~deferred_message() = default;

const std::string& deferred_message::text() const noexcept
{
    try {
        std::call_once(made_, [this] {
            try {
                text_ = format();
            } catch (const fmt::format_error&) {
                // Caught inside call_once, so the flag is set and the bad format is not retried;
                // an exception that escapes leaves it unset, and the next call tries again.
                text_ = format_;
            }
        });
    } catch (...) {
        // Out of memory while formatting: the record shows its format.
        return format_;
    }
    return text_;
}

std::shared_ptr<const deferred_message> make_plain_message(std::string text)
{
    return std::make_shared<const plain_message>(std::move(text));
}

} // namespace base
