#pragma once

// Per-parameter-set results of a statement that orders, groups or samples:
// records (in the order they were computed, or in result order once the
// chunks of a batch were merged in parts) and positions into them in result
// order. A cache belongs to one task or continuation at a time.

#include <cstdint>
#include <utility>

#include "icm/vector.hpp"
#include "sqx/flow/order_value.hpp"

namespace sqx {

template <typename R>
struct query_result_cache {
    icm::vector<R> records;
    icm::vector<std::int64_t> positions;

    // Appends `other`'s records (moved) and merges its ascending positions
    // into this cache's ascending positions; ties keep this cache's first.
    // `other` is left without records. Fails with std::bad_variant_access on
    // records of mixed alternatives, after which the cache is to be dropped.
    void merge(query_result_cache& other)
    {
        if (records.empty() && positions.empty()) {
            // Nothing to merge with: the other cache's lists become this one's.
            records = std::move(other.records);
            positions = std::move(other.positions);
            other.records.clear();
            other.positions.clear();
            return;
        }
        records.reserve(records.size() + other.records.size());
        for (auto& record : other.records) {
            records.push_back(std::move(record));
        }
        other.records.clear();
        const auto b = static_cast<std::int64_t>(positions.size());
        const std::size_t c = other.positions.size();
        if (b == 0 && c == 0) {
            return;
        }
        positions.reserve(positions.size() + c);
        for (auto p : other.positions) {
            positions.push_back(p + b);
        }
        other.positions.clear();
        if (b > 0 && c > 0) {
            impl::merge_positions(records, positions, static_cast<std::size_t>(b));
        }
    }
};

} // namespace sqx
