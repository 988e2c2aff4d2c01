#pragma once

#include <string>

#include "base/exception.hpp"

namespace query_core {

// The error class of the query engine.
BASE_EXCEPTION_CLASS(exception, base::exception);

// The value of a constant expression (LIMIT, OFFSET, statement options)
// cannot be computed.
BASE_EXCEPTION_CLASS(expr_error, exception);

// An ordering expression does not yield an order.
class invalid_order_function : public exception {
public:
    invalid_order_function() : exception("invalid_order_function") {}
};

} // namespace query_core
