/*
 * Turns a dialect name into its enum value by case-sensitive comparison, so "pg" is accepted while
 * "PG" throws.
 */
#include "query_engine/session/dialect.hpp"

#include <stdexcept>

namespace query_engine {

dialect parse_dialect(const std::string& name)
{
    if (name == "postgres" || name == "pg") {
        return dialect::postgres;
    }
    if (name == "sqx") {
        return dialect::sqx;
    }
    throw std::invalid_argument("dialect must be 'sqx' or 'postgres'");
}

} // namespace query_engine
