/*
 * Serves reads, listings and signed URLs from an Azure container. A request to the service passes
 * the credential check, then its start function on the main queue, then a blocking client call on
 * a storage worker that holds its own snapshot of client and settings. Paths become blob names
 * through azure_blob_name, and names coming back from listings lose the prefix again. Byte reads
 * share download_range, which fixes the meaning of a range and checks the size of the body. Inside
 * the workers, rejections are turned into storage errors by rethrow_translated.
 */
#include <future>

#include "azure_blob/blob_sas.hpp"
#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/azure_errors.hpp"
#include "storage/cloud/azure_operation.hpp"
#include "storage/cloud/azure_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace impl {

// Sorts a failure by the type it is rethrown as. A service rejection goes by its status, so 503
// gives true and 404 gives false; a storage exception, such as the bad range or short read raised
// by download_range, gives false; anything else gives true.
bool azure_attempt_retryable(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const azure_blob::service_error& e) {
        return e.status() < 400 || e.status() >= 500;
    } catch (const storage::exception&) {
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace impl

namespace {

using snapshot = azure_state::snapshot_type;

// The error of a failed request named by `path`: service rejections
// translated, anything else unchanged.
[[noreturn]] void rethrow_translated(const std::string& path)
{
    try {
        // A bare throw needs an exception being handled, so this function may only be called from
        // inside a catch block; outside one the program terminates.
        throw;
    } catch (const azure_blob::service_error& e) {
        std::rethrow_exception(make_azure_error(e, path));
    }
}

// Goes by status rather than by error code, so a missing container counts as not found just as a
// missing blob does.
bool is_not_found(const azure_blob::service_error& e)
{
    return e.status() == 404;
}

// Reads [start, end) (end 0: to the end). A body shorter or longer than a
// bounded range asked fails: a partial object must not pass for a whole one.
azure_blob::downloaded download_range(const snapshot& s, const std::string& path, byte_range range)
{
    const auto [start, end] = range;
    // Only an end of 0 may lie below the start: 5-0 is the tail from byte 5, while 5-3 is refused.
    // 5-5 would pass as a length of 0, but the callers answer that one without coming here.
    if (start < 0 || (end != 0 && end < start)) {
        throw storage::exception("[Azure] Invalid byte range " + std::to_string(start) + "-" + std::to_string(end) +
                                 " for " + path);
    }
    std::optional<std::int64_t> length;
    // The length stays unset for an open end, and the checks further down use that to tell a tail
    // read from a bounded one.
    if (end != 0) {
        length = end - start;
    }
    const auto name = azure_blob_name(s.settings, path);
    azure_blob::downloaded d;
    try {
        d = s.client->download(s.settings.container_name, name, start, length);
    } catch (const azure_blob::service_error& e) {
        // The tail from exactly the end of a blob is empty, but the service
        // refuses a range that starts there.
        if (e.status() != 416 || length) {
            // With a length set the 416 stands: bytes 100-110 of a 100-byte blob were asked for
            // and do not exist.
            throw;
        }
        // The size tells an empty tail from a start beyond the end. For a 100-byte blob, start 100
        // gives an empty body with the blob's etag, while start 150 rethrows the 416. If this
        // second request fails, its own error goes out instead.
        const auto p = s.client->properties(s.settings.container_name, name);
        if (static_cast<std::int64_t>(p.size) != start) {
            throw;
        }
        return azure_blob::downloaded{std::string(), p.etag};
    }
    // A range running past the end comes back cut: 90-110 of a 100-byte blob yields 10 bytes
    // against 20 asked, and fails here. An open tail has no expected size to compare with.
    if (length && static_cast<std::int64_t>(d.body.size()) != *length) {
        base::log_warning(base::logger_names::storage_azure,
                          "Result size is not corresponding to the requested range size for file '{}': {}-{} vs {}",
                          path, start, end, d.body.size());
        throw storage::exception("[Azure] Short read of " + path + ": asked " + std::to_string(*length) +
                                 " bytes, got " + std::to_string(d.body.size()));
    }
    return d;
}

resource_meta meta_of(const azure_blob::blob_item& item, const azure_settings& settings)
{
    // Keys are relative to the location's prefix, not to the path being listed: with prefix
    // "data", the blob "data/logs/a" is cut to "/logs/a" before normalize_key. The min keeps
    // substr from throwing on a name shorter than the prefix.
    return resource_meta{normalize_key(item.name.substr(std::min(settings.prefix.size(), item.name.size()))), item.size,
                         item.last_modified, item.etag};
}

// Pages of a flat listing of the blob name prefix of `path`; `page` returns
// false to stop.
template <typename Page>
void list_pages(const snapshot& s, const std::string& path, Page page)
{
    azure_blob::list_request request;
    // The prefix matches by characters and no slash is added, so listing "logs" can also return
    // blobs under "logs2/".
    request.prefix = azure_blob_name(s.settings, path);
    request.max_results = 1000;
    request.include_metadata = true;
    while (true) {
        auto p = s.client->list(s.settings.container_name, request);
        meta_list batch;
        for (const auto& item : p.blobs) {
            if (!item.deleted && !item.folder_marker) {
                batch.push_back(meta_of(item, s.settings));
            }
        }
        // The page is delivered before the marker is looked at, so the last one is not lost. A
        // batch can be empty although more pages follow, when its items were all filtered out.
        if (!page(std::move(batch)) || p.next_marker.empty()) {
            return;
        }
        request.marker = std::move(p.next_marker);
    }
}

} // namespace

azure_reader::azure_reader(std::shared_ptr<azure_core> core) : core_provider(std::move(core)) {}

async::promise<std::int64_t> azure_reader::length(const std::string& path)
{
    // Credentials are checked once, outside the retry; each attempt builds a new task and so takes
    // a new snapshot.
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_retried([state, path] {
            return impl::azure_task(state, [path](const snapshot& s) -> std::int64_t {
                try {
                    return static_cast<std::int64_t>(
                        s.client->properties(s.settings.container_name, azure_blob_name(s.settings, path)).size);
                } catch (const azure_blob::service_error& e) {
                    // An absent blob is a length of -1 rather than an error, so callers must test
                    // for it before using the number as a size.
                    if (is_not_found(e)) {
                        return -1;
                    }
                    rethrow_translated(path);
                }
            });
        });
    });
}

