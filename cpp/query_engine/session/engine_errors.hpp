#pragma once

// The engine's failures as the bridge reports them.

#include <string>

#include "duckdb/common/error_data.hpp"

namespace duckdb {
class BaseQueryResult;
} // namespace duckdb

namespace query_engine {

// Throws `prefix` followed by the engine's text: as base::out_of_memory when
// the engine ran out of memory (so that the caller sees a lack of memory,
// which the next query may not meet), otherwise as std::runtime_error.
[[noreturn]] void throw_engine_error(const std::string& prefix, const duckdb::ErrorData& error);

// The same for the error `result` holds; nothing when it holds none.
void throw_if_engine_failed(const std::string& prefix, duckdb::BaseQueryResult& result);

} // namespace query_engine
