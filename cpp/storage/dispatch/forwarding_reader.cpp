/*
 * Implements a decorator over another reader: each storage operation calls its counterpart on the
 * wrapped reader and returns that promise unchanged, so results, errors and completion are those
 * of the wrapped reader. A derived class can answer some calls itself and fall back on these
 * versions for the rest. Sub-path readers and writers come straight from the wrapped reader, so
 * work done through them does not pass through this object again. Only the credential refresh is
 * answered here.
 */
#include "storage/dispatch/forwarding_reader.hpp"

#include <utility>

namespace storage {

// Takes shared ownership. The pointer must not be null, because the forwarding methods dereference
// it without a check.
forwarding_reader::forwarding_reader(std::shared_ptr<reader> wrapped) : wrapped_(std::move(wrapped)) {}

async::promise<std::int64_t> forwarding_reader::length(const std::string& path)
{
    return wrapped_->length(path);
}

async::promise<meta_list> forwarding_reader::list(const std::string& path)
{
    return wrapped_->list(path);
}

async::promise<meta_list> forwarding_reader::list_filtered(const std::string& path, const std::string& start_key)
{
    return wrapped_->list_filtered(path, start_key);
}

async::promise<void> forwarding_reader::list_iter(const std::string& path, list_callback callback)
{
    return wrapped_->list_iter(path, std::move(callback));
}

async::promise<dir_list> forwarding_reader::list_dirs(const std::string& path)
{
    return wrapped_->list_dirs(path);
}

async::promise<std::optional<resource_meta>> forwarding_reader::meta(const std::string& path)
{
    return wrapped_->meta(path);
}

async::promise<base::read_buffer> forwarding_reader::get(const std::string& path, byte_range range,
                                                         fetch_options options)
{
    return wrapped_->get(path, range, options);
}

async::promise<void> forwarding_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                      byte_range range, fetch_options options) const
{
    return wrapped_->download_into(path, destination, range, options);
}

async::promise<download_result> forwarding_reader::get_with_etag(const std::string& path, byte_range range,
                                                                 fetch_options options)
{
    return wrapped_->get_with_etag(path, range, options);
}

std::shared_ptr<reader> forwarding_reader::subpath(const std::string& path)
{
    return wrapped_->subpath(path);
}

async::promise<std::string> forwarding_reader::sign_url(const std::string& path)
{
    return wrapped_->sign_url(path);
}

std::shared_ptr<writer> forwarding_reader::get_writer()
{
    return wrapped_->get_writer();
}

// Does not reach the wrapped reader, so waiting on this promise starts no refresh there.
async::promise<void> forwarding_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
