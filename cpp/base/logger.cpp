#include "base/logger.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include <pthread.h>

namespace base {

logger_adapter::~logger_adapter() = default;

namespace {

using adapter_list = std::vector<std::shared_ptr<logger_adapter>>;

// Copy-on-write list: writers replace the whole list under the mutex, readers
// take a reference to the current one and iterate without holding the mutex.
struct registry_state {
    std::mutex mutex;
    std::shared_ptr<const adapter_list> list = std::make_shared<const adapter_list>();
    std::atomic<std::size_t> count{0};
};

registry_state* instance = nullptr;

// A fork may catch another thread holding the mutex; only the forking thread
// lives on in the child, so the child starts with a fresh mutex.
void reset_mutex_in_child()
{
    new (&instance->mutex) std::mutex();
}

registry_state& state()
{
    // Never destroyed, so sinks stay reachable from exit handlers and late threads.
    static registry_state* const created = [] {
        instance = new registry_state;
        ::pthread_atfork(nullptr, nullptr, reset_mutex_in_child);
        return instance;
    }();
    return *created;
}

std::shared_ptr<const adapter_list> snapshot()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.list;
}

void publish(registry_state& s, adapter_list list)
{
    s.count.store(list.size(), std::memory_order_release);
    s.list = std::make_shared<const adapter_list>(std::move(list));
}

} // namespace

void logger_registry::add(std::shared_ptr<logger_adapter> adapter)
{
    if (!adapter) {
        return;
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    adapter_list list = *s.list;
    list.push_back(std::move(adapter));
    publish(s, std::move(list));
}

std::size_t logger_registry::remove(std::string_view name)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    adapter_list list = *s.list;
    const auto removed = std::erase_if(list, [&](const auto& a) { return a->name() == name; });
    if (removed != 0) {
        publish(s, std::move(list));
    }
    return removed;
}

void logger_registry::clear()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    publish(s, {});
}

std::vector<std::shared_ptr<logger_adapter>> logger_registry::adapters()
{
    return *snapshot();
}

bool logger_registry::has_adapters() noexcept
{
    return state().count.load(std::memory_order_acquire) != 0;
}

void logger_registry::log_text(int level, std::string_view logger_name, std::string_view text) noexcept
{
    try {
        const auto list = snapshot();
        if (list->empty()) {
            return;
        }
        const std::string name(logger_name);
        const std::string message(text);
        for (const auto& adapter : *list) {
            try {
                adapter->log(level, name, message);
            } catch (...) {
                // A sink that fails must not fail the code that logs.
            }
        }
    } catch (...) {
    }
}

void logger_registry::log_formatted(int level, std::string_view logger_name, std::string_view format,
                                    fmt::format_args args) noexcept
{
    try {
        std::string text;
        try {
            text = fmt::vformat(fmt::string_view(format.data(), format.size()), args);
        } catch (const fmt::format_error&) {
            text.assign(format);
        }
        log_text(level, logger_name, text);
    } catch (...) {
    }
}

} // namespace base
