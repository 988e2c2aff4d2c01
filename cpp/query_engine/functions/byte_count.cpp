#include <cstdint>

#include "duckdb/common/vector_operations/unary_executor.hpp"
#include "query_engine/functions/scalar_kernels.hpp"

namespace query_engine {

void byte_count_kernel(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result)
{
    // The executor keeps a constant input constant and NULL rows NULL.
    duckdb::UnaryExecutor::Execute<duckdb::string_t, std::int64_t>(
        args.data[0], result, args.size(),
        [](duckdb::string_t value) { return static_cast<std::int64_t>(value.GetSize()); });
}

} // namespace query_engine
