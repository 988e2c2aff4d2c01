#pragma once

#include "base/exception.hpp"

namespace gcs_client {

// Credentials the client cannot use: JSON that is no key file, a private
// key that does not load, no default credentials. The text names what is
// wrong, never a key or a token.
BASE_EXCEPTION_CLASS(invalid_credentials, base::exception);

} // namespace gcs_client
