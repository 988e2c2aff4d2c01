#pragma once

#include <cstdint>

namespace query_core {

// Tuning of vector searches. Values are stored as given.
struct search_config {
    // How many candidates per requested row quantized and MMR searches
    // fetch for reranking.
    std::int32_t accuracy_factor = 10;
    // Scales the number of clusters a clustered index probes.
    double cluster_search_accuracy_factor = 1.0;

    static constexpr search_config default_config() noexcept { return {10, 1.0}; }
    static constexpr search_config balanced() noexcept { return {5, 2.0}; }
    static constexpr search_config high_accuracy() noexcept { return {20, 8.0}; }
    static constexpr search_config fast() noexcept { return {1, 0.5}; }

    friend bool operator==(const search_config&, const search_config&) = default;
};

// Tuning of index builds. Values are stored as given.
struct index_build_config {
    // The k-means iteration multiplier of clustered index builds.
    std::int32_t build_multiplier = 4;

    static constexpr index_build_config default_config() noexcept { return {4}; }
    static constexpr index_build_config high_quality() noexcept { return {8}; }
    static constexpr index_build_config fast() noexcept { return {2}; }

    friend bool operator==(const index_build_config&, const index_build_config&) = default;
};

} // namespace query_core
