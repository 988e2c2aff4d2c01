#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "vek/range_reads.hpp"
#include "vek_api/range_sample_arrays.hpp"

namespace vek_api::impl {

namespace {

// The callback of a range load that settles `result` with the array built
// over the loaded range, on the thread that completes the load.
vek::range_callback settle_with(async::handle_base<nd::array> result,
                                std::function<nd::array(std::shared_ptr<const vek::loaded_range>)> build)
{
    auto shared = std::make_shared<async::handle_base<nd::array>>(std::move(result));
    return [shared, build = std::move(build)](std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error) {
        if (error) {
            shared->set_exception(error);
            return;
        }
        try {
            shared->set_value(build(std::move(range)));
        } catch (...) {
            shared->set_exception(std::current_exception());
        }
    };
}

} // namespace

async::promise<nd::array> request_range_array(std::shared_ptr<const vek::tensor_reader> tensor, std::int64_t first,
                                              std::int64_t end)
{
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    vek::load_range(tensor, first, end,
                    settle_with(std::move(producer), [tensor, first, end](std::shared_ptr<const vek::loaded_range> r) {
                        return make_range_sample_array(tensor, first, end, std::move(r));
                    }));
    return std::move(consumer);
}

async::promise<nd::array> request_range_shapes_array(std::shared_ptr<const vek::tensor_reader> tensor,
                                                     std::shared_ptr<const vek::tensor_reader> shapes,
                                                     std::int64_t first, std::int64_t end)
{
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    const bool stored = shapes != nullptr;
    auto settle = settle_with(std::move(producer), [tensor, first, end, stored](std::shared_ptr<const vek::loaded_range> r) {
        return make_range_shapes_array(tensor, first, end, std::move(r), stored);
    });
    if (stored) {
        vek::load_range(shapes, first, end, std::move(settle));
    } else {
        vek::load_range_shapes(tensor, first, end, std::move(settle));
    }
    return std::move(consumer);
}

} // namespace vek_api::impl
