#pragma once

#include "base/exception.hpp"

namespace s3_client {

// Base of every error this client throws.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A credentials source could not give credentials: a program that cannot
// start, a document of another shape, a refusal of STS or the metadata
// service. The text never carries a key, a token or a signature.
BASE_EXCEPTION_CLASS(credentials_unavailable, exception);

// The cryptographic library failed to compute a digest.
BASE_EXCEPTION_CLASS(digest_failed, exception);

} // namespace s3_client
