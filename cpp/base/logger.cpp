#include "base/logger.hpp"

#include "base/logger_child.hpp"
#include "base/logger_names.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>

namespace base {

logger_adapter::~logger_adapter() = default;

bool logger_adapter::wants(int, std::string_view) const noexcept
{
    return true;
}

void logger_adapter::log_deferred(int level, const std::string& logger_name,
                                  std::shared_ptr<const deferred_message> message)
{
    log(level, logger_name, message->text());
}

namespace {

using adapter_list = std::vector<std::shared_ptr<logger_adapter>>;

// Bit i of a filter entry: some sink wants level i (0 to 3); bit 4: some
// sink wants the other level values.
constexpr int other_level_bit = 4;
constexpr std::uint8_t every_level = 0x1f;
constexpr std::size_t other_names = logger_names::all.size();

int level_bit(int level) noexcept
{
    return level >= log_level::debug && level <= log_level::error ? level : other_level_bit;
}

// Copy-on-write list: writers replace the whole list under the mutex, readers
// take a reference to the current one and iterate without holding the mutex.
// The filter holds, per component logger (and one entry for every other
// name), the levels that some sink wants; it is recomputed under the mutex.
struct registry_state {
    std::mutex mutex;
    std::shared_ptr<const adapter_list> list = std::make_shared<const adapter_list>();
    std::array<std::atomic<std::uint8_t>, other_names + 1> filter{};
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

// Under the mutex.
void compute_filter(registry_state& s) noexcept
{
    for (std::size_t i = 0; i <= other_names; ++i) {
        std::uint8_t levels = 0;
        for (const auto& adapter : *s.list) {
            if (i == other_names) {
                levels = every_level;
                break;
            }
            for (int level = log_level::debug; level <= other_level_bit; ++level) {
                // 4 stands for every value outside 0 to 3.
                if (adapter->wants(level, logger_names::all[i])) {
                    levels |= static_cast<std::uint8_t>(1u << level);
                }
            }
        }
        s.filter[i].store(levels, std::memory_order_release);
    }
}

// Under the mutex. Returns the previous list, which the caller releases
// after unlocking: a sink's destructor may wait for a thread that itself
// refreshes the filter.
std::shared_ptr<const adapter_list> publish(registry_state& s, adapter_list list)
{
    auto previous = std::exchange(s.list, std::make_shared<const adapter_list>(std::move(list)));
    compute_filter(s);
    return previous;
}

} // namespace

void logger_registry::add(std::shared_ptr<logger_adapter> adapter)
{
    if (!adapter) {
        return;
    }
    auto& s = state();
    std::shared_ptr<const adapter_list> previous;
    std::lock_guard lock(s.mutex);
    adapter_list list = *s.list;
    list.push_back(std::move(adapter));
    previous = publish(s, std::move(list));
}

std::size_t logger_registry::remove(std::string_view name)
{
    auto& s = state();
    adapter_list removed_adapters;
    std::shared_ptr<const adapter_list> previous;
    std::lock_guard lock(s.mutex);
    adapter_list list = *s.list;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->name() == name) {
            removed_adapters.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    if (!removed_adapters.empty()) {
        previous = publish(s, std::move(list));
    }
    return removed_adapters.size();
}

void logger_registry::clear()
{
    auto& s = state();
    std::shared_ptr<const adapter_list> previous;
    std::lock_guard lock(s.mutex);
    previous = publish(s, {});
}

void forget_log_sinks_of_parent() noexcept
{
    auto& s = state();
    new (&s.mutex) std::mutex();
    // Kept for the life of the process: no destructor of theirs ever runs.
    static auto* const forgotten = new std::vector<std::shared_ptr<const adapter_list>>;
    try {
        auto empty = std::make_shared<const adapter_list>();
        forgotten->push_back(s.list);
        s.list = std::move(empty);
    } catch (...) {
        return; // out of memory: the inherited sinks stay listed
    }
    compute_filter(s);
}

std::vector<std::shared_ptr<logger_adapter>> logger_registry::adapters()
{
    return *snapshot();
}

bool logger_registry::wanted(int level, std::string_view logger_name) noexcept
{
    const int index = logger_names::index_of(logger_name);
    const auto slot = index < 0 ? other_names : static_cast<std::size_t>(index);
    return (state().filter[slot].load(std::memory_order_acquire) >> level_bit(level) & 1u) != 0;
}

void logger_registry::refresh_filter() noexcept
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    compute_filter(s);
}

void logger_registry::log_text(int level, std::string_view logger_name, std::string_view text) noexcept
{
    if (!wanted(level, logger_name)) {
        return;
    }
    try {
        dispatch(level, logger_name, make_plain_message(std::string(text)));
    } catch (...) {
    }
}

void logger_registry::dispatch(int level, std::string_view logger_name,
                               std::shared_ptr<const deferred_message> message) noexcept
{
    try {
        const auto list = snapshot();
        const std::string name(logger_name);
        for (const auto& adapter : *list) {
            try {
                if (adapter->wants(level, logger_name)) {
                    adapter->log_deferred(level, name, message);
                }
            } catch (...) {
                // A sink that fails must not fail the code that logs.
            }
        }
    } catch (...) {
    }
}

} // namespace base
