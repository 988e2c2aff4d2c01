#pragma once

#include "nd/files/header_info.hpp"
#include "storage/dispatch/records.hpp"

namespace morvenic_core {

// A newly stored datafile: what storage reported for the object and what
// its writer reported about the bytes.
struct datafile_header {
    storage::resource_meta meta;
    nd::header_info info;
};

} // namespace morvenic_core
