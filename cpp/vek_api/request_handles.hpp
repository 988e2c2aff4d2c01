#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/impl/holder.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api::impl {

// Where a request waits at the reader: the source tensor (null for a
// request without one) and the token of its registration there, reserved
// before the request is made. The registration is revoked once the request
// no longer needs it (cancelled, failed, or its bytes taken by a step that
// owns them); `released` makes a revoke that comes before the registration
// take effect when it is made.
struct request_source {
    std::shared_ptr<const vek::tensor_reader> tensor;
    vek::tensor_reader::request_token token = 0;
    std::atomic<bool> released{false};

    // Revokes the registration of (sample, tile).
    void release(std::int64_t sample, std::int64_t tile);
    // Called once the request has been made at the reader.
    void registered(std::int64_t sample, std::int64_t tile);
};

// A decoded request: the decode step's id on the background queue once it
// has been queued (no queue until then).
struct vek_decompress_state_t : request_source {
    async::queue::id_type step;
    vek_decompress_state_t() = default;
    ~vek_decompress_state_t();
};

// The promise side of a request of one sample: the generic promise
// operations over the shared state, with cancel revoking the request at the
// reader and a priority change moving the reads it waits for.
template <typename T, typename X = request_source>
class vek_request_handle : public async::handle_base<T, X> {
public:
    using base_type = async::handle_base<T, X>;
    using data_type = typename base_type::data_type;

    vek_request_handle(std::shared_ptr<data_type> data, std::int64_t sample) noexcept
        : base_type(std::move(data))
        , sample_(sample)
    {
    }

    bool cancel() const
    {
        this->data()->extra.release(sample_, 0);
        return base_type::cancel();
    }
    void set_priority(std::int32_t priority) const
    {
        if (const auto& tensor = this->data()->extra.tensor) {
            tensor->set_sample_request_priority(sample_, priority);
        }
    }

    [[nodiscard]] std::int64_t sample() const noexcept { return sample_; }

private:
    std::int64_t sample_;
};

// A request whose fetched bytes are decoded on the background queue: cancel
// also removes a decode step not started yet; a priority change moves the
// decode step once queued, the fetch before.
class vek_decompress_request_handle : public vek_request_handle<nd::array, vek_decompress_state_t> {
public:
    using vek_request_handle::vek_request_handle;

    bool cancel() const
    {
        auto& state = data()->extra;
        state.release(sample(), 0);
        async::queue::erase(state.step);
        return base_type::cancel();
    }
    void set_priority(std::int32_t priority) const
    {
        auto& state = data()->extra;
        if (!state.tensor) {
            return;
        }
        if (state.step.holder.load() != nullptr) {
            async::queue::set_priority(state.step, priority);
        } else {
            state.tensor->set_sample_request_priority(sample(), priority);
        }
    }
};

// A tiled sample: one registered request per tile, each revoked once its
// bytes are taken; the tiles (decoded where the tensor compresses them) are
// gathered under the mutex and joined when the last one arrives. Each decode
// step and the joining step are recorded once queued.
struct vek_tile_state_t {
    std::shared_ptr<const vek::tensor_reader> tensor;
    std::vector<vek::tensor_reader::request_token> tokens; // one per tile
    std::unique_ptr<async::queue::id_type[]> steps;        // one per tile: its decoding
    async::queue::id_type join;                            // joining the tiles
    std::atomic<std::int32_t> priority{0};                 // of the steps queued from now on
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<base::read_buffer> tiles;
    std::uint64_t completed = 0;
    bool failed = false;

    vek_tile_state_t() = default;
    ~vek_tile_state_t();
    // Calls `f` with each queued step's id: the decode steps, then the join.
    template <typename F>
    void for_each_step(F&& f)
    {
        for (std::size_t part = 0; steps && part < tokens.size(); ++part) {
            f(steps[part]);
        }
        f(join);
    }
};

// Cancel removes the decode and joining steps not started yet and revokes
// the request of every tile (which cancels a tile's read nobody else waits
// for); a priority change moves the steps queued and the tile reads still
// under way.
class vek_tile_request_handle : public async::handle_base<nd::array, vek_tile_state_t> {
public:
    vek_tile_request_handle(std::shared_ptr<data_type> data, std::int64_t sample) noexcept
        : handle_base(std::move(data))
        , sample_(sample)
    {
    }

