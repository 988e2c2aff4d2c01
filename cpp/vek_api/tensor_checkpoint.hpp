#pragma once

#include <memory>

#include "vek/dataset.hpp"

namespace vek_api::impl {

// The checkpoint a former-format column reads through, never empty: a
// missing one (a column made without it, or reached through a reference to a
// column that is gone) fails with `vek::invalid_operation` "dataset
// checkpoint is null.".
const std::shared_ptr<vek::dataset_checkpoint>&
tensor_checkpoint(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint);

// The error a reference to a column that is gone meets.
[[noreturn]] void throw_checkpoint_is_null();

} // namespace vek_api::impl