async::promise<meta_list> azure_reader::list(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_task(state, [path](const snapshot& s) {
            meta_list all;
            try {
                // Pages are gathered in memory and returned together; an error on a later page
                // drops what was gathered so far.
                list_pages(s, path, [&all](meta_list&& batch) {
                    all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
                    return true;
                });
            } catch (const azure_blob::service_error&) {
                rethrow_translated(path);
            }
            return all;
        });
    });
}

async::promise<void> azure_reader::list_iter(const std::string& path, list_callback callback)
{
    return impl::azure_operation(core_, [state = core_->state, path, callback = std::move(callback)] {
        return impl::azure_task(state, [path, callback](const snapshot& s) {
            try {
                // The callback runs on the storage worker, once per page, and ends the paging by
                // returning false. Pages already handed over are not taken back, so a caller may
                // see part of a listing and then a failure.
                list_pages(s, path, [&callback](meta_list&& batch) { return callback(batch); });
            } catch (const azure_blob::service_error&) {
                rethrow_translated(path);
            }
        });
    });
}

async::promise<dir_list> azure_reader::list_dirs(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_task(state, [path](const snapshot& s) {
            azure_blob::list_request request;
            request.prefix = azure_blob_name(s.settings, path);
            // The closing slash makes the listing look inside the directory: with the "/"
            // delimiter, "a/" yields "a/b/", whereas "a" would yield "a/" itself and siblings such
            // as "ab/". An empty prefix stays empty, to list the top level of the container.
            if (!request.prefix.empty() && request.prefix.back() != '/') {
                request.prefix += '/';
            }
            request.delimiter = "/";
            request.max_results = 1000;
            dir_list dirs;
            try {
                while (true) {
                    auto page = s.client->list(s.settings.container_name, request);
                    for (const auto& name : page.prefixes) {
                        // Made relative to the location's prefix like the keys of meta_of, then
                        // stripped of the closing delimiter, so "a/b/" is returned as "a/b".
                        auto dir = normalize_key(name.substr(std::min(s.settings.prefix.size(), name.size())));
                        if (!dir.empty() && dir.back() == '/') {
                            dir.pop_back();
                        }
                        dirs.push_back(std::move(dir));
                    }
                    if (page.next_marker.empty()) {
                        break;
                    }
                    request.marker = std::move(page.next_marker);
                }
            } catch (const azure_blob::service_error&) {
                rethrow_translated(path);
            }
            return dirs;
        });
    });
}

async::promise<std::optional<resource_meta>> azure_reader::meta(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_task(state, [path](const snapshot& s) -> std::optional<resource_meta> {
            try {
                const auto p = s.client->properties(s.settings.container_name, azure_blob_name(s.settings, path));
                // Append and page blobs read as absent here, although length still reports their
                // size.
                if (p.blob_type != "BlockBlob") {
                    return std::nullopt;
                }
                return resource_meta{path, p.size, p.last_modified, p.etag};
            } catch (const azure_blob::service_error& e) {
                // Only absence is "no object": a refused or failed request
                // must not read as a missing blob.
                if (is_not_found(e)) {
                    return std::nullopt;
                }
                rethrow_translated(path);
            }
        });
    });
}

async::promise<base::read_buffer> azure_reader::get(const std::string& path, byte_range range, fetch_options options)
{
    return impl::azure_operation(core_, [state = core_->state, path, range, options] {
        // The range 5-5 is empty and needs no request, but 0-0 must go on, because an end of 0
        // means the whole blob. The credential check has already run by now, so it can fail even
        // an empty read.
        if (range.first != 0 && range.first == range.second) {
            return async::make_fulfilled_promise(base::read_buffer());
        }
        return impl::azure_retried([state, path, range, options] {
            return impl::azure_task(
                state,
                [path, range](const snapshot& s) {
                    try {
                        return base::read_buffer::adopt(download_range(s, path, range).body);
                    } catch (const azure_blob::service_error&) {
                        rethrow_translated(path);
                    }
                },
                options.priority);
        });
    });
}

