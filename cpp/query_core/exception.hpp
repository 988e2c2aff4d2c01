#pragma once

#include <string>

#include "base/exception.hpp"

namespace query_core {

// The error class of the query engine.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

} // namespace query_core
