#pragma once

// A scripted index for the index-served query tests: it answers the yes/no
// questions as told, returns the answers it was given and remembers what it
// was asked. Calls come from the test thread or the main queue, one at a
// time; the record is read after the promise completed.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "query_core/index_holder.hpp"
#include "sqx/memory_column.hpp"

namespace test_index {

class scripted_index final : public query_core::index_holder {
public:
    bool orders = true;
    icm::vector<query_core::query_result> answers;
    icm::vector<icm::roaring> matches;
    // Thrown at once by top_k and run_query when set.
    std::exception_ptr refusal;

    // What the last search was given.
    int searches = 0;
    query_core::bound_values values;
    std::shared_ptr<const icm::roaring> allowed;
    std::optional<query_core::text_search_info> text;
    std::optional<query_core::inverted_index_search_info> inverted;

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "scripted"; }
    bool can_order_by(const query_core::top_k_request&) const override { return orders; }
    bool supports_text_search(const query_core::text_search_info&) const override { return true; }
    bool supports_inverted_search() const override { return true; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values& v,
                                                                std::shared_ptr<const icm::roaring> rows) override
    {
        ++searches;
        values = v;
        allowed = std::move(rows);
        if (refusal) {
            std::rethrow_exception(refusal);
        }
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>(answers));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override
    {
        ++searches;
        text = info;
        if (refusal) {
            std::rethrow_exception(refusal);
        }
        return async::make_fulfilled_promise(icm::vector<icm::roaring>(matches));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override
    {
        ++searches;
        inverted = info;
        if (refusal) {
            std::rethrow_exception(refusal);
        }
        return async::make_fulfilled_promise(icm::vector<icm::roaring>(matches));
    }
};

// A memory column that hands out an index.
class indexed_column final : public test_columns::memory_column {
public:
    indexed_column(std::string name, nd::array rows, morvenic_core::type type,
                   std::shared_ptr<query_core::index_holder> index)
        : memory_column(std::move(name), std::move(rows), std::move(type))
        , index_(std::move(index))
    {
    }
    std::shared_ptr<query_core::index_holder> index_holder() override { return index_; }

private:
    std::shared_ptr<query_core::index_holder> index_;
};

} // namespace test_index
