#pragma once

#include <memory>

#include "morvlog/log/operation.hpp"

namespace morvenic::impl {

// A registry with the decoder of every operation class built so far.
std::shared_ptr<morvlog::operation_registry> make_operation_registry();

// Builds the registry once per process and installs it as the process-wide
// instance; later calls do nothing.
void register_operations();

} // namespace morvenic::impl
