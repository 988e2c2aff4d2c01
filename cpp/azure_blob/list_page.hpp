#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace azure_blob {

// One blob of a listing.
struct blob_item {
    std::string name;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point last_modified{};
    std::string etag;
    bool deleted = false;
    // The metadata "hdi_isfolder" is exactly "true": a folder marker of an
    // account with a hierarchical namespace.
    bool folder_marker = false;
};

// One page of a List Blobs answer.
struct list_page {
    std::vector<blob_item> blobs;
    // Common prefixes of a listing with a delimiter, as the service wrote them.
    std::vector<std::string> prefixes;
    // Empty on the last page.
    std::string next_marker;
};

// Reads a List Blobs answer. A body that is not such an answer (truncated,
// altered, another document) throws `invalid_answer`; nothing is guessed.
list_page parse_list_page(std::string_view body);

// The code and message of an error body; both empty when the body holds none.
struct error_body {
    std::string code;
    std::string message;
};
error_body parse_error_body(std::string_view body);

} // namespace azure_blob
