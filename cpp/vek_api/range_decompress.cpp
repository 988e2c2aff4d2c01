/*
 * Decodes a row range of a sample-compressed tensor in the background and delivers it as one
 * dynamic array. The load callback first sorts the rows into stored bytes, null values and
 * failures, then queues one decode step for each row that has bytes. Every outcome goes through
 * row_done or fail_range, which share the request state: its mutex guards the row slots, the
 * completed count and the failed flag. The range settles with the last finished row or with the
 * first failure, and both paths revoke the load before they settle the promise.
 */
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "async/queue.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "vek/errors.hpp"
#include "vek/request_revocation.hpp"
#include "vek_api/request_handles.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

namespace {

using impl::vek_range_decompress_state_t;
using range_data = impl::request_state<nd::array, vek_range_decompress_state_t>;
using range_result = async::handle_base<nd::array, vek_range_decompress_state_t>;

// The first failure fails the range and gives its load back.
void fail_range(const std::shared_ptr<range_data>& data, std::exception_ptr error)
{
    {
        std::lock_guard lock(data->extra.mutex);
        // The flag turns once under the lock, so when several rows fail at the same time only one
        // of them reaches set_exception. A failed row is never counted in row_done, so the count
        // cannot reach the full range afterwards.
        if (data->extra.failed) {
            return;
        }
        data->extra.failed = true;
    }
    // The lock is already released here, so whatever the revoke or the settled promise runs can
    // take the mutex again.
    data->extra.revoke();
    range_result(data).set_exception(error);
}

// Counts a row done; the last one fulfils the range with its rows.
void row_done(const std::shared_ptr<range_data>& data, std::size_t slot, nd::array value)
{
    auto& state = data->extra;
    icm::vector<nd::array> rows;
    {
        std::lock_guard lock(state.mutex);
        if (state.failed || state.cancelled.load()) {
            return;
        }
        // The slot is the row's offset in the range, so the result keeps row order whatever order
        // the steps finish in.
        state.rows[slot] = std::move(value);
        // With three rows the calls bring the count to 1, 2 and 3, and only the third goes on. The
        // size must be read before the rows are moved out below.
        if (++state.completed != state.rows.size()) {
            return;
        }
        rows = std::move(state.rows);
    }
    state.revoke();
    range_result(data).set_value(nd::impl::make_dynamic_array(std::move(rows)));
}

} // namespace

void impl::vek_range_decompress_state_t::revoke() const
{
    // The tensor is set only when a request fills the state in; before that there is nothing to
    // revoke.
    if (tensor) {
        tensor->revoke_range_request(first, end, token);
    }
}

impl::vek_range_decompress_state_t::~vek_range_decompress_state_t()
{
    // No queue writes to a step's id once the state is gone.
    const auto count = steps ? static_cast<std::size_t>(end - first) : 0;
    // The array is value-initialised, so rows that were never queued, such as null rows, hand over
    // a default id here.
    for (std::size_t i = 0; i < count; ++i) {
        async::queue::release_handle(steps[i]);
    }
}

bool tensor::decodes_range(std::int64_t start, std::int64_t end) const
{
    const auto& m = meta();
    // An empty range is turned away because request_range_decompress_ settles its promise from a
    // row: with no rows nothing would ever settle it.
    if (m.sample_compression == 0 || m.is_link || start >= end) {
        return false;
    }
    // No tiled row in the range: those are joined from their tiles.
    const auto& tiles = reader_->tiles();
    // Tiled rows are keyed by 32-bit numbers, so no key can lie at or past such a start, and the
    // cast below would change its value.
    if (start > std::numeric_limits<std::int32_t>::max()) {
        return true;
    }
    // Finds the first tiled row at or after start. With tiled rows 4 and 20, the range [5, 20)
    // finds 20, which is outside, and qualifies; [5, 21) does not.
    const auto tiled = tiles.lower_bound(static_cast<std::int32_t>(start));
    return tiled == tiles.end() || tiled->first >= end;
}

async::promise<nd::array> tensor::request_range_decompress_(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options) const
{
    auto data = std::make_shared<range_data>();
    auto& state = data->extra;
    const auto count = static_cast<std::size_t>(end - start);
    state.tensor = reader_;
    // The state is filled in completely before the load starts, since the callback and a cancel
    // both read it. The token is part of that: revoke needs it to name this request.
    state.token = reader_->reserve_request_token();
    state.first = start;
    state.end = end;
    state.steps = std::make_unique<async::queue::id_type[]>(count);
    state.rows.resize(count);
    async::promise<nd::array> promise(
        std::make_unique<async::impl::concrete_holder_<nd::array, impl::vek_range_decompress_request_handle>>(data));
    // The callback and the decode steps hold the tensor, because they use its meta and decode
    // after this function has returned.
    auto self = std::static_pointer_cast<const tensor>(shared_from_this());
    const auto priority = options.priority;
    vek::request_range(
        reader_, start, end,
        [data, self, start, end, priority](std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error) {
            if (data->extra.cancelled.load()) {
                return; // cancel revoked the load
            }
            if (error) {
                fail_range(data, error);
                return;
            }
            // Every row's stored bytes first: a none row is the null value,
            // the first failing row fails the range.
            const auto& m = self->meta();
            std::vector<std::pair<std::size_t, stored_row>> pending;
            std::vector<std::pair<std::size_t, nd::array>> nones;
            std::exception_ptr failure;
            for (auto row = start; row < end; ++row) {
                const auto slot = static_cast<std::size_t>(row - start);
                try {
                    pending.emplace_back(slot, stored_row{range->sample(row), range->sample_shape(row)});
                } catch (const vek::none_sample_exception&) {
                    nones.emplace_back(slot, nd::impl::make_none_array(static_cast<std::uint8_t>(m.max_shape.size()),
                                                                       static_cast<nd::dtype>(m.dtype)));
                } catch (...) {
                    // The loop goes on after a failure but keeps the first one in row order. No
                    // decode has been queued yet, so a failed read costs no decoding.
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
            if (failure) {
                fail_range(data, failure);
                return;
            }
            // When every row is null, the last call here fulfils the range and nothing is queued.
            for (auto& [slot, none] : nones) {
                row_done(data, slot, std::move(none));
            }
            const auto queue = async::general_bg_queue();
            for (auto& [slot, stored] : pending) {
                // The stored bytes move into the step, since the pending list ends with this
                // callback while the step may still wait in the queue.
                auto step = [data, self, slot = slot, stored = std::move(stored)] {
                    if (data->extra.cancelled.load()) {
                        return;
                    }
                    try {
                        row_done(data, slot, self->decode(stored));
                    } catch (...) {
                        fail_range(data, std::current_exception());
                    }
                };
                // Without a background queue the rows are decoded one after another on the thread
                // that runs this callback.
                if (!queue) {
                    step();
                } else {
                    queue.submit(std::move(step), priority, &data->extra.steps[slot]);
                }
            }
        },
        state.token);
    // Checked again after request_range has returned, so that a cancel which came before the
    // request was in place still gets its range revoked.
    if (state.cancelled.load()) {
        state.revoke();
    }
    return promise;
}

} // namespace vek_api
