#include "morvenic/exceptions.hpp"

#include <fmt/format.h>

namespace morvenic {

} // namespace morvenic
