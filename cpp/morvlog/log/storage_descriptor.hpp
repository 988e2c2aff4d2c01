#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog::impl {

// One storage endpoint of a descriptor: its URL and its provider settings.
struct storage_description {
    std::string url;
    std::map<std::string, std::string> params;
};

// {"writer": {"url", "params"}, "reader": {...}}: the storage a log reads and
// writes, "writer" only for a writable log. No I/O. Settings that hold
// secrets are left out, since descriptors travel between processes and into
// logs; a reopened log finds its credentials where the provider looks for
// them by default.
icm::json storage_descriptor_to_json(const morvlog& log);

// The "url" (a string) and "params" (an object of strings; a later member
// of a repeated name wins) of one endpoint. Other types fail with the JSON
// accessors' errors.
storage_description parse_storage_description(const icm::const_simd_json& endpoint);

// A new log over the descriptor's storage: writable from "writer" when it is
// there, else read-only from "reader". Neither: `std::invalid_argument`
// "Invalid JSON for morvlog", thrown by the call. A provider that cannot be
// opened fails the promise with its storage error.
async::promise<std::shared_ptr<morvlog>> storage_descriptor_from_json(const icm::const_simd_json& descriptor);

} // namespace morvlog::impl
