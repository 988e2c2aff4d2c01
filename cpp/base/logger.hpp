#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/deferred_message.hpp"

namespace base {

// Log levels as the registry hands them to every sink.
namespace log_level {
inline constexpr int debug = 0;
inline constexpr int info = 1;
inline constexpr int warning = 2;
inline constexpr int error = 3;
} // namespace log_level

// A log sink: the Python logging bridge, the telemetry log bridge, a test sink.
class logger_adapter {
public:
    virtual ~logger_adapter();
    virtual std::string name() const = 0;
    virtual void log(int level, const std::string& logger_name, const std::string& message) = 0;

    // Whether the sink would keep a record of `level` from `logger_name`;
    // the registry neither formats nor hands out a record that no sink
    // wants. Called from any thread, often: it must be cheap and never wait.
    // A sink whose answer changes calls `logger_registry::refresh_filter`.
    virtual bool wants(int level, std::string_view logger_name) const noexcept;
    // Receives a record whose text is made when first asked for; by default
    // the text is made at once and passed to `log`.
    virtual void log_deferred(int level, const std::string& logger_name,
                              std::shared_ptr<const deferred_message> message);
};

// The process-wide list of sinks. Each log call formats its message once and
// hands (level, logger name, text) to every sink in the order they were added.
// Sinks may be added and removed while other threads log: a log call works on
// the list as it was when the call started.
class logger_registry {
public:
    static void add(std::shared_ptr<logger_adapter> adapter);
    // Removes every sink of that name; returns how many were removed.
    static std::size_t remove(std::string_view name);
    static void clear();
    static std::vector<std::shared_ptr<logger_adapter>> adapters();

    // Hands an already formatted text to every sink that wants it. Never
    // throws: a failing sink does not stop the others.
    static void log_text(int level, std::string_view logger_name, std::string_view text) noexcept;

    // Logs `format` ("{}" placeholders; arguments beyond the placeholders are
    // not shown) with copies of `args`, formatted once, when the first sink
    // asks for the text. Never throws: a format that does not fit its
    // arguments is logged as the bare format text. A record that no sink
    // wants costs one lookup: nothing is copied, formatted or queued.
    template <typename... Args>
    static void log(int level, std::string_view logger_name, std::string_view format, const Args&... args) noexcept
    {
        if (!wanted(level, logger_name)) {
            return;
        }
        try {
            dispatch(level, logger_name, make_deferred_message(format, args...));
        } catch (...) {
        }
    }

    // Whether any sink wants records of `level` from `logger_name`, as the
    // sinks last answered: for the component loggers the answer is cached,
    // other names are always handed to the sinks.
    static bool wanted(int level, std::string_view logger_name) noexcept;
    // Asks every sink again what it wants. Called on every change of the
    // list, and by a sink whose answer changed.
    static void refresh_filter() noexcept;

private:
    static void dispatch(int level, std::string_view logger_name,
                         std::shared_ptr<const deferred_message> message) noexcept;
};

template <typename... Args>
void log_debug(std::string_view logger_name, std::string_view format, const Args&... args) noexcept
{
    logger_registry::log(log_level::debug, logger_name, format, args...);
}

template <typename... Args>
void log_info(std::string_view logger_name, std::string_view format, const Args&... args) noexcept
{
    logger_registry::log(log_level::info, logger_name, format, args...);
}

template <typename... Args>
void log_warning(std::string_view logger_name, std::string_view format, const Args&... args) noexcept
{
    logger_registry::log(log_level::warning, logger_name, format, args...);
}

template <typename... Args>
void log_error(std::string_view logger_name, std::string_view format, const Args&... args) noexcept
{
    logger_registry::log(log_level::error, logger_name, format, args...);
}

} // namespace base
