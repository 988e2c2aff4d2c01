#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Joins a registered range load with the token that names it: the load may
// end before `vek::request_range` has returned the token, so the array is
// built by whichever of the two comes last, once, on its thread.
class range_settlement {
public:
    range_settlement(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t first, std::int64_t end,
                     async::handle_base<nd::array> result, array_builder build)
        : tensor_(std::move(tensor))
        , first_(first)
        , end_(end)
        , result_(std::move(result))
        , build_(std::move(build))
    {
    }

    void loaded(std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error)
    {
        std::unique_lock lock(mutex_);
        range_ = std::move(range);
        error_ = error;
        done_ = true;
        if (token_) {
            lock.unlock();
            settle();
        }
    }

    void registered(vek::tensor_reader::request_token token)
    {
        std::unique_lock lock(mutex_);
        token_ = token;
        if (done_) {
            lock.unlock();
            settle();
        }
    }

private:
    // Runs once: after both calls, by the later one, with the lock released.
    void settle()
    {
        std::exception_ptr failure = error_;
        if (!failure) {
            try {
                result_.set_value(build_(std::move(range_), *token_));
                return;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // No array holds the request: it is revoked now.
        range_.reset();
        revoke_range_on_main(tensor_, first_, end_, *token_);
        result_.set_exception(failure);
    }

    const std::weak_ptr<const vek::tensor_reader> tensor_;
    const std::int64_t first_;
    const std::int64_t end_;
    std::mutex mutex_;
    async::handle_base<nd::array> result_;
    array_builder build_;
    std::shared_ptr<const vek::loaded_range> range_;
    std::exception_ptr error_;
    bool done_ = false;
    std::optional<vek::tensor_reader::request_token> token_;
};

// Loads rows [first, end) of `tensor` as a registered range request and
// settles the promise with the array `build` makes of it.
async::promise<nd::array> request_registered(const std::shared_ptr<const vek::tensor_reader>& tensor,
                                             std::int64_t first, std::int64_t end, array_builder build)
{
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    auto settlement = std::make_shared<range_settlement>(tensor, first, end, std::move(producer), std::move(build));
    const auto token = vek::request_range(tensor, first, end,
                                          [settlement](std::shared_ptr<const vek::loaded_range> range,
                                                       std::exception_ptr error) {
                                              settlement->loaded(std::move(range), error);
                                          });
    settlement->registered(token);
    return std::move(consumer);
}

} // namespace

async::promise<nd::array> request_range_array(std::shared_ptr<const vek::tensor_reader> tensor, std::int64_t first,
                                              std::int64_t end)
{
    return request_registered(tensor, first, end,
                              [tensor, first, end](std::shared_ptr<const vek::loaded_range> range,
                                                   vek::tensor_reader::request_token token) {
                                  return make_range_sample_array(tensor, first, end, std::move(range), token);
                              });
}

async::promise<nd::array> request_range_shapes_array(std::shared_ptr<const vek::tensor_reader> tensor,
                                                     std::shared_ptr<const vek::tensor_reader> shapes,
                                                     std::int64_t first, std::int64_t end)
{
    if (shapes) {
        return request_registered(shapes, first, end,
                                  [tensor, first, end](std::shared_ptr<const vek::loaded_range> range,
                                                       vek::tensor_reader::request_token token) {
                                      return make_range_shapes_array(tensor, first, end, std::move(range), true,
                                                                     token);
                                  });
    }
    auto [producer, consumer] = async::make_promise_handle<nd::array>();
    auto result = std::make_shared<async::handle_base<nd::array>>(std::move(producer));
    vek::load_range_shapes(tensor, first, end,
                           [result, tensor, first, end](std::shared_ptr<const vek::loaded_range> range,
                                                        std::exception_ptr error) {
                               if (error) {
                                   result->set_exception(error);
                                   return;
                               }
                               try {
                                   result->set_value(make_range_shapes_array(tensor, first, end, std::move(range),
                                                                             false));
                               } catch (...) {
                                   result->set_exception(std::current_exception());
                               }
                           });
    return std::move(consumer);
}

} // namespace vek_api::impl
