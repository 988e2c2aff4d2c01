#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcs_client/status.hpp"

namespace gcs_client {

// The fields of an object resource that the storage layer reads.
struct object_metadata {
    std::string name;
    std::uint64_t size = 0;
    // Changes on every write of the object; the version tag.
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point updated{};
    std::chrono::system_clock::time_point time_created{};
    // Custom metadata (string to string).
    std::map<std::string, std::string> metadata;
};

// One page of a listing: the objects, the common prefixes (with a
// delimiter), and the token of the next page (empty on the last one).
struct list_page {
    std::vector<object_metadata> items;
    std::vector<std::string> prefixes;
    std::string next_page_token;
};

// An object resource of the JSON API; a body that is not one gives
// INTERNAL, naming what was missing.
status_or<object_metadata> parse_object(std::string_view json_text);
status_or<list_page> parse_list_page(std::string_view json_text);

// RFC 3339 time as the service writes it ("2024-05-01T12:30:00.123Z" or with
// an offset); no valid time gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

} // namespace gcs_client
