#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

    // Hands an already formatted text to every sink. Never throws: a failing
    // sink does not stop the others.
    static void log_text(int level, std::string_view logger_name, std::string_view text) noexcept;

    // Formats `format` ("{}" placeholders; arguments beyond the placeholders are
    // not shown) and logs the text. Never throws: a format that does not fit its
    // arguments is logged as the bare format text.
    template <typename... Args>
    static void log(int level, std::string_view logger_name, std::string_view format, const Args&... args) noexcept
    {
        if (!has_adapters()) {
            return;
        }
        if constexpr (sizeof...(Args) == 0) {
            log_text(level, logger_name, format);
        } else {
            log_formatted(level, logger_name, format, fmt::make_format_args(args...));
        }
    }

private:
    static bool has_adapters() noexcept;
    static void log_formatted(int level, std::string_view logger_name, std::string_view format,
                              fmt::format_args args) noexcept;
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