async::promise<void> azure_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                 byte_range range, fetch_options options) const
{
    if (range.first != 0 && range.first == range.second) {
        return async::make_fulfilled_void();
    }
    // The size must be known beforehand to be compared with the destination, so open ends are
    // refused: 0-0 and 5-0 both end at or before their start. Testing the order first also keeps
    // the difference positive for the unsigned cast. This comes ahead of the credential check, so
    // a bad call sends nothing.
    if (range.second <= range.first || static_cast<std::uint64_t>(range.second - range.first) > destination.size()) {
        return async::make_error_promise<void>(std::make_exception_ptr(
            storage::exception("[Azure] The destination of " + path + " does not fit the range " +
                               std::to_string(range.first) + "-" + std::to_string(range.second))));
    }
    return impl::azure_operation(core_, [state = core_->state, path, destination, range, options] {
        return impl::azure_task(
            state,
            [path, destination, range, owner = options.destination_owner](const snapshot& s) {
                // The attempts run within one worker task and share its snapshot. The captured
                // owner is not read; its copy lives as long as the task that writes into the
                // destination.
                for (int attempt = 1;; ++attempt) {
                    try {
                        const auto d = download_range(s, path, range);
                        // Copied only after download_range has checked the size, so a failed
                        // attempt leaves the destination unwritten and the copy stays within the
                        // bounds tested above.
                        std::copy(d.body.begin(), d.body.end(), destination.begin());
                        return;
                    } catch (const azure_blob::service_error& e) {
                        // A 4xx status or the seventh failure ends the loop; otherwise the handler
                        // falls through and the next attempt starts at once.
                        if (attempt >= impl::azure_read_attempts || (e.status() >= 400 && e.status() < 500)) {
                            rethrow_translated(path);
                        }
                    }
                }
            },
            options.priority);
    });
}

async::promise<download_result> azure_reader::get_with_etag(const std::string& path, byte_range range,
                                                            fetch_options options)
{
    return impl::azure_operation(core_, [state = core_->state, path, range, options] {
        if (range.first != 0 && range.first == range.second) {
            return async::make_fulfilled_promise(download_result{});
        }
        return impl::azure_retried([state, path, range, options] {
            return impl::azure_task(
                state,
                [path, range](const snapshot& s) {
                    try {
                        auto d = download_range(s, path, range);
                        // Body and etag are taken from the same result, so a caller can pair the
                        // etag with the bytes it got without a second request.
                        return download_result{base::read_buffer::adopt(std::move(d.body)), std::move(d.etag)};
                    } catch (const azure_blob::service_error&) {
                        rethrow_translated(path);
                    }
                },
                options.priority);
        });
    });
}

std::shared_ptr<reader> azure_reader::subpath(const std::string& path)
{
    auto r = std::make_shared<azure_reader>(make_azure_subcore(*core_, path, "r"));
    // The weak pointer keeps the registration from prolonging the reader's life. It needs a shared
    // owner to exist already, so this cannot move into the constructor.
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(r));
    return r;
}

async::promise<std::string> azure_reader::sign_url(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path]() -> async::promise<std::string> {
        const auto s = state->snapshot();
        // Signing takes the account key itself, so a client working with a SAS or an identity
        // token ends here.
        if (!s.client->has_key()) {
            return async::make_error_promise<std::string>(
                std::make_exception_ptr(storage_sign_url_failed("an account key is needed to sign a read-only URL")));
        }
        const auto blob = azure_blob_name(s.settings, path);
        // The stored container name may carry a closing slash from the parsing of the settings.
        // Signature and URL both use the bare name, so that they speak of the same blob.
        const auto container = std::string(azure_blob::bare_container(s.settings.container_name));
        const auto sas = azure_blob::blob_read_sas(s.settings.account_name, s.client->key_bytes(), container, blob,
                                                   std::chrono::system_clock::now() + std::chrono::hours(1));
        return async::make_fulfilled_promise(s.client->blob_url(container, blob) + "?" + sas);
    });
}

std::shared_ptr<writer> azure_reader::get_writer()
{
    // The current credentials are copied out, traded through the exchange with "w", and used for a
    // writer at the same location. The calling thread waits for the exchange, and a failed one
    // throws from future.get().
    const auto current = core_->state->read([](const azure_state::fields& f) { return f.credentials; });
    auto exchanged = core_->exchange(current, "w");
    auto future = async::to_std_future(std::move(exchanged));
    return make_azure_writer(core_->path, future.get(), core_->exchange);
}

std::string azure_reader::url() const
{
    return "azure://" + core_->path;
}

std::shared_ptr<azure_reader> make_azure_reader(const std::string& path, const credentials_map& credentials,
                                                credentials_refresher exchange)
{
    auto r = std::make_shared<azure_reader>(make_azure_core(path, credentials, std::move(exchange), "r"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(r));
    return r;
}

} // namespace storage
