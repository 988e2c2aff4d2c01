#pragma once

#include <array>
#include <string_view>

namespace base::logger_names {

// The component loggers under which the system's code logs through the
// installed `base::logger_adapter` sinks.
inline constexpr std::string_view async = "morvenic.async";
inline constexpr std::string_view client = "morvenic.client";
inline constexpr std::string_view root = "morvenic";
inline constexpr std::string_view index = "morvenic.index";
inline constexpr std::string_view storage_azure = "morvenic.storage.azure";
inline constexpr std::string_view storage = "morvenic.storage";
inline constexpr std::string_view storage_google = "morvenic.storage.google";
inline constexpr std::string_view storage_local = "morvenic.storage.local";
inline constexpr std::string_view storage_memory = "morvenic.storage.memory";
inline constexpr std::string_view storage_s3 = "morvenic.storage.s3";
inline constexpr std::string_view sqx = "morvenic.sqx";
inline constexpr std::string_view visualizer = "morvenic.visualizer";

// All component loggers, in the order they are registered at load.
inline constexpr std::array<std::string_view, 12> all = {
    async,          client,        root,           index,      storage_azure, storage,
    storage_google, storage_local, storage_memory, storage_s3, sqx,           visualizer,
};

// The position of `name` in `all`, or -1 for any other name.
constexpr int index_of(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace base::logger_names
