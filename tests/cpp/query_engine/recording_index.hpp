#pragma once

// A stand-in for a column's index in the scan tests: it answers value and
// whole-text lookups by comparing the values it was built over (so results
// can be checked against the engine's own), answers the support questions as
// told, and records every search it was asked. Searches come from the main
// queue while the test thread reads the record after the query: the record
// is behind a lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query_core/index_holder.hpp"

namespace scan_test {

class recording_index final : public query_core::index_holder {
public:
    // Rows whose value is std::nullopt are null: no lookup finds them.
    explicit recording_index(std::vector<std::optional<std::int64_t>> numbers) : numbers_(std::move(numbers)) {}
    explicit recording_index(std::vector<std::optional<std::string>> texts) : texts_(std::move(texts)) {}

    bool answers_values = true;
    bool answers_texts = true;
    // Answers the support questions by throwing std::bad_variant_access, as
    // the holders of one kind of index do for the other kind's questions.
    bool questions_throw = false;

    std::vector<query_core::inverted_index_search_info> value_searches() const
    {
        std::lock_guard lock(mutex_);
        return value_searches_;
    }
    std::vector<query_core::text_search_info> text_searches() const
    {
        std::lock_guard lock(mutex_);
        return text_searches_;
    }

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "recording"; }
    bool can_order_by(const query_core::top_k_request&) const override { return false; }
    bool supports_text_search(const query_core::text_search_info& info) const override
    {
        if (questions_throw) {
            throw std::bad_variant_access();
        }
        return answers_texts && info.mode == query_core::text_search_info::whole_value_mode && !texts_.empty();
    }
    bool supports_inverted_search() const override
    {
        if (questions_throw) {
            throw std::bad_variant_access();
        }
        return answers_values && !numbers_.empty();
    }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request&,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>());
    }

    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override
    {
        {
            std::lock_guard lock(mutex_);
            text_searches_.push_back(info);
        }
        icm::vector<icm::roaring> sets;
        for (const auto& group : info.query_texts) {
            auto& rows = sets.emplace_back();
            for (std::size_t i = 0; i < texts_.size(); ++i) {
                for (const auto& text : group) {
                    if (texts_[i] && *texts_[i] == text) {
                        rows.add(i);
                    }
                }
            }
        }
        return async::make_fulfilled_promise(std::move(sets));
    }

    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override
    {
        {
            std::lock_guard lock(mutex_);
            value_searches_.push_back(info);
        }
        icm::vector<icm::roaring> sets;
        for (const auto& list : info.values) {
            auto& rows = sets.emplace_back();
            for (std::uint64_t k = 0; k < list.size(); ++k) {
                const auto wanted = list[k].value<std::int64_t>(0);
                for (std::size_t i = 0; i < numbers_.size(); ++i) {
                    if (numbers_[i] && holds(*numbers_[i], info.op, wanted)) {
                        rows.add(i);
                    }
                }
            }
        }
        return async::make_fulfilled_promise(std::move(sets));
    }

private:
    static bool holds(std::int64_t value, query_core::relational_operator op, std::int64_t wanted)
    {
        using op_t = query_core::relational_operator;
        switch (op) {
        case op_t::equal: return value == wanted;
        case op_t::less: return value < wanted;
        case op_t::less_or_equal: return value <= wanted;
        case op_t::greater: return value > wanted;
        case op_t::greater_or_equal: return value >= wanted;
        default: return false;
        }
    }

    std::vector<std::optional<std::int64_t>> numbers_;
    std::vector<std::optional<std::string>> texts_;
    mutable std::mutex mutex_;
    std::vector<query_core::inverted_index_search_info> value_searches_;
    std::vector<query_core::text_search_info> text_searches_;
};

} // namespace scan_test
