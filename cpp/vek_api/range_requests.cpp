/*
 * Starts the loads behind lazy range arrays and turns each answer into an array through a promise.
 * Loads that go through request_registered carry a token: on success the array's holder takes over
 * the duty to revoke it, on failure the callback revokes it itself. Shapes read from the chunks'
 * own headers take a separate path with no token and nothing to revoke.
 */
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "vek/range_reads.hpp"
#include "vek/request_revocation.hpp"
#include "vek_api/range_holders.hpp"
#include "vek_api/range_sample_arrays.hpp"

namespace vek_api::impl {

namespace {

using array_builder =
    std::function<nd::array(std::shared_ptr<const vek::loaded_range>, vek::tensor_reader::request_token)>;

// Loads rows [first, end) of `tensor` as a registered range request and
// settles the promise with the array `build` makes of it, on the thread that
// ends the load. The request's token is reserved first, so the array knows it
// whenever the answer comes; a failed load or build revokes the request at
// once, since no array will.
async::promise<nd::array> request_registered(const std::shared_ptr<const vek::tensor_reader>& tensor,
                                             std::int64_t first, std::int64_t end, array_builder build)
{
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    // Shared so that the callback can settle the promise after this function has returned.
    auto result = std::make_shared<async::handle_base<nd::array>>(std::move(producer));
    const auto token = tensor->reserve_request_token();
    // The failure path needs the tensor only to revoke, and revoke_range_on_main accepts one that
    // is gone, so a weak reference is enough.
    const std::weak_ptr<const vek::tensor_reader> weak = tensor;
    vek::request_range(
        tensor, first, end,
        [result, build = std::move(build), weak, first, end, token](std::shared_ptr<const vek::loaded_range> range,
                                                                    std::exception_ptr error) {
            if (!error) {
                try {
                    result->set_value(build(std::move(range), token));
                    return;
                } catch (...) {
                    // An exception from the builder joins the load's own errors, so both take the
                    // one failure path below.
                    error = std::current_exception();
                }
            }
            // The chunks are let go before the request is revoked, the same order as in the range
            // holder's destructor.
            range.reset();
            revoke_range_on_main(weak, first, end, token);
            result->set_exception(error);
        },
        token);
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(consumer);
}

} // namespace

async::promise<nd::array> request_range_array(std::shared_ptr<const vek::tensor_reader> tensor, std::int64_t first,
                                              std::int64_t end)
{
    // The builder holds the tensor itself, because make_range_sample_array reads its meta once the
    // load has ended.
    return request_registered(
        tensor, first, end,
        [tensor, first, end](std::shared_ptr<const vek::loaded_range> range, vek::tensor_reader::request_token token) {
            return make_range_sample_array(tensor, first, end, std::move(range), token);
        });
}

async::promise<nd::array> request_range_shapes_array(std::shared_ptr<const vek::tensor_reader> tensor,
                                                     std::shared_ptr<const vek::tensor_reader> shapes,
                                                     std::int64_t first, std::int64_t end)
{
    if (shapes) {
        // The request and its token belong to the shapes tensor, while the builder gets the
        // column's tensor for the dtype and dimension count of the result.
        return request_registered(shapes, first, end,
                                  [tensor, first, end](std::shared_ptr<const vek::loaded_range> range,
                                                       vek::tensor_reader::request_token token) {
                                      return make_range_shapes_array(tensor, first, end, std::move(range), true, token);
                                  });
    }
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    auto result = std::make_shared<async::handle_base<nd::array>>(std::move(producer));
    vek::load_range_shapes(
        tensor, first, end,
        [result, tensor, first, end](std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error) {
            if (error) {
                result->set_exception(error);
                return;
            }
            try {
                // The token is left at its default of 0, which makes the holder's later revoke
                // return at once.
                result->set_value(make_range_shapes_array(tensor, first, end, std::move(range), false));
            } catch (...) {
                result->set_exception(std::current_exception());
            }
        });
    return std::move(consumer);
}

} // namespace vek_api::impl
