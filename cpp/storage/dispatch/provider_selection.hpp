#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"
#include "storage/local/memory_store.hpp"

namespace storage {

// Local: begins with "file://" or has no "://" at all.
bool is_local_location(std::string_view location);
// The text before the first "://"; empty when there is none.
std::string location_scheme(std::string_view location);

// The provider for a location, chosen by its scheme (case-sensitive):
// local paths and "file://" (io_uring when ZORVA_USE_IO_URING asks and the
// kernel allows it), "mem://", "tmp://" (writers only, each over a private
// store), and the remote schemes whose providers are installed. Anything else
// throws `client::invalid_schema_error`. The credentials go to the provider
// unchanged. The providers come plain: the cache layers are added by the
// dataset roads below (storage/cache_layers.hpp). A writer is refused at the
// filesystem root (`check_location_safe`).
std::shared_ptr<reader> create_reader(const std::string& location, const credentials_map& credentials);
std::shared_ptr<writer> create_writer(const std::string& location, const credentials_map& credentials);

// The reader and writer of a dataset. Platform URLs ("tw://", "vek://") are
// resolved through the platform first. Readers get the cache layers that
// `reader_cache_layers` gives their road, writers of remote locations the
// redis write-through layer while that cache is configured. Refusals arrive
// as failed promises: `client::invalid_schema_error` keeps its class, any
// other storage error becomes a plain `base::exception`; on the platform
// road an error of the "origin_path" provider is thrown from the call.
async::promise<std::shared_ptr<reader>> open_dataset_reader(const versioned_url& url,
                                                            const credentials_map& credentials);
async::promise<std::shared_ptr<writer>> open_dataset_writer(const versioned_url& url,
                                                            const credentials_map& credentials);

// The platform road of `open_dataset_reader` for the URL text (location,
// '@' and version): the plain provider of the storage the platform names.
async::promise<std::shared_ptr<reader>> create_reader_from_json(const std::string& url, credentials_map credentials);
// A writer for `path`, refused with `client::read_only_error` when the
// platform granted mode "r".
std::shared_ptr<writer> create_writer_with_mode_check(const std::string& path, const credentials_map& credentials);

// The process-wide stores of "mem://" locations; entries live until exit.
struct memory_store_registry {
    static std::shared_ptr<memory_store> acquire(const std::string& key);
};

} // namespace storage