    bool cancel() const
    {
        auto& state = data()->extra;
        state.cancelled.store(true);
        state.for_each_step([](async::queue::id_type& step) { async::queue::erase(step); });
        if (state.tensor) {
            for (std::size_t part = 0; part < state.tokens.size(); ++part) {
                state.tensor->revoke_sample_request(sample_, static_cast<std::int64_t>(part), state.tokens[part]);
            }
        }
        return handle_base::cancel();
    }
    void set_priority(std::int32_t priority) const
    {
        auto& state = data()->extra;
        state.priority.store(priority);
        state.for_each_step([priority](async::queue::id_type& step) {
            if (step.holder.load() != nullptr) {
                async::queue::set_priority(step, priority);
            }
        });
        if (state.tensor) {
            state.tensor->set_sample_request_priority(sample_, priority);
        }
    }

private:
    std::int64_t sample_;
};

// A decoded row range: the range load registered at the reader (revoked
// once every row is decoded, on failure or on cancel), one result slot and
// one decode-step id per row, and the rows done so far.
struct vek_range_decompress_state_t {
    std::shared_ptr<const vek::tensor_reader> tensor;
    vek::tensor_reader::request_token token = 0;
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::unique_ptr<async::queue::id_type[]> steps; // one per row
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    icm::vector<nd::array> rows;
    std::uint64_t completed = 0;
    bool failed = false;

    vek_range_decompress_state_t() = default;
    ~vek_range_decompress_state_t();
    void revoke() const;
};

// Cancel removes the decode steps not started, marks the state cancelled
// and revokes the range load; a priority change moves the queued steps (the
// load keeps its priority).
class vek_range_decompress_request_handle : public async::handle_base<nd::array, vek_range_decompress_state_t> {
public:
    explicit vek_range_decompress_request_handle(std::shared_ptr<data_type> data) noexcept
        : handle_base(std::move(data))
    {
    }

    bool cancel() const
    {
        auto& state = data()->extra;
        const auto count = static_cast<std::size_t>(state.end - state.first);
        for (std::size_t i = 0; i < count; ++i) {
            async::queue::erase(state.steps[i]);
        }
        state.cancelled.store(true);
        state.revoke();
        return handle_base::cancel();
    }
    void set_priority(std::int32_t priority) const
    {
        auto& state = data()->extra;
        const auto count = static_cast<std::size_t>(state.end - state.first);
        for (std::size_t i = 0; i < count; ++i) {
            if (state.steps[i].holder.load() != nullptr) {
                async::queue::set_priority(state.steps[i], priority);
            }
        }
    }
};

// The stored bytes of each row of a range, one registered request per row,
// all revoked once every row has answered, or on cancel.
struct vek_rows_state_t {
    std::shared_ptr<const vek::tensor_reader> tensor;
    std::int64_t first = 0;
    std::vector<vek::tensor_reader::request_token> tokens; // one per row
    std::atomic<bool> cancelled{false};

    void revoke_all() const
    {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            tensor->revoke_sample_request(first + static_cast<std::int64_t>(i), 0, tokens[i]);
        }
    }
};

template <typename T>
class vek_rows_request_handle : public async::handle_base<T, vek_rows_state_t> {
public:
    using base_type = async::handle_base<T, vek_rows_state_t>;
    using data_type = typename base_type::data_type;

    explicit vek_rows_request_handle(std::shared_ptr<data_type> data) noexcept : base_type(std::move(data)) {}

    bool cancel() const
    {
        auto& state = this->data()->extra;
        state.cancelled.store(true);
        state.revoke_all();
        return base_type::cancel();
    }
    void set_priority(std::int32_t priority) const
    {
        const auto& state = this->data()->extra;
        for (std::size_t i = 0; i < state.tokens.size(); ++i) {
            state.tensor->set_sample_request_priority(state.first + static_cast<std::int64_t>(i), priority);
        }
    }
};

template <typename T, typename X>
using request_state = async::impl::shared_state<T, X>;

// A new pending state for a request of `sample` at `tensor`, its token
// reserved, and the promise whose holder is the handle `H` over it.
template <typename H, typename T, typename X>
std::pair<std::shared_ptr<request_state<T, X>>, async::promise<T>>
make_request(std::shared_ptr<const vek::tensor_reader> tensor, std::int64_t sample)
{
    auto data = ::async::impl::allocate_state<request_state<T, X>>();
    if (tensor) {
        data->extra.token = tensor->reserve_request_token();
    }
    data->extra.tensor = std::move(tensor);
    async::promise<T> promise(std::make_unique<async::impl::concrete_holder_<T, H>>(data, sample));
    return {std::move(data), std::move(promise)};
}

} // namespace vek_api::impl
