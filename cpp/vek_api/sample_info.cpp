/*
 * Answers requests for the JSON info documents of a tensor's rows, for one row, a range or the
 * whole tensor. A single row has its own shared state, which the reader callback settles unless
 * the request was cancelled first. A range sends one read per row, and their callbacks meet in a
 * shared, mutex-guarded gather that settles one promise when the count of outstanding rows reaches
 * zero. The whole tensor is handled as the range from 0 to its size.
 */
#include <memory>
#include <mutex>
#include <utility>

#include "vek/range_reads.hpp"
#include "vek_api/request_handles.hpp"
#include "vek_api/row_ranges.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

std::shared_ptr<heimdall::sample_info_holder> tensor::sample_info()
{
    // The aliasing constructor shares ownership of the tensor itself while pointing at its
    // sample_info_holder base, so whoever keeps the result also keeps the tensor alive.
    return std::shared_ptr<heimdall::sample_info_holder>(shared_from_this(),
                                                         static_cast<heimdall::sample_info_holder*>(this));
}

async::promise<icm::const_simd_json> tensor::request_sample_info(std::int64_t row, storage::fetch_options)
{
    const auto r = nd::normalize_index(row, size());
    // The document is read through the hidden info tensor and registers
    // nothing at this one: the handle has no source, and a cancelled
    // request drops what arrives.
    auto [data, promise] =
        impl::make_request<impl::vek_request_handle<icm::const_simd_json>, icm::const_simd_json, impl::request_source>(
            nullptr, r);
    // The callback owns a copy of the state pointer, so the state is still there when the answer
    // arrives, even if the caller has dropped the promise by then.
    vek::request_sample_info(checkpoint_, *reader_, r,
                             [data = data](icm::const_simd_json info, std::exception_ptr error) {
                                 const async::handle_base<icm::const_simd_json, impl::request_source> result(data);
                                 if (result.is_cancelled()) {
                                     return;
                                 }
                                 if (error) {
                                     result.set_exception(error);
                                 } else {
                                     result.set_value(std::move(info));
                                 }
                             });
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(promise);
}

async::promise<std::vector<icm::const_simd_json>>
tensor::request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options)
{
    const auto [s, e] = normalize_range(start, end, size());
    using infos = std::vector<icm::const_simd_json>;
    auto [producer, consumer] = async::make_promise_handle<infos>();
    // With no rows there would be no callback to bring the count to zero and the promise would
    // stay pending, so an empty range is settled here with an empty vector.
    if (s >= e) {
        producer.set_value(infos{});
        return std::move(consumer);
    }
    // One request per row; the last answer settles the promise once, with
    // every row's document in row order or the first error.
    struct gather {
        std::mutex mutex;
        infos rows;
        std::size_t pending = 0;
        std::exception_ptr error;
        async::handle_base<infos> result;
    };
    auto g = std::make_shared<gather>();
    g->rows.resize(static_cast<std::size_t>(e - s));
    // The full count is set before the first read is made, so an answer that arrives while the
    // loop is still running cannot take it to zero early. For rows 3 to 6, end excluded, pending
    // starts at 3 and the slots are 0, 1 and 2.
    g->pending = g->rows.size();
    g->result = std::move(producer);
    for (std::int64_t row = s; row < e; ++row) {
        const auto index = static_cast<std::size_t>(row - s);
        vek::request_sample_info(checkpoint_, *reader_, row,
                                 [g, index](icm::const_simd_json info, std::exception_ptr error) {
                                     std::unique_lock lock(g->mutex);
                                     // The first error to arrive is kept, whichever row it belongs
                                     // to. A later error matches neither branch and just counts
                                     // down, so every row is waited for even after a failure.
                                     if (error && !g->error) {
                                         g->error = error;
                                     } else if (!error) {
                                         g->rows[index] = std::move(info);
                                     }
                                     if (--g->pending != 0) {
                                         return;
                                     }
                                     // The outcome is moved out under the lock and the lock is
                                     // dropped before settling, so nothing that runs as a result
                                     // of settling does so with the mutex held.
                                     auto failure = g->error;
                                     auto all = std::move(g->rows);
                                     lock.unlock();
                                     if (failure) {
                                         g->result.set_exception(failure);
                                     } else {
                                         g->result.set_value(std::move(all));
                                     }
                                 });
    }
    return std::move(consumer);
}

async::promise<std::vector<icm::const_simd_json>> tensor::request_all_sample_info(storage::fetch_options options)
{
    return request_sample_info_range(0, size(), options);
}

} // namespace vek_api
