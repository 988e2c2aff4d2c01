#include "morvenic/errors/exceptions.hpp"

#include <fmt/format.h>

namespace morvenic {

} // namespace morvenic
