#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/retry.hpp"
#include "s3_client/credentials.hpp"
#include "s3_client/error.hpp"
#include "s3_client/transport.hpp"
#include "s3_client/xml_replies.hpp"

namespace s3_client {

// Decides, inside one call of the client, whether a failed try is sent again.
class retry_strategy {
public:
    virtual ~retry_strategy();
    virtual bool should_retry(const error& e, long retries_made) const = 0;
    virtual long delay_before_next_retry_ms(const error& e, long retries_made) const = 0;
};

struct client_configuration {
    // "scheme://host[:port]"; empty means the service's public endpoint for
    // `region`. A text without a scheme is taken as https.
    std::string endpoint;
    std::string region = "us-east-1";
    // Bucket in the host name instead of the first path segment.
    bool virtual_host = false;
    transport_settings transport;
    // Without one a failed try is final.
    std::shared_ptr<const retry_strategy> retry;
};

// A result or the error that took its place.
template <typename T>
struct outcome {
    std::optional<T> result;
    s3_client::error error;

    bool ok() const noexcept { return result.has_value(); }
};

struct object_head {
    std::int64_t content_length = 0;
    std::chrono::system_clock::time_point last_modified{};
    std::string etag;
    // The "x-amz-meta-" headers, names lower-cased without the prefix.
    std::map<std::string, std::string> metadata;
};

struct object_body {
    object_head head;
    // The body, unless it went to the caller's destination.
    std::string bytes;
    std::size_t destination_bytes = 0;
    // The status of the answer: 206 for a range the service honoured.
    int status = 0;
};

// The code of the error of a body longer than the destination it was read
// into.
inline constexpr std::string_view destination_overflow_code = "BodyLongerThanDestination";

struct put_options {
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_match;
    std::map<std::string, std::string> metadata;
};

struct put_result {
    std::string etag;
};

struct nothing {};

// A small S3 client: one object per configuration and credentials source,
// safe to use from many threads at once. Every call blocks its thread.
class client {
public:
    client(client_configuration configuration, credentials_provider_ptr credentials);

    const client_configuration& configuration() const noexcept { return configuration_; }
    const credentials_provider_ptr& credentials_source() const noexcept { return credentials_; }

    outcome<object_head> head_object(const std::string& bucket, const std::string& key) const;
    // `range` is the Range header value; empty for none. A 2xx body goes to
    // `destination` when it is not empty.
    outcome<object_body> get_object(const std::string& bucket, const std::string& key, const std::string& range,
                                    std::span<std::uint8_t> destination = {}) const;
    outcome<put_result> put_object(const std::string& bucket, const std::string& key, std::string_view body,
                                   const put_options& options = {}) const;
    outcome<nothing> delete_object(const std::string& bucket, const std::string& key) const;
    // The keys the service did not delete.
    outcome<std::vector<std::string>> delete_objects(const std::string& bucket,
                                                     const std::vector<std::string>& keys) const;
    outcome<list_page> list_objects_v2(const std::string& bucket, const std::string& prefix,
                                       const std::string& delimiter, const std::string& continuation_token,
                                       const std::string& start_after) const;
    outcome<std::string> get_bucket_location(const std::string& bucket) const;
    // A GET URL of the object, valid for `expires_seconds`.
    std::string presign_get(const std::string& bucket, const std::string& key, std::int64_t expires_seconds) const;

    // Fails every later request at once and wakes requests waiting between
    // tries; used before a fork.
    void disable_requests() const;

private:
    struct target;
    target target_of(const std::string& bucket, const std::string& key) const;
    http_reply send(request_parts parts, std::string_view body, std::span<std::uint8_t> destination,
                    error& failure) const;

    client_configuration configuration_;
    credentials_provider_ptr credentials_;
    std::string scheme_;
    std::string host_;
    std::string base_path_;

    http::retry_waiter waiter_;
};

} // namespace s3_client
