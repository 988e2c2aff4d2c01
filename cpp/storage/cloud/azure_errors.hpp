#pragma once

#include <exception>
#include <string>

namespace azure_blob {
class service_error;
}

namespace storage {

// The storage error of a rejected Azure request, named by `path`: "[Azure] "
// texts of the key-not-found, key-already-exists, block-limit and other
// classes, chosen by the service's error code.
std::exception_ptr make_azure_error(const azure_blob::service_error& error, const std::string& path);

} // namespace storage
