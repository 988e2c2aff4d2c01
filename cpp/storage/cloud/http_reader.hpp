#pragma once

#include <memory>
#include <string>

#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

// The read-only provider of "http://" and "https://" locations. Objects are
// read with plain GET requests carrying a "Range" header, sizes come from
// HEAD, and a directory is listed by a GET of its URL followed by "?list",
// which the server answers with a JSON array of its entries. It sends no
// credentials: its settings are kept only to be handed back by `options`.
//
// Immutable after construction: any thread may call it, and queued requests
// carry copies of what they need, so they never touch the reader itself.
class http_reader final : public reader {
public:
    // Shared with queued requests: the certificate bundle found when the
    // reader was made (empty when none was found).
    struct impl {
        std::string ca_bundle;
    };

    // `url` up to the first "/" at index 8 or later is the origin, the rest
    // the base path; paths are appended to both as they stand.
    http_reader(const std::string& url, settings_map settings);

    // The resource's size from the answer to HEAD; -1 when the server
    // answers 404 or 410. Other failures fail the promise.
    async::promise<std::int64_t> length(const std::string& path) override;
    async::promise<meta_list> list(const std::string& path) override;
    // The whole listing, handed to the callback once.
    async::promise<void> list_iter(const std::string& path, list_callback callback) override;
    async::promise<dir_list> list_dirs(const std::string& path) override;
    // Exactly the bytes of the range, whatever form of success the server
    // answers with; a shorter answer fails.
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
    // Fills `destination` exactly or fails; never writes past its end.
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination, byte_range range,
                                       fetch_options options) const override;
    async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                  fetch_options options) override;
    std::shared_ptr<reader> subpath(const std::string& path) override;
    // The plain URL of the path; nothing is signed.
    async::promise<std::string> sign_url(const std::string& path) override;
    // Always empty: HTTP locations are read-only.
    std::shared_ptr<writer> get_writer() override;

    settings_map options() const override { return settings_; }
    std::string url() const override { return origin_ + base_path_; }
    async::promise<void> ensure_fresh_credentials() override;

    const std::string& origin() const noexcept { return origin_; }
    const std::string& base_path() const noexcept { return base_path_; }

private:
    std::string origin_;
    std::string base_path_;
    settings_map settings_;
    std::shared_ptr<const impl> impl_;
};

// The reader for the `http_reader` slot of the cloud-provider constructors.
// A URL whose authority carries user information ("user:password@host", or
// what remains of it, "user:password", once the "@" has been read as the
// version separator) is refused with `http_credentials_in_url`.
std::shared_ptr<reader> make_http_reader(const std::string& url, const credentials_map& settings);

// The credentials an HTTP location carries are refused with this error,
// which does not repeat them.
BASE_EXCEPTION_TEXT(http_credentials_in_url, exception,
                    "The HTTP location carries user information before the host name; credentials never go in the "
                    "URL.");

} // namespace storage
