/*
 * Carries per-row media work from a value to one joined result. Slow conversions go to the queue
 * chosen here, while results already at hand are wrapped as fulfilled promises; the join accepts a
 * mix of both and keeps row order. Tasks read their input through a buffer that owns the evaluated
 * array.
 */
#include "morvenic_core/media/impl/media_tasks.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "async/bg_queue.hpp"
#include "async/when_all.hpp"
#include "base/system_resources.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic_core::impl {

async::queue media_work_queue()
{
    // Asked again on every call, so a queue published later takes over from the fallback for new
    // work.
    if (auto published = async::general_bg_queue()) {
        return published;
    }
    // Never destroyed: its threads may still run while the process exits.
    static auto* mutex = new std::mutex;
    static auto* fallback = new async::queue;
    std::lock_guard lock(*mutex);
    // The test and the creation share the lock, so that two first callers cannot each start a
    // pool.
    if (!*fallback) {
        *fallback = async::bg_queue(std::max(4, base::cpu_count()));
    }
    return *fallback;
}

async::promise<nd::array> ready(nd::array value)
{
    return async::make_fulfilled_promise(std::move(value));
}

bool all_fulfilled(const std::vector<async::promise<nd::array>>& promises)
{
    // A failed promise counts as not fulfilled: join_rows would otherwise rethrow from get() on
    // the caller's thread instead of returning a failed promise. An empty vector gives true, so a
    // batch of no rows joins at once.
    return std::all_of(promises.begin(), promises.end(),
                       [](const auto& p) { return p.is_ready() && !p.has_exception(); });
}

async::promise<nd::array> join_rows(std::vector<async::promise<nd::array>> rows)
{
    if (all_fulfilled(rows)) {
        // Rows converted on the caller's thread are joined there, without
        // the continuations a pending row needs.
        icm::vector<nd::array> list;
        list.reserve(rows.size());
        for (auto& row : rows) {
            list.push_back(row.get());
        }
        return ready(nd::impl::make_dynamic_array(std::move(list)));
    }
    return async::when_all(std::move(rows))
        .then(
            [](std::vector<nd::array>&& results) {
                icm::vector<nd::array> list;
                list.reserve(results.size());
                for (auto& r : results) {
                    list.push_back(std::move(r));
                }
                return nd::impl::make_dynamic_array(std::move(list));
            },
            async::continuation_target::any_thread());
}

std::uint64_t row_count(const nd::array& batch)
{
    if (batch.is_null() || batch.ndim() == 0 || batch.is_null_value()) {
        return 0;
    }
    const auto s = batch.shape();
    if (s.is_dynamic() || s.empty()) {
        return 0;
    }
    return batch.size();
}

base::read_buffer bytes_of(const nd::array& value)
{
    if (value.is_null() || value.is_null_value()) {
        return {};
    }
    auto evaluated = std::make_shared<const nd::array>(nd::eval(value));
    // The span points into the array held by `evaluated`, which becomes the buffer's owner;
    // without it the bytes of a temporary result would dangle.
    const auto span = evaluated->data();
    return base::read_buffer(span.data(), span.size(), std::move(evaluated));
}

bool is_none(const nd::array& value) noexcept
{
    return value.is_null() || value.is_null_value();
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) noexcept
{
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace morvenic_core::impl
