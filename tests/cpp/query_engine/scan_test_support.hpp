#pragma once

// In-memory datasets exposed to an in-memory DuckDB through morvenic_scan.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query_engine/scan_source.hpp"
#include "sqx/memory_column.hpp"

namespace scan_test {

inline std::unique_ptr<query_engine::dataset_view_scan_source> make_source(
    std::vector<std::shared_ptr<heimdall::column_view>> columns, const std::string& name = "morvenic")
{
    return std::make_unique<query_engine::dataset_view_scan_source>(
        std::make_shared<test_columns::memory_dataset>(std::move(columns)), name);
}

} // namespace scan_test
