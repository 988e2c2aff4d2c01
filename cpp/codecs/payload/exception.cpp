/*
 * Hands the message on to base::exception by moving it.
 */
#include "codecs/payload/exception.hpp"

#include <utility>

namespace codecs {

exception::exception(std::string message)
    : base::exception(std::move(message))
{
}

} // namespace codecs
