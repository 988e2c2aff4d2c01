#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azure_blob/batch.hpp"
#include "azure_blob/list_page.hpp"
#include "http/retry.hpp"

namespace azure_blob {

// Where and as whom a client talks to the blob service.
struct connection {
    static http::retry_policy default_retry();

    // The service URL without query, e.g. "https://acct.blob.core.windows.net"
    // or an emulator's "http://127.0.0.1:10000/devstoreaccount1".
    std::string endpoint;
    // Shared access signature query (without "?"); empty for none.
    std::string sas_token;
    std::string account_name;
    // Base64 account key; empty for none. With a key requests are signed
    // with Shared Key, else they carry the SAS or go anonymously.
    std::string account_key;
    // Without a key: when set, asked for an access token of Microsoft Entra
    // ID (scope "https://storage.azure.com/.default") before each request,
    // which then carries "Authorization: Bearer" and the token. What it
    // throws fails the request.
    std::function<std::string()> bearer_token;
    // Transient failures (transport, 408, 429, 500, 502, 503, 504) are tried
    // again: 5 times, 1 s apart.
    http::retry_policy retry = default_retry();
    // Limit of setting up one connection.
    std::chrono::milliseconds connect_timeout{300000};
    // A request that moves no byte for this long fails (and is tried again
    // as a transient failure), so a service that accepted a connection and
    // never answers cannot hold the caller; a slow transfer that keeps
    // moving is never cut.
    std::chrono::milliseconds idle_timeout{60000};
};

struct blob_properties {
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point last_modified{};
    std::string etag;
    // "BlockBlob", "PageBlob" or "AppendBlob".
    std::string blob_type;
};

struct downloaded {
    std::string body;
    std::string etag;
};

struct list_request {
    std::string prefix;
    std::string delimiter;
    std::string marker;
    // 0: the service's default page size.
    int max_results = 0;
    bool include_metadata = false;
};

// Conditions of an upload: none, "create only" (If-None-Match: *) or
// "replace only this version" (If-Match: etag).
struct upload_condition {
    bool only_if_absent = false;
    std::string if_match;
};

struct uploaded {
    std::string etag;
    std::chrono::system_clock::time_point last_modified{};
};

// A blocking client of the Blob REST interface. Immutable after
// construction, so one client serves any number of threads at once. Every
// call sends its request on the calling thread: call it from storage
// workers only. Rejections throw `service_error`, missing answers
// `transport_error`; neither text carries the key or the signature.
class client {
public:
    explicit client(connection c);

    blob_properties properties(std::string_view container, std::string_view blob) const;
    // Bytes from `offset`, `length` of them when given, else to the end.
    downloaded download(std::string_view container, std::string_view blob, std::int64_t offset,
                        std::optional<std::int64_t> length) const;
    uploaded upload(std::string_view container, std::string_view blob, std::string_view data,
                    const upload_condition& condition) const;
    void remove(std::string_view container, std::string_view blob) const;
    // Deletes up to `batch_limit` blobs in one batch request; one outcome per
    // name, in order. A refused batch throws `service_error`.
    std::vector<batch_outcome> remove_batch(std::string_view container, const std::vector<std::string>& blobs) const;
    list_page list(std::string_view container, const list_request& request) const;
    // Makes the container; an existing one is not an error.
    void create_container(std::string_view container) const;

    // The plain URL of a blob (no query).
    std::string blob_url(std::string_view container, std::string_view blob) const;
    const connection& settings() const noexcept { return connection_; }
    // Fails every later request at once and ends the waits between tries of
    // requests in flight, which then report their last failure.
    void stop() const { waiter_.stop(); }
    bool has_key() const noexcept { return !key_bytes_.empty(); }
    const std::string& key_bytes() const noexcept { return key_bytes_; }

private:
    struct call;
    struct answer;
    answer send(const call& c) const;

    connection connection_;
    std::string key_bytes_;
    // Path of the endpoint URL ("" or "/devstoreaccount1").
    std::string endpoint_path_;
    http::retry_waiter waiter_;
};

// A container name as the settings hold it ("c" or "c/") without the slash.
std::string_view bare_container(std::string_view container) noexcept;

} // namespace azure_blob
