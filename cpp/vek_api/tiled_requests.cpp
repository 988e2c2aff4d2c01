/*
 * Reads one tiled row by requesting its tiles separately and joining them once all have arrived.
 * request_tiled sizes the shared state and sends the requests. Each tile's callback stores plain
 * bytes directly or has compressed ones decoded on the background queue first, and the last tile
 * stored schedules the join. The state's mutex covers the tile slots, their count and the failed
 * flag, while the cancelled flag lets callbacks and background steps stop early.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "async/queue.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "vek/errors.hpp"
#include "vek/tile_map.hpp"
#include "vek_api/request_handles.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/tiled_samples.hpp"

namespace vek_api {

namespace {

using impl::vek_tile_state_t;
using tile_data = impl::request_state<nd::array, vek_tile_state_t>;
using tile_result = async::handle_base<nd::array, vek_tile_state_t>;

// Runs `step` on the general background queue (here when there is none),
// recording it in `id` once queued.
void on_background(async::task_function step, std::int32_t priority, async::queue::id_type& id)
{
    // Without a queue the step runs inside this call and id is left untouched, so callers must not
    // hold a lock that the step takes.
    const auto queue = async::general_bg_queue();
    if (!queue) {
        step();
        return;
    }
    queue.submit(std::move(step), priority, &id);
}

// The first error fails the whole request; later tiles are dropped.
void fail_tiles(const std::shared_ptr<tile_data>& data, std::exception_ptr error)
{
    {
        // Only the call that sets the flag goes on to answer the promise, after the lock is
        // released. Clearing the tiles lets go of what had already arrived.
        std::lock_guard lock(data->extra.mutex);
        if (data->extra.failed) {
            return;
        }
        data->extra.failed = true;
        data->extra.tiles.clear();
    }
    tile_result(data).set_exception(error);
}

// Stores a tile's bytes; the last one joins the tiles on the background
// queue and fulfils the request.
void store_tile(const std::shared_ptr<tile_data>& data, std::uint64_t part, base::read_buffer bytes,
                const std::vector<std::uint32_t>& layout, std::uint8_t dtype)
{
    auto& state = data->extra;
    std::vector<base::read_buffer> tiles;
    {
        std::lock_guard lock(state.mutex);
        if (state.failed || state.cancelled.load()) {
            return;
        }
        // Tiles may arrive in any order, so each goes to its own slot and completion is a count:
        // of four tiles, the fourth to get here goes on, whichever part it is.
        state.tiles[part] = std::move(bytes);
        if (++state.completed != state.tiles.size()) {
            return;
        }
        // The buffers leave the shared state under the lock, so the join can work on them without
        // holding it.
        tiles = std::move(state.tiles);
        state.tiles.clear();
    }
    on_background(
        [data, tiles = std::move(tiles), layout, dtype] {
            if (data->extra.cancelled.load()) {
                return;
            }
            try {
                tile_result(data).set_value(assemble_tiles(layout, tiles, dtype));
            } catch (...) {
                tile_result(data).set_exception(std::current_exception());
            }
        },
        state.priority.load(), state.join);
}

} // namespace

impl::vek_tile_state_t::~vek_tile_state_t()
{
    // No queue writes to a step's id once the state is gone.
    for_each_step([](async::queue::id_type& step) { async::queue::release_handle(step); });
}

async::promise<nd::array> tensor::request_tiled(std::int64_t row, storage::fetch_options options) const
{
    // The caller must pass a row that is in the tile map.
    const auto found = reader_->tiles().find(static_cast<std::int32_t>(row));
    const auto layout = found->second;
    const auto per_dimension = vek::tiles_per_dimension(layout);
    std::uint64_t count = 1;
    for (const auto g : per_dimension) {
        count *= g;
    }
    // A stored layout is bounded before anything is requested for it.
    constexpr std::uint64_t most_tiles = 1u << 20;
    // Up to 1,048,576 tiles are accepted. Zero is refused because no callback would then exist to
    // complete the promise.
    if (per_dimension.empty() || count == 0 || count > most_tiles) {
        return async::make_error_promise<nd::array>(
            std::make_exception_ptr(vek::dataset_corrupted("tiles do not fit the row's tile layout")));
    }
    auto data = std::make_shared<tile_data>();
    auto& state = data->extra;
    state.tensor = reader_;
    state.tiles.resize(static_cast<std::size_t>(count));
    // The ids need fixed addresses, because the queue is handed a pointer to each one.
    state.steps = std::make_unique<async::queue::id_type[]>(static_cast<std::size_t>(count));
    state.tokens.reserve(static_cast<std::size_t>(count));
    // All tokens exist before the first request is sent, so the vector no longer changes once
    // callbacks or a cancel can run.
    for (std::uint64_t part = 0; part < count; ++part) {
        state.tokens.push_back(reader_->reserve_request_token());
    }
    // The promise is tied to the state before any request is sent, because a callback may answer
    // it while the loop below is still running.
    async::promise<nd::array> promise(
        std::make_unique<async::impl::concrete_holder_<nd::array, impl::vek_tile_request_handle>>(data, row));
    const auto& m = meta();
    const auto dtype = m.dtype;
    const auto compression = m.sample_compression;
    state.priority.store(options.priority);
    for (std::uint64_t part = 0; part < count; ++part) {
        const auto tile = static_cast<std::int64_t>(part);
        const auto token = state.tokens[part];
        reader_->request_sample_data(
            row, tile, options,
            [data, row, tile, token, part, layout, dtype,
             compression](base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr error) {
                if (data->extra.cancelled.load()) {
                    return; // cancel revoked it
                }
                // The bytes are this request's now.
                data->extra.tensor->revoke_sample_request(row, tile, token);
                if (error) {
                    fail_tiles(data, error);
                    return;
                }
                if (compression == 0) {
                    store_tile(data, part, std::move(bytes), layout, dtype);
                    return;
                }
                // A compressed tile is decoded into memory of its own.
                on_background(
                    [data, part, bytes = std::move(bytes), shape = std::move(shape), layout, dtype, compression] {
                        if (data->extra.cancelled.load()) {
                            return;
                        }
                        try {
                            auto decoded = std::make_shared<nd::array>(chunk_format::decode_sample(
                                bytes.data(), bytes.size(), icm::shape(std::span<const std::uint32_t>(shape)), false,
                                dtype, compression));
                            const auto span = decoded->data();
                            // The decoded array becomes the owner of the buffer that views it, so
                            // the bytes last until the join has copied them.
                            store_tile(data, part, base::read_buffer(span.data(), span.size(), decoded), layout, dtype);
                        } catch (...) {
                            fail_tiles(data, std::current_exception());
                        }
                    },
                    data->extra.priority.load(), data->extra.steps[part]);
            },
            token);
        // A cancel that ran while this loop was still sending can have missed a tile not yet
        // registered, so its request is withdrawn here.
        if (state.cancelled.load()) {
            reader_->revoke_sample_request(row, tile, token);
        }
    }
    return promise;
}

} // namespace vek_api
