#pragma once

#include <string>

#include "base/exception.hpp"

namespace codecs {

// Root of the codec errors; carries only its message.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

} // namespace codecs
