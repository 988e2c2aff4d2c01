#pragma once

#include "base/exception.hpp"

namespace vek_format {

// Root of the errors about the former format's tensors as stored: what a
// tensor's chunks or its metadata ask for that cannot be honoured. Each
// carries the message it is given.
BASE_EXCEPTION_CLASS(exception, base::exception);

// Samples whose dtype differs from the one the tensor stores.
BASE_EXCEPTION_CLASS(dtype_mismatch, exception);
// A tensor of that name exists already.
BASE_EXCEPTION_CLASS(tensor_already_exists, exception);
// The sample and chunk compressions given together cannot make a tensor.
BASE_EXCEPTION_CLASS(can_not_create_tensor_with_provided_compressions, exception);
// A chunk compression the tensor cannot use.
BASE_EXCEPTION_CLASS(wrong_chunk_compression, exception);

} // namespace vek_format
