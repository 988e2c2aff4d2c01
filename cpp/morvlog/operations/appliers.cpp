/*
 * Defines both visitors' virtual destructors out of line, in one place.
 */
#include "morvlog/operations/appliers.hpp"

namespace morvenic::impl {

operation_applier::~operation_applier() = default;
meta_operation_applier::~meta_operation_applier() = default;

} // namespace morvenic::impl
