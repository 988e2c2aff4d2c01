/*
 * Hands the end-of-data signal's fixed text to its base exception.
 */
#include "bifrost/exceptions.hpp"

namespace bifrost {

stop_iteration::stop_iteration() : exception("stop") {}

} // namespace bifrost
