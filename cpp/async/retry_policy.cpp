#include "async/retry_policy.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "async/promise.hpp"
#include "async/retryable_promise.hpp"

namespace async {

namespace {

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ull;

std::atomic<bool (*)(const std::exception_ptr&)> storage_predicate{nullptr};

} // namespace

backoff_state backoff_state::seeded(std::int64_t initial_delay_ms, std::int64_t max_delay_ms, double jitter)
{
    const std::uint64_t seed = impl::random_id();
    return {initial_delay_ms, max_delay_ms, jitter, seed == 0 ? golden_gamma : seed};
}

retry_policy::retry_policy(std::int64_t deadline, std::int32_t attempts)
    : max_attempts(attempts)
    , deadline_ms(deadline)
    , deadline_enforced(true)
    , initial_delay_ms(25)
    , max_delay_ms(1000)
    , jitter(1.0)
    , is_retryable(&impl::is_retryable_storage_error)
{
}

std::int64_t retry_policy::next_delay(backoff_state& backoff, std::int32_t n)
{
    if (n < 0 || backoff.initial_delay_ms <= 0) {
        return 0;
    }
    std::int64_t d = backoff.initial_delay_ms;
    if (backoff.max_delay_ms > 0) {
        for (std::int32_t i = 0; i < n && d < backoff.max_delay_ms; ++i) {
            d = d > backoff.max_delay_ms / 2 ? backoff.max_delay_ms : d * 2;
        }
        d = std::min(d, backoff.max_delay_ms);
        if (d <= 0) {
            return 0;
        }
    }
    const double j = std::clamp(backoff.jitter, 0.0, 1.0);
    const auto share = static_cast<std::int64_t>(static_cast<double>(d) * j);
    if (share == 0) {
        return d;
    }
    backoff.random_state += golden_gamma;
    std::uint64_t z = backoff.random_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return (d - share) + static_cast<std::int64_t>(z % (static_cast<std::uint64_t>(share) + 1));
}

void set_storage_retry_predicate(bool (*predicate)(const std::exception_ptr&)) noexcept
{
    storage_predicate.store(predicate, std::memory_order_release);
}

namespace impl {

void run_trampolined(task_function step)
{
    thread_local std::vector<task_function>* deferred = nullptr;
    if (deferred != nullptr) {
        deferred->push_back(std::move(step));
        return;
    }
    std::vector<task_function> steps;
    deferred = &steps;
    struct reset_on_exit {
        std::vector<task_function>*& target;
        ~reset_on_exit() { target = nullptr; }
    } reset{deferred};
    step();
    while (!steps.empty()) {
        task_function next = std::move(steps.back());
        steps.pop_back();
        next();
    }
}

bool is_retryable_storage_error(const std::exception_ptr& error)
{
    auto* predicate = storage_predicate.load(std::memory_order_acquire);
    return predicate != nullptr && predicate(error);
}

} // namespace impl

} // namespace async
