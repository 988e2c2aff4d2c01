#pragma once

#include <functional>
#include <string>

#include "s3_client/xml_replies.hpp"
#include "storage/cloud/s3_connection.hpp"

namespace storage::s3_impl {

struct listing_request {
    std::string bucket;
    std::string key_prefix;
    std::string delimiter;
    std::string start_after;
    // The path as the caller gave it: for log lines and errors only.
    std::string caller_path;
    // "list", "list_paginated" or "list_dirs", for the log lines.
    std::string operation;
};

// Requests the pages one after the other on the calling thread, each page
// at most seven times, and hands each to `on_page`; stops when it returns
// false, when the listing ends, or when a truncated page names no token to
// go on with. Raises the translated error of a failed page.
void list_pages(const s3_provider_impl& impl, const listing_request& request,
                const std::function<bool(s3_client::list_page&&)>& on_page);

} // namespace storage::s3_impl
