#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "storage/dispatch/provider_base.hpp"
#include "storage/dispatch/records.hpp"

namespace storage {

class writer;

using meta_list = icm::vector<resource_meta>;
using dir_list = icm::vector<std::string>;
// Receives one page of a streamed listing; returns false to stop it.
using list_callback = std::function<bool(const meta_list&)>;

// Reads the objects below one root. Paths are relative to the root. Refusals
// of the base class are thrown at the call; failures of the work fail the
// returned promise.
class reader : public virtual provider_base {
public:
    // Size in bytes; -1 when no object exists.
    virtual async::promise<std::int64_t> length(const std::string& path) = 0;
    // Every object of the subtree, ordered by path.
    virtual async::promise<meta_list> list(const std::string& path);
    // The entries of `list` whose path is strictly greater than `start_key`.
    virtual async::promise<meta_list> list_filtered(const std::string& path, const std::string& start_key);
    // Streams the listing page by page.
    virtual async::promise<void> list_iter(const std::string& path, list_callback callback);
    virtual async::promise<dir_list> list_dirs(const std::string& path) = 0;
    // Empty when no object exists.
    virtual async::promise<std::optional<resource_meta>> meta(const std::string& path);
    virtual async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) = 0;
    // Reads [start, end) into `destination`, which stays alive until the
    // promise completes.
    virtual async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination,
                                               byte_range range, fetch_options options) const = 0;
    virtual async::promise<download_result> get_with_etag(const std::string& path, byte_range range,
                                                          fetch_options options) = 0;
    virtual async::promise<bool> exists(const std::string& path);
    virtual std::shared_ptr<reader> subpath(const std::string& path) = 0;
    virtual async::promise<std::string> sign_url(const std::string& path) = 0;
    // Empty when the provider cannot write.
    virtual std::shared_ptr<writer> get_writer() = 0;
    // The cloud service whose account this reader reads with ("s3", "gcs" or
    // "azure"), empty for any other storage. A reader that wraps another (a
    // read cache) answers for the one it wraps, so that links into the
    // dataset's own account are read with its credentials whatever layers
    // stand over its reader.
    virtual std::string_view cloud_service() const noexcept { return {}; }

    ~reader() override;
};

} // namespace storage
