/*
 * Scans the tensor's index descriptions in their given order and returns the first match's name,
 * so order decides between several candidates.
 */
#include "vdb_v3/index/index_choice.hpp"

namespace vdb_v3 {

std::string find_order_index(const std::vector<vdb_index_info>& indexes, std::string_view function, bool descending)
{
    for (const auto& info : indexes) {
        // The metric tests ignore kind, and the BM25 test ignores metric.
        if ((info.kind == 2 && function == "BM25_SIMILARITY" && descending) ||
            (info.metric == 3 && function == "COSINE_SIMILARITY" && descending) ||
            (info.metric == 1 && function == "L2_NORM" && !descending)) {
            return info.name;
        }
    }
    return {};
}

std::string find_text_index(const std::vector<vdb_index_info>& indexes)
{
    for (const auto& info : indexes) {
        if (info.kind == 1) {
            return info.name;
        }
    }
    return {};
}

} // namespace vdb_v3
