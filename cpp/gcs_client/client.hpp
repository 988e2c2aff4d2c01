#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gcs_client/credentials.hpp"
#include "gcs_client/object.hpp"
#include "gcs_client/status.hpp"
#include "http/retry.hpp"

namespace gcs_client {

inline constexpr std::string_view default_endpoint = "https://storage.googleapis.com";

struct client_options {
    // Retries for `limit` after the first try; a limit of zero or less
    // makes one try only.
    static http::retry_policy retry_for(std::chrono::milliseconds limit);
    static http::retry_policy default_retry() { return retry_for(std::chrono::milliseconds(15000)); }

    // Scheme and authority of the service (a path is kept), without the
    // "/storage/v1" part.
    std::string endpoint = std::string(default_endpoint);
    std::shared_ptr<credentials> auth;
    // The certificate bundle that verifies the service; empty: the default.
    std::string ca_bundle;
    // How a request that meets transient failures is tried again: for 15 s,
    // with pauses growing from 20 ms to 1 s.
    http::retry_policy retry = default_retry();
    // Limit of one transfer.
    std::chrono::milliseconds request_timeout{300000};
};

struct list_request {
    std::string prefix;
    std::string delimiter;
    std::string page_token;
    // 0: the service's default page size.
    int max_results = 0;
};

struct read_result {
    std::string body;
    // The "x-goog-generation" header; empty when the answer had none.
    std::string generation;
};

struct insert_options {
    // "ifGenerationMatch": 0 means only when no live object exists.
    std::optional<std::int64_t> if_generation_match;
    std::map<std::string, std::string> metadata;
};

// A blocking client of the storage JSON API. Immutable after construction
// and cheap to share: copies of a `shared_ptr` to one client serve any
// number of threads at once. Every call sends on the calling thread (call it
// from storage workers only) and reports failures as statuses; an answer
// the service refused with 401 is tried once more with a fresh token when
// the credentials can fetch one.
class client {
public:
    explicit client(client_options options);

    status_or<object_metadata> get_object_metadata(std::string_view bucket, std::string_view object) const;
    // The whole object, or bytes [first, last) when `range` is given (last
    // 0: to the end). An answer that holds more than the range asked is cut
    // to it.
    status_or<read_result> read_object(std::string_view bucket, std::string_view object,
                                       std::optional<std::pair<std::int64_t, std::int64_t>> range) const;
    // Bytes from `first` into `destination`, never past its end; the count
    // stored. A longer body is cut at the destination's end.
    status_or<std::uint64_t> read_object_into(std::string_view bucket, std::string_view object, std::int64_t first,
                                              std::span<std::uint8_t> destination) const;
    // One multipart upload of the whole object with its custom metadata.
    status_or<object_metadata> insert_object(std::string_view bucket, std::string_view object, std::string_view data,
                                             const insert_options& options) const;
    status delete_object(std::string_view bucket, std::string_view object) const;
    status_or<list_page> list_objects(std::string_view bucket, const list_request& request) const;

    const client_options& options() const noexcept { return options_; }

    // Fails every later request at once and ends the waits between tries of
    // requests in flight, which then report their last failure.
    void stop() const { waiter_.stop(); }

private:
    struct call;
    struct outcome;
    outcome send(const call& c) const;

    client_options options_;
    http::retry_waiter waiter_;
};

} // namespace gcs_client
