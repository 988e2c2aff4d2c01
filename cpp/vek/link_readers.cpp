/*
 * Sorts locations into local and remote by their URL scheme and puts that test in front of every
 * read of a link. Each overridden method checks the link first: a local one ends in an
 * invalid_operation before the wrapped reader is asked for anything, and another goes on unchanged
 * to the forwarding_reader method of the same name. No state is kept between calls, so the methods
 * need no order.
 */
#include "vek/link_readers.hpp"

#include "async/promise.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

std::string scheme_of(const std::string& text)
{
    const auto end = text.find("://");
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

// Returns the error instead of throwing it, so that the promise methods and subpath can share one
// text.
invalid_operation refusal(const std::string& link)
{
    return invalid_operation("The link '" + link +
                             "' names a local file; links of a dataset in remote storage are read from remote "
                             "storage only.");
}

// Delivers the refusal through the promise, so a caller handles it where it handles failed reads.
template <typename T>
async::promise<T> refused(const std::string& link)
{
    return async::make_error_promise<T>(std::make_exception_ptr(refusal(link)));
}

} // namespace

// Must stay the exact opposite of is_local_link: a scheme added to one list belongs in the other
// too.
bool is_remote_location(const std::string& url)
{
    const auto scheme = scheme_of(url);
    return !scheme.empty() && scheme != "file" && scheme != "mem";
}

bool is_local_link(const std::string& link)
{
    const auto scheme = scheme_of(link);
    return scheme.empty() || scheme == "file" || scheme == "mem";
}

async::promise<std::int64_t> remote_links_reader::length(const std::string& link)
{
    // The qualified call reaches the base class directly; an unqualified one would come back to
    // this override and recurse without end.
    return is_local_link(link) ? refused<std::int64_t>(link) : forwarding_reader::length(link);
}

async::promise<storage::meta_list> remote_links_reader::list(const std::string& link)
{
    return is_local_link(link) ? refused<storage::meta_list>(link) : forwarding_reader::list(link);
}

async::promise<storage::meta_list> remote_links_reader::list_filtered(const std::string& link,
                                                                      const std::string& start_key)
{
    return is_local_link(link) ? refused<storage::meta_list>(link) : forwarding_reader::list_filtered(link, start_key);
}

async::promise<void> remote_links_reader::list_iter(const std::string& link, storage::list_callback callback)
{
    // For a refused link the callback is never run; the failed promise is the only signal.
    return is_local_link(link) ? refused<void>(link) : forwarding_reader::list_iter(link, std::move(callback));
}

async::promise<storage::dir_list> remote_links_reader::list_dirs(const std::string& link)
{
    return is_local_link(link) ? refused<storage::dir_list>(link) : forwarding_reader::list_dirs(link);
}

async::promise<std::optional<storage::resource_meta>> remote_links_reader::meta(const std::string& link)
{
    return is_local_link(link) ? refused<std::optional<storage::resource_meta>>(link) : forwarding_reader::meta(link);
}

async::promise<base::read_buffer> remote_links_reader::get(const std::string& link, storage::byte_range range,
                                                           storage::fetch_options options)
{
    return is_local_link(link) ? refused<base::read_buffer>(link) : forwarding_reader::get(link, range, options);
}

async::promise<void> remote_links_reader::download_into(const std::string& link, std::span<std::uint8_t> destination,
                                                        storage::byte_range range, storage::fetch_options options) const
{
    // A refusal leaves the destination bytes untouched.
    return is_local_link(link) ? refused<void>(link)
                               : forwarding_reader::download_into(link, destination, range, options);
}

async::promise<storage::download_result>
remote_links_reader::get_with_etag(const std::string& link, storage::byte_range range, storage::fetch_options options)
{
    return is_local_link(link) ? refused<storage::download_result>(link)
                               : forwarding_reader::get_with_etag(link, range, options);
}

std::shared_ptr<storage::reader> remote_links_reader::subpath(const std::string& link)
{
    // The result is a reader and not a promise, so the refusal has to be thrown here.
    if (is_local_link(link)) {
        throw refusal(link);
    }
    return forwarding_reader::subpath(link);
}

async::promise<std::string> remote_links_reader::sign_url(const std::string& link)
{
    return is_local_link(link) ? refused<std::string>(link) : forwarding_reader::sign_url(link);
}

} // namespace vek
