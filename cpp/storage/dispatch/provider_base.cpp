/*
 * Anchors the provider base's virtual destructor in one translation unit.
 */
#include "storage/dispatch/provider_base.hpp"

namespace storage {

provider_base::~provider_base() = default;

} // namespace storage
