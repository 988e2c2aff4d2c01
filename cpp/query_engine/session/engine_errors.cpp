/*
 * Turns the engine's error values into exceptions; the check on a result hands its error to the
 * thrower, so the exception type is chosen in one place.
 */
#include "query_engine/session/engine_errors.hpp"

#include <stdexcept>

#include "base/out_of_memory.hpp"
#include "duckdb/main/query_result.hpp"

namespace query_engine {

void throw_engine_error(const std::string& prefix, const duckdb::ErrorData& error)
{
    // The error's type decides, not its text, so a prefix or reworded message cannot change what
    // callers catch.
    if (error.Type() == duckdb::ExceptionType::OUT_OF_MEMORY) {
        throw base::out_of_memory(prefix + error.Message());
    }
    throw std::runtime_error(prefix + error.Message());
}

void throw_if_engine_failed(const std::string& prefix, duckdb::BaseQueryResult& result)
{
    if (result.HasError()) {
        throw_engine_error(prefix, result.GetErrorObject());
    }
}

} // namespace query_engine
