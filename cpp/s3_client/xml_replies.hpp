#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "s3_client/credentials.hpp"
#include "s3_client/exceptions.hpp"

namespace s3_client {

// An answer whose body is not the document its request expects.
class malformed_reply : public exception {
public:
    using exception::exception;
};

struct error_document {
    std::string code;
    std::string message;
    std::string request_id;
};

// The <Error> document of a failure; empty when the body is not one.
std::optional<error_document> parse_error_document(std::string_view body);

struct listed_object {
    std::string key;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point last_modified{};
    std::string etag;
};

struct list_page {
    bool is_truncated = false;
    std::string next_continuation_token;
    std::vector<listed_object> contents;
    std::vector<std::string> common_prefixes;
};

// One ListObjectsV2 answer. Throws `malformed_reply` for a body that is not
// a listing or an entry without its key, size or time.
list_page parse_list_page(std::string_view body);

// The keys a quiet DeleteObjects answer reports as not deleted.
std::vector<std::string> parse_delete_errors(std::string_view body);

// The body of a DeleteObjects request (keys escaped).
std::string delete_objects_body(const std::vector<std::string>& keys);

// The region a GetBucketLocation answer names; "" for the empty constraint.
std::string parse_bucket_location(std::string_view body);

// The credentials of an STS AssumeRole or AssumeRoleWithWebIdentity answer.
credentials parse_sts_credentials(std::string_view body);

// "2009-10-12T17:50:30.000Z" (fraction optional).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);
// "Wed, 12 Oct 2009 17:50:00 GMT".
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace s3_client
