/*
 * Guards the use of a column's checkpoint: a null pointer, or a checkpoint without an owner,
 * throws; otherwise the caller's own reference is returned.
 */
#include "vek_api/tensor_checkpoint.hpp"

#include "vek/errors.hpp"

namespace vek_api::impl {

void throw_checkpoint_is_null()
{
    throw vek::invalid_operation("dataset checkpoint is null.");
}

const std::shared_ptr<vek::dataset_checkpoint>&
tensor_checkpoint(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint)
{
    if (!checkpoint || !checkpoint->owner) {
        throw_checkpoint_is_null();
    }
    return checkpoint;
}

} // namespace vek_api::impl
