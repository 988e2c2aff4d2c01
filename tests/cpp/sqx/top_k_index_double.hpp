/*
 * Stands in for a real index in strategy tests and builds small order caches for them. A search
 * notes its request under the mutex, sorts the candidate rows by score, cuts them to the limit and
 * hands over the answers, either at once or from a pool. The scores do not change after
 * construction, so they are read without the lock. The two public switches are read without it
 * too, so set them before a search starts.
 */
#pragma once

// An index that orders the rows of one column by fixed scores: a top-k
// search ranks the allowed rows (all without a restriction) by score,
// highest first for a descending request, keeps the request's k of them
// and answers once per parameter row. It records what it was asked. With
// `answer_on_pool` it answers from a worker of a pool of its own, as a real
// index does.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/index_holder.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace strategy_test {

// An order cache over positions 0, 1, ... with float keys, ordered as given.
inline sqx::impl::order_cache order_cache_of(const std::vector<float>& keys, const std::vector<std::int64_t>& positions)
{
    // The range constructor converts each float to an order value.
    const std::vector<sqx::order_value> values(keys.begin(), keys.end());
    sqx::impl::order_cache c;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Record k pairs key k with position k; the records stay in the order of the keys,
        // whatever the positions say.
        c.records.push_back({values[k], static_cast<long>(k)});
    }
    // The order is taken on trust, not sorted or checked: keys {5, 2} in ascending order need
    // positions {1, 0} from the caller.
    c.positions.assign(positions.begin(), positions.end());
    return c;
}

class top_k_index_double final : public query_core::index_holder {
public:
    struct search {
        std::int32_t k = 0;
        std::size_t parameter_rows = 0;
        // Tells a search without a restriction from one restricted to no rows; `allowed` is empty
        // in both cases.
        bool restricted = false;
        std::vector<std::uint64_t> allowed;
        std::int64_t accuracy_factor = 0;
    };

    explicit top_k_index_double(std::vector<float> scores) : scores_(std::move(scores)) {}

    // Makes a search throw from the call itself, not through its promise, and before anything is
    // recorded.
    bool fail = false;
    bool answer_on_pool = false;

    std::vector<search> searches() const
    {
        // The copy is made under the lock, so the caller can go through it while other searches
        // are being recorded.
        std::lock_guard lock(mutex_);
        return searches_;
    }

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "top_k_double"; }
    bool can_order_by(const query_core::top_k_request&) const override { return true; }
    bool supports_text_search(const query_core::text_search_info&) const override { return false; }
    bool supports_inverted_search() const override { return false; }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        throw std::logic_error("no text lookups here");
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        throw std::logic_error("no value lookups here");
    }

    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request& request,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring> allowed) override
    {
        if (fail) {
            throw std::runtime_error("index search failed");
        }
        search s;
        s.k = request.limit;
        // A request without parameters still gets one answer.
        s.parameter_rows = request.parameters.is_null() ? 1 : request.parameters.size();
        s.restricted = allowed != nullptr;
        s.accuracy_factor = request.config.accuracy_factor;
        std::vector<long> candidates;
        if (allowed) {
            for (const auto v : *allowed) {
                s.allowed.push_back(v);
                // Allowed rows are used as indices into the scores, so each must be below the
                // number of scores.
                candidates.push_back(static_cast<long>(v));
            }
        } else {
            candidates.resize(scores_.size());
            std::iota(candidates.begin(), candidates.end(), 0L);
        }
        {
            // The lock covers only the push; sorting and answering run outside it, so parallel
            // searches do not wait for each other there.
            std::lock_guard lock(mutex_);
            searches_.push_back(s);
        }
        const bool descending = request.descending != 0;
        // Equal scores keep their candidate order, which makes the result repeatable: scores {1,
        // 3, 3} in descending order, unrestricted, give rows 1, 2, 0.
        std::stable_sort(candidates.begin(), candidates.end(), [&](long a, long b) {
            return descending ? scores_[a] > scores_[b] : scores_[a] < scores_[b];
        });
        // A negative limit counts as 0, and the minimum stops the resize from growing the list
        // with made-up zero rows when the limit exceeds the candidates.
        candidates.resize(std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(std::max(s.k, 0))));
        icm::vector<query_core::query_result> answers;
        // The parameter values play no part, so each answer is the same; the vectors are built
        // anew each time because they are moved into the answer.
        for (std::size_t p = 0; p < s.parameter_rows; ++p) {
            icm::vector<float> scores;
            icm::vector<long> rows;
            for (const long r : candidates) {
                scores.push_back(scores_[static_cast<std::size_t>(r)]);
                rows.push_back(r);
            }
            answers.push_back(query_core::query_result{nd::impl::make_vector_array(std::move(scores)),
                                                       icm::index_mapping_t<long>::list(std::move(rows))});
        }
        if (!answer_on_pool) {
            return async::make_fulfilled_promise(std::move(answers));
        }
        auto [handle, promise] = async::make_promise_handle<icm::vector<query_core::query_result>>();
        // Being static, the pool is created by the first search that needs it and then shared by
        // all instances.
        static const async::queue pool = async::bg_queue(4);
        // The lambda is mutable because it moves the answers out of its own capture.
        pool.submit([handle = std::move(handle), answers = std::move(answers)]() mutable {
            handle.set_value(std::move(answers));
        });
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        return std::move(promise);
    }

private:
    std::vector<float> scores_;
    mutable std::mutex mutex_;
    std::vector<search> searches_;
};

} // namespace strategy_test
