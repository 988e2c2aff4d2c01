#pragma once

#include <string>

namespace query_engine {

// The two query dialects a dataset view's `query` accepts.
enum class dialect { sqx = 0, postgres = 1 };

// "postgres" and "pg" are PostgreSQL, "sqx" the query language, compared
// exactly. Anything else throws std::invalid_argument "dialect must be 'sqx'
// or 'postgres'".
dialect parse_dialect(const std::string& name);

} // namespace query_engine
