#include "base/trace_context.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace base {

trace_scope_token::trace_scope_token(trace_scope_token&& other) noexcept
    : value_(std::exchange(other.value_, nullptr))
    , end_(std::exchange(other.end_, nullptr))
{
}

trace_scope_token& trace_scope_token::operator=(trace_scope_token&& other) noexcept
{
    if (this != &other) {
        reset();
        value_ = std::exchange(other.value_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
}

trace_scope_token::~trace_scope_token()
{
    reset();
}

void trace_scope_token::reset() noexcept
{
    if (auto end = std::exchange(end_, nullptr)) {
        end(std::exchange(value_, nullptr));
    }
}

trace_context_snapshot::~trace_context_snapshot() = default;

namespace {

// Every task queued by a read captures the context under this lock, so a
// fork may catch another thread holding it.
struct provider_slot {
    base::fork_safe_mutex mutex;
    std::shared_ptr<const trace_context_provider> provider;
    trace_context_ptr no_trace;
    std::atomic<bool> installed{false};
};

provider_slot& slot()
{
    // Never destroyed: tasks may capture contexts during static destruction.
    static auto* instance = new provider_slot;
    return *instance;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const slot_made_at_load = &slot();

} // namespace

trace_context_ptr capture_trace_context()
{
    auto& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::shared_ptr<const trace_context_provider> provider;
    {
        std::lock_guard lock(s.mutex);
        provider = s.provider;
    }
    if (!provider || !*provider) {
        return nullptr;
    }
    return (*provider)();
}

trace_scope_token activate_trace_context(const trace_context_ptr& snapshot)
{
    return snapshot ? snapshot->activate() : trace_scope_token{};
}

trace_scope_token activate_no_trace_context()
{
    auto& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) {
        return {};
    }
    trace_context_ptr no_trace;
    {
        std::lock_guard lock(s.mutex);
        no_trace = s.no_trace;
    }
    return activate_trace_context(no_trace);
}

void install_trace_context_provider(trace_context_provider provider, trace_context_ptr no_trace)
{
    auto& s = slot();
    auto installed = std::make_shared<const trace_context_provider>(std::move(provider));
    {
        // The replaced provider goes with `installed`, after the lock: its
        // release may need locks of its own.
        std::lock_guard lock(s.mutex);
        s.provider.swap(installed);
        s.no_trace.swap(no_trace);
    }
    s.installed.store(true, std::memory_order_release);
}

void remove_trace_context_provider()
{
    auto& s = slot();
    s.installed.store(false, std::memory_order_release);
    std::shared_ptr<const trace_context_provider> old;
    trace_context_ptr old_no_trace;
    {
        std::lock_guard lock(s.mutex);
        old = std::move(s.provider);
        old_no_trace = std::move(s.no_trace);
    }
}

} // namespace base
