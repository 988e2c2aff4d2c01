/*
 * Connects an embedding tensor to the index state that does its index and cache work. Index
 * requests, whole-column reads and vector changes are forwarded to that state, which index_state()
 * makes on first use. Single samples try the state's cached column file first and fall back to the
 * ordinary static_tensor read. In the other direction, the state reads rows through a callback
 * that refers back to this tensor.
 */
#include <utility>

#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/stack.hpp"
#include "vek/errors.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/exception.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/tensor_checkpoint.hpp"

namespace vek_api {

std::shared_ptr<query_core::index_holder> embedding_tensor::index_holder()
{
    // The pointer shares ownership with the whole tensor, so holding the index_holder keeps the
    // tensor alive.
    return std::shared_ptr<query_core::index_holder>(shared_from_this(), static_cast<query_core::index_holder*>(this));
}

std::shared_ptr<impl::embedding_index_state> embedding_tensor::index_state()
{
    // Concurrent first callers wait for one construction and get the same state. If it throws, the
    // flag stays unset and the next call tries again.
    std::call_once(state_once_, [this] {
        impl::embedding_column c;
        describe_for_index(c);
        // The tensor owns the state and the state owns this callback, so a shared pointer here
        // would form a cycle that is never freed.
        std::weak_ptr<heimdall::column_view> weak = weak_from_this();
        c.read_rows = [weak](std::vector<std::int64_t> rows) {
            const auto column = weak.lock();
            if (!column) {
                impl::throw_checkpoint_is_null();
            }
            std::vector<async::promise<nd::array>> reads;
            reads.reserve(rows.size());
            for (const auto row : rows) {
                // Each row is its own one-row read, so the listed rows need not be adjacent. The
                // locked pointer keeps the tensor alive while the reads are issued.
                reads.push_back(column->request_range(row, row + 1, {}, nullptr));
            }
            return async::when_all(std::move(reads))
                .then(
                    [](std::vector<nd::array> pieces) {
                        icm::vector<nd::array> list;
                        list.reserve(pieces.size());
                        for (auto& p : pieces) {
                            list.push_back(std::move(p));
                        }
                        return nd::stack(std::move(list));
                    },
                    async::continuation_target::any_thread());
        };
        state_ = impl::embedding_index_state::make(std::move(c));
    });
    return state_;
}

async::promise<nd::array> embedding_tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    // Normalised once, so that the cache and the fallback below look up the same row.
    const auto r = nd::normalize_index(row, size());
    // Empty when there is no cache path, or the file is missing, does not fit the column or has
    // changed under its mapping; the row then comes from the column.
    if (auto cached = index_state()->cached_row(r)) {
        return async::make_fulfilled_promise(std::move(*cached));
    }
    return static_tensor::request_sample(r, options);
}

async::promise<std::shared_ptr<vdb_v3::index>> embedding_tensor::request_index(const std::string& id)
{
    return index_state()->request_index(id);
}

async::promise<std::shared_ptr<vdb_v3::index>>
embedding_tensor::request_inverted_index(const std::string&, const query_core::text_search_info&)
{
    // Reported through the promise rather than thrown, so callers meet it where they handle failed
    // loads.
    return async::make_error_promise<std::shared_ptr<vdb_v3::index>>(
        std::make_exception_ptr(exception("request_inverted_index is not implemented for embedding tensors.")));
}

async::promise<nd::array> embedding_tensor::request_tensor_data()
{
    // With a cache path set, a column whose minimum and maximum shapes differ throws straight from
    // this call, not through the promise.
    return index_state()->request_tensor_data();
}

async::promise<vdb_v3::index_updates> embedding_tensor::add_vectors(const std::vector<std::int64_t>& rows)
{
    // Row numbers are passed on as given, without the normalising that request_sample does.
    return index_state()->add_vectors(rows);
}

async::promise<vdb_v3::index_updates> embedding_tensor::remove_vectors(const std::vector<std::int64_t>& rows)
{
    return index_state()->remove_vectors(rows);
}

async::promise<vdb_v3::index_updates> embedding_tensor::update_vectors(const std::vector<std::int64_t>& rows)
{
    return index_state()->update_vectors(rows);
}

void embedding_tensor::unload_caches()
{
    // On a tensor whose state was never used, this call creates it first.
    index_state()->unload_caches();
}

} // namespace vek_api
