/*
 * Supplies the behavior a provider inherits where it does not override these methods. Listing and
 * metadata calls refuse with error 501, thrown at the call rather than through the promise.
 * Filtering and the existence test are built on list and length, so they follow whatever the
 * provider does there.
 */
#include "storage/dispatch/reader.hpp"

#include <utility>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/impl/chain.hpp"

namespace storage {

namespace {

[[noreturn]] void not_implemented(const std::string& path)
{
    throw reader_error(path, 501, "not_implemented");
}

} // namespace

reader::~reader() = default;

async::promise<meta_list> reader::list(const std::string& path)
{
    not_implemented(path);
}

async::promise<meta_list> reader::list_filtered(const std::string& path, const std::string& start_key)
{
    if (start_key.empty()) {
        return list(path);
    }
    // The key is copied into the callback because the caller's string may be gone when the listing
    // completes.
    return impl::chain<meta_list>(list(path), [start_key](meta_list all) {
        meta_list kept;
        for (auto& entry : all) {
            if (entry.path > start_key) {
                kept.push_back(std::move(entry));
            }
        }
        return kept;
    });
}

async::promise<void> reader::list_iter(const std::string& path, list_callback)
{
    not_implemented(path);
}

async::promise<std::optional<resource_meta>> reader::meta(const std::string& path)
{
    not_implemented(path);
}

async::promise<bool> reader::exists(const std::string& path)
{
    // An empty object has size 0 and exists; only a negative size means absent.
    return impl::chain<bool>(length(path), [](std::int64_t size) { return size >= 0; });
}

} // namespace storage
