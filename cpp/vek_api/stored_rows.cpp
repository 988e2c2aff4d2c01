/*
 * Collects the stored bytes and shape of each row of a range without decoding them. One request
 * per row goes to the reader, all registered under one shared state so that they can be revoked
 * together. Each answer fills its own slot under a mutex, and the answer that brings the pending
 * count to zero settles the promise. Ranges that touch a tiled row are refused before a request is
 * made.
 */
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/exception.hpp"
#include "vek/errors.hpp"
#include "vek_api/request_handles.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

async::promise<std::vector<tensor::stored_row>> tensor::request_stored(std::int64_t start, std::int64_t end,
                                                                       std::int32_t priority) const
{
    using rows_type = std::vector<stored_row>;
    // Also guards the count below, which would turn into a huge unsigned number for a reversed
    // range.
    if (start >= end) {
        return async::make_fulfilled_promise(rows_type{});
    }
    // A tiled row is joined from its tiles; its stored bytes would be its
    // first tile's.
    const auto& tiles = reader_->tiles();
    // The start is clamped because the lookup key is 32 bits wide; the comparison with the
    // unclamped start then drops a match that lies before it. With tiled rows 4 and 9, the range
    // [5, 9) passes and [5, 10) is refused.
    if (const auto tiled = tiles.lower_bound(static_cast<std::int32_t>(std::min<std::int64_t>(start, INT32_MAX)));
        tiled != tiles.end() && tiled->first >= start && tiled->first < end) {
        return async::make_error_promise<rows_type>(
            std::make_exception_ptr(vek::invalid_operation("A tiled sample is read tile by tile.")));
    }
    using rows_data = impl::request_state<rows_type, impl::vek_rows_state_t>;
    auto data = std::make_shared<rows_data>();
    auto& state = data->extra;
    const auto count = static_cast<std::size_t>(end - start);
    state.tensor = reader_;
    state.first = start;
    // All tokens are stored before the first request, so the vector no longer changes once answers
    // can arrive from other threads.
    state.tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state.tokens.push_back(reader_->reserve_request_token());
    }
    async::promise<rows_type> promise(
        std::make_unique<async::impl::concrete_holder_<rows_type, impl::vek_rows_request_handle<rows_type>>>(data));

    // The rows answer in any order; the last answer revokes every row's
    // request (the values share the chunks' buffers, which outlive them)
    // and settles the promise once, with every row or the first error.
    struct gather {
        std::mutex mutex;
        rows_type rows;
        std::size_t pending = 0;
        std::exception_ptr error;
    };
    auto rows = std::make_shared<gather>();
    rows->rows.resize(count);
    // Set to the full count before a request is sent, so that early answers cannot bring it to
    // zero while rows are still to be requested.
    rows->pending = count;
    const storage::fetch_options options{priority, storage::fetch_options::copy_policy};
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = start + static_cast<std::int64_t>(i);
        reader_->request_sample_data(
            row, 0, options,
            [data, rows, i](base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr error) {
                std::unique_lock lock(rows->mutex);
                // An empty sample is a valid row: it keeps its shape and is marked none. For real
                // errors the first to arrive is kept, and the others still count down pending.
                if (error && base::holds<vek::none_sample_exception>(error)) {
                    rows->rows[i] = stored_row{{}, std::move(shape), true};
                } else if (error) {
                    if (!rows->error) {
                        rows->error = error;
                    }
                } else {
                    rows->rows[i] = stored_row{std::move(bytes), std::move(shape)};
                }
                if (--rows->pending != 0) {
                    return;
                }
                // The results are taken out under the lock, which is then released, so whatever
                // settling the promise sets off runs without the mutex held.
                auto all = std::move(rows->rows);
                const auto failure = rows->error;
                lock.unlock();
                data->extra.revoke_all();
                const async::handle_base<rows_type, impl::vek_rows_state_t> result(data);
                if (failure) {
                    result.set_exception(failure);
                } else {
                    result.set_value(std::move(all));
                }
            },
            state.tokens[i]);
        // A cancel that came before this row was registered would have missed it, so the flag is
        // read again after the request and the row revoked here.
        if (state.cancelled.load()) {
            reader_->revoke_sample_request(row, 0, state.tokens[i]);
        }
    }
    return promise;
}

} // namespace vek_api
