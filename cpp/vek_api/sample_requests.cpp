/*
 * Fetches one row from the tensor's reader and turns the answer into an array promise, by viewing
 * the stored bytes, decoding them on the background queue, or handing them out raw. Each path
 * reserves a token in a shared state, passes the reader a callback with that token, and calls
 * registered() once the request is made. The callbacks test in the same order: cancelled, null
 * sample, error, value. The token's registration is revoked as soon as the bytes are taken, except
 * where a holder takes it over and keeps it for the life of the value. request_level_sample picks
 * the path for a level of a column over several resolutions.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "async/queue.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/dtype.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "vek/errors.hpp"
#include "vek_api/polygon_values.hpp"
#include "vek_api/request_handles.hpp"
#include "vek_api/sample_values.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/text_values.hpp"

namespace vek_api {

namespace {

using impl::request_source;
using impl::request_state;
using impl::vek_decompress_state_t;

constexpr std::uint8_t polygon_htype = 14;
constexpr std::uint8_t tag_htype = 21;
constexpr std::uint8_t json_htype = 22;
constexpr std::uint8_t list_htype = 23;

// Whether a row's value is its stored bytes as they lie: numbers stored
// without compression, not links, not text nor documents nor polygons.
bool views_in_place(const vek::tensor_meta& m) noexcept
{
    const auto d = static_cast<nd::dtype>(m.dtype);
    // A true answer leads to the size check in request_sample_impl_, which multiplies the element
    // count by a fixed element size, so kinds whose values are not plain fixed-size elements have
    // to be ruled out here.
    return !m.is_link && m.sample_compression == 0 && m.htype != polygon_htype && m.htype != json_htype &&
           m.htype != list_htype && m.htype != tag_htype && m.htype != vek::htype::text && d != nd::dtype::str &&
           d != nd::dtype::bytes && d != nd::dtype::object;
}

template <typename T, typename X>
bool cancelled(const std::shared_ptr<request_state<T, X>>& data)
{
    return async::handle_base<T, X>(data).is_cancelled();
}

// Fails a request with the error its fetch or decoding met, after revoking
// its registration (a later request fetches anew). A reader error is logged
// and handed on as a plain error with the same message and parameters, or
// as received for a level of a column over several resolutions; a storage
// provider's error keeps its class.
template <typename T, typename X>
void fail(const std::shared_ptr<request_state<T, X>>& data, std::int64_t sample, std::exception_ptr error,
          bool level = false)
{
    data->extra.release(sample, 0);
    const async::handle_base<T, X> result(data);
    // The error is rethrown only to sort it by type. The storage provider clause comes first so
    // that such an error is passed on untouched and never rebuilt as a plain one below.
    try {
        std::rethrow_exception(error);
    } catch (const storage::storage_provider_error&) {
        result.set_exception(error);
    } catch (const base::exception& e) {
        base::log_warning(base::logger_names::root, "{}", e.what());
        // Building a new base::exception drops the derived class and keeps the message and
        // parameters. With level set the original pointer is passed on, so the receiver can still
        // tell the error by its type.
        result.set_exception(level ? error : std::make_exception_ptr(base::exception(e.message(), e.parameters())));
    } catch (...) {
        result.set_exception(error);
    }
}

} // namespace

void impl::request_source::release(std::int64_t sample, std::int64_t tile)
{
    // The flag is raised before the revoke, and registered() reads it after the request is made.
    // Whichever way the two interleave, either this revoke finds the registration or registered()
    // sees the flag and revokes it. Both may happen for the same token.
    released.store(true);
    if (tensor) {
        tensor->revoke_sample_request(sample, tile, token);
    }
}

void impl::request_source::registered(std::int64_t sample, std::int64_t tile)
{
    // A release that came before the request was registered revokes it now.
    if (released.load() && tensor) {
        tensor->revoke_sample_request(sample, tile, token);
    }
}

impl::vek_decompress_state_t::~vek_decompress_state_t()
{
    // No queue writes to the step's id once the state is gone.
    async::queue::release_handle(step);
}

async::promise<nd::array> tensor::request_sample_impl_(std::int64_t row, storage::fetch_options options,
                                                       bool level) const
{
    auto [data, promise] =
        impl::make_request<impl::vek_request_handle<nd::array>, nd::array, request_source>(reader_, row);
    // The callback may run long after this call returns, and it needs the tensor's meta and
    // decode, so it holds a strong reference to the tensor.
    auto self = std::static_pointer_cast<const tensor>(shared_from_this());
    reader_->request_sample_data(
        row, 0, options,
        [data = data, self, row, level](base::read_buffer bytes, std::vector<std::uint32_t> shape,
                                        std::exception_ptr error) {
            if (cancelled(data)) {
                return; // cancel revoked it; the bytes go with this call
            }
            const async::handle_base<nd::array, request_source> result(data);
            // A level has no null value: its empty sample fails it.
            if (error && base::holds<vek::none_sample_exception>(error) && !level) {
                data->extra.release(row, 0);
                // A null row also goes through decode, with no bytes and the last field set to
                // true, so the promise gets a value and not an error.
                result.set_value(self->decode(stored_row{{}, std::move(shape), true}));
                return;
            }
            if (error) {
                fail(data, row, error, level);
                return;
            }
            // Whatever decoding or the size check throws is caught below and becomes the promise's
            // failure. It does not escape into the reader that runs this callback, and fail()
            // revokes the registration on the way.
            try {
                const auto& m = self->meta();
                // Text and polygon rows view their bytes where the reader
                // holds them; the registration stays until the value's
                // holder goes, as for a numeric row below.
                if (m.htype == vek::htype::text) {
                    auto holder = std::make_shared<const impl::tensor_text_holder>(self->reader_, row,
                                                                                   data->extra.token, std::move(bytes));
                    result.set_value(impl::make_vek_text_sample(std::move(holder)));
                    return;
                }
                if (m.htype == polygon_htype) {
                    auto record = impl::decode_polygon_record(bytes, shape, m.dtype);
                    // The dimension count comes from the tensor's max_shape. While that is empty,
                    // the count of the decoded record itself is used.
                    const auto ndim =
                        static_cast<std::uint8_t>(m.max_shape.empty() ? record.shape.size() : m.max_shape.size());
                    auto holder = std::make_shared<const impl::tensor_polygon_holder>(
                        self->reader_, row, data->extra.token, std::move(record));
                    result.set_value(impl::make_vek_polygon_sample(std::move(holder), ndim));
                    return;
                }
                // No holder takes over the token on this path, so the registration is revoked
                // here, once decode has returned.
                if (!views_in_place(m)) {
                    auto value = self->decode(stored_row{std::move(bytes), std::move(shape)});
                    data->extra.release(row, 0);
                    result.set_value(std::move(value));
                    return;
                }
                // The product starts at 1, so an empty shape counts as one element, while a zero
                // extent gives zero elements and demands an empty buffer. A shape of 4 by 3 with a
                // 4-byte dtype must come with exactly 48 bytes; any other size is reported as
                // corruption, since reads through the view rely on the shape matching the buffer.
                std::uint64_t elements = 1;
                for (const auto e : shape) {
                    elements *= e;
                }
                const auto dtype = static_cast<nd::dtype>(m.dtype);
                if (elements * nd::dtype_size(dtype) != bytes.size()) {
                    throw vek::dataset_corrupted(vek::corruption::chunk_load_failed);
                }
                // The registration stays: the holder revokes it when the
                // value and every view of it are gone.
                auto holder = std::make_shared<const impl::tensor_holder>(self->reader_, row, data->extra.token,
                                                                          std::move(bytes), std::move(shape), dtype);
                result.set_value(impl::make_vek_sample(std::move(holder)));
            } catch (...) {
                fail(data, row, std::current_exception(), level);
            }
        },
        data->extra.token);
    // The callback may already have run, inside the call above or on another thread, and released
    // the token before the registration existed. This call catches that case, so it has to stay
    // after the request.
    data->extra.registered(row, 0);
    return std::move(promise);
}

async::promise<nd::array> tensor::request_sample_decompress_(std::int64_t row, storage::fetch_options options,
                                                             bool level) const
{
    auto [data, promise] =
        impl::make_request<impl::vek_decompress_request_handle, nd::array, vek_decompress_state_t>(reader_, row);
    auto self = std::static_pointer_cast<const tensor>(shared_from_this());
    // Copied out because the callback needs it later, when it queues the decode step.
    const auto priority = options.priority;
    reader_->request_sample_data(
        row, 0, options,
        [data = data, self, row, priority, level](base::read_buffer bytes, std::vector<std::uint32_t> shape,
                                                  std::exception_ptr error) {
            using state_handle = async::handle_base<nd::array, vek_decompress_state_t>;
            if (cancelled(data)) {
                return;
            }
            if (error && base::holds<vek::none_sample_exception>(error) && !level) {
                data->extra.release(row, 0);
                state_handle(data).set_value(self->decode(stored_row{{}, std::move(shape), true}));
                return;
            }
            if (error) {
                fail(data, row, error, level);
                return;
            }
            // The bytes belong to the decode step now.
            data->extra.release(row, 0);
            // The step owns the bytes, the shape, the state and the tensor, so it does not depend
            // on the reader's registration. It is mutable because it moves the bytes and shape
            // into decode, which also means it can run only once.
            auto step = [data, self, bytes = std::move(bytes), shape = std::move(shape)]() mutable {
                // Checked a second time because a cancel can arrive while the step waits in the
                // queue; this saves the decoding when the step starts anyway.
                if (cancelled(data)) {
                    return;
                }
                // A decoding error is carried to the main queue like a value, so success and
                // failure are delivered in the same way. It skips fail(), as the registration has
                // already been revoked, and therefore keeps its class and is not logged here.
                std::exception_ptr failure;
                nd::array value;
                try {
                    value = self->decode(stored_row{std::move(bytes), std::move(shape)});
                } catch (...) {
                    failure = std::current_exception();
                }
                // Delivered on the main queue, ahead of other work there.
                async::run_on_main([data, value = std::move(value), failure]() mutable {
                    const state_handle result(data);
                    if (failure) {
                        result.set_exception(failure);
                    } else {
                        result.set_value(std::move(value));
                    }
                });
            };
            const auto queue = async::general_bg_queue();
            // Without a background queue the step runs at once on the thread of this callback. Its
            // id is then never recorded, so there is no queued step for cancel or a priority
            // change to act on.
            if (!queue) {
                step();
                return;
            }
            // The id is written into the shared state, where the handle finds it to erase the step
            // or change its priority. The step itself holds that state, so the address stays valid
            // while the step is queued.
            queue.submit(std::move(step), priority, &data->extra.step);
        },
        data->extra.token);
    data->extra.registered(row, 0);
    return std::move(promise);
}

async::promise<nd::array> tensor::request_bytes_(std::int64_t row, storage::fetch_options options) const
{
    auto [data, promise] =
        impl::make_request<impl::vek_request_handle<nd::array>, nd::array, request_source>(reader_, row);
    reader_->request_sample_data(
        row, 0, options,
        [data = data, row](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr error) {
            if (cancelled(data)) {
                return;
            }
            const async::handle_base<nd::array, request_source> result(data);
            // A null row is always a value here: this path has no level variant, and other reader
            // errors reach fail() with level off and are handed on as plain ones.
            if (error && base::holds<vek::none_sample_exception>(error)) {
                data->extra.release(row, 0);
                result.set_value(nd::impl::make_none_array(1, nd::dtype::bytes));
                return;
            }
            if (error) {
                fail(data, row, error);
                return;
            }
            // The array shares the buffer, which outlives the registration.
            auto value = nd::make_buffer_array(std::move(bytes), nd::dtype::bytes);
            data->extra.release(row, 0);
            result.set_value(std::move(value));
        },
        data->extra.token);
    data->extra.registered(row, 0);
    return std::move(promise);
}

async::promise<nd::array> tensor::request_level_sample(std::int64_t row, storage::fetch_options options) const
{
    // Normalised once here; the request helpers below take the row as it is given.
    const auto r = nd::normalize_index(row, size());
    // Tiled rows are sorted out first because the other two paths ask the reader for tile 0 alone.
    if (reader_->tiles().contains(static_cast<std::int32_t>(r))) {
        return request_tiled(r, options);
    }
    // Links and compressed samples are decoded on the background queue; the rest are handled
    // directly in the reader's callback. Both calls pass level as true, so a null sample fails the
    // promise with its original error and does not become a null value.
    if (meta().is_link || meta().sample_compression != 0) {
        return request_sample_decompress_(r, options, true);
    }
    return request_sample_impl_(r, options, true);
}

} // namespace vek_api
