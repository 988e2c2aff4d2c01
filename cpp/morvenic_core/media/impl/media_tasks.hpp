#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"

// Shared plumbing of the media conversions: the queue their slow work runs
// on, the join of per-row results and access to the bytes of a value.
namespace morvenic_core::impl {

// Media work runs behind everything that has a preference.
inline constexpr std::int32_t media_task_priority = 2147483647;

// The general background queue of the process; until one is published, a
// pool of max(4, usable CPUs) threads made on first use.
async::queue media_work_queue();

// Runs `work` (returning nd::array) as one task on the media queue.
template <typename F>
async::promise<nd::array> run_media_task(F&& work)
{
    return async::run_on_bg_queue(media_work_queue(), std::forward<F>(work), media_task_priority);
}

async::promise<nd::array> ready(nd::array value);

template <typename E>
async::promise<nd::array> failed(E error)
{
    return async::make_error_promise<nd::array>(std::make_exception_ptr(std::move(error)));
}

// Whether every promise already holds its value.
bool all_fulfilled(const std::vector<async::promise<nd::array>>& promises);

// One promise for all rows: a dynamic array of their results in row order,
// or the failure of a row.
async::promise<nd::array> join_rows(std::vector<async::promise<nd::array>> rows);

// The number of rows of a batch: its first extent; none for a null array, a
// shape without dimensions or the dynamic marker.
std::uint64_t row_count(const nd::array& batch);

// Calls check(row) for every row that is not None of a batch of differently
// shaped rows. Such a batch reports the dtype and rank of its first row
// only, so a kind that checks a batch by its dtype or rank checks the other
// rows here; a batch of one shape describes all its rows and has none.
template <typename F>
void check_rows_of_dynamic_batch(const nd::array& batch, F&& check)
{
    if (!batch.is_dynamic()) {
        return;
    }
    const std::uint64_t n = row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = batch[i];
        if (!row.is_null_value()) {
            check(row);
        }
    }
}

// The contiguous bytes of a value, kept alive by the buffer's owner. A null
// array and a None value hold no bytes.
base::read_buffer bytes_of(const nd::array& value);

bool is_none(const nd::array& value) noexcept;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) noexcept;

} // namespace morvenic_core::impl
