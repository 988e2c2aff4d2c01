#pragma once

#include "base/exception.hpp"

namespace icm {

// Error of the small containers and the JSON wrapper.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// A position outside a container or a JSON array.
class out_of_range : public exception {
public:
    using exception::exception;
};

} // namespace icm
