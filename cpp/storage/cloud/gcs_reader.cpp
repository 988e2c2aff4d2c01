#include <algorithm>
#include <future>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "gcs_client/client.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/cloud/gcs_operation.hpp"
#include "storage/cloud/gcs_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace impl {

std::shared_ptr<const gcs_client::client> gcs_client_for(const gcs_state& state, const std::string& path)
{
    auto slot = state.client();
    if (!slot.ok()) {
        throw_gcs_error(slot.error(), path);
    }
    return std::move(slot).value();
}

} // namespace impl

namespace {

using gcs_client::status;
using gcs_client::status_code;

// Bucket and object name of `path`; a reader without a root (the one linked
// storage makes) takes the bucket from the path itself.
struct address {
    std::string bucket;
    std::string object;
    // Length of the object prefix that listed names lose.
    std::size_t prefix_length = 0;
};

address address_of(const gcs_core& core, const std::string& path)
{
    if (core.where.bucket.empty()) {
        const auto key = normalize_key(path);
        const auto slash = key.find('/');
        return {key.substr(0, slash), slash == std::string::npos ? std::string() : key.substr(slash + 1), 0};
    }
    return {core.where.bucket, gcs_object_name(core.where, path), core.where.prefix.size()};
}

std::string generation_text(const gcs_client::object_metadata& m)
{
    return std::to_string(m.generation);
}

resource_meta listed(const gcs_client::object_metadata& m, std::size_t prefix_length)
{
    return resource_meta{m.name.substr(std::min(prefix_length, m.name.size())), m.size, m.updated, generation_text(m)};
}

bool is_not_found(const status& s)
{
    return s.code == status_code::not_found;
}
bool accept_none(const status&)
{
    return false;
}

// The bytes of `range` (end 0: to the end), tried as reads are. A range
// whose answer is shorter than asked fails: a partial object must not pass
// for a whole one.
gcs_client::read_result read_range(const gcs_state& state, const address& a, const std::string& path, byte_range range)
{
    const auto [start, end] = range;
    std::optional<std::pair<std::int64_t, std::int64_t>> asked;
    if (start > 0 && end == 0) {
        asked = std::pair(start, std::int64_t{0});
    } else if (start >= 0 && start < end) {
        asked = std::pair(start, end);
    }
    auto result = impl::gcs_with_tries(
        state, path, [&](const gcs_client::client& c) { return c.read_object(a.bucket, a.object, asked); },
        [&](const status& s) { return s.code == status_code::out_of_range && asked && asked->second == 0; });
    if (!result.ok()) {
        // A tail from exactly the end of the object is empty, but the
        // service refuses a range that starts there.
        const auto m = impl::gcs_client_for(state, path)->get_object_metadata(a.bucket, a.object);
        if (m.ok() && static_cast<std::int64_t>(m->size) == start) {
            return gcs_client::read_result{std::string(), generation_text(m.value())};
        }
        throw_gcs_error(result.error(), path);
    }
    if (asked && asked->second != 0 && static_cast<std::int64_t>(result->body.size()) != asked->second - asked->first) {
        base::log_warning(base::logger_names::storage_google,
                          "Result size is not corresponding to the requested range size for file '{}': {}-{} vs {}",
                          path, start, end, result->body.size());
        throw storage::exception("[GCS] Short read of " + path + ": asked " +
                                 std::to_string(asked->second - asked->first) + " bytes, got " +
                                 std::to_string(result->body.size()));
    }
    return std::move(result).value();
}

// Walks the flat listing under `path`, handing pages of objects to `page`
// (false stops).
template <typename Page>
void walk_listing(const gcs_state& state, const address& a, const std::string& path, const std::string& delimiter,
                  Page page)
{
    gcs_client::list_request request;
    request.prefix = a.object;
    request.delimiter = delimiter;
    while (true) {
        auto p = impl::gcs_client_for(state, path)->list_objects(a.bucket, request);
        if (!p.ok()) {
            throw_gcs_error(p.error(), path);
        }
        if (!page(p.value())) {
            return;
        }
        if (p->next_page_token.empty()) {
            return;
        }
        request.page_token = std::move(p->next_page_token);
    }
}

constexpr std::size_t listing_batch = 1000;

} // namespace

gcs_reader::gcs_reader(std::shared_ptr<gcs_core> core) : core_provider(std::move(core)) {}

async::promise<std::int64_t> gcs_reader::length(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path]() -> std::int64_t {
            const auto a = address_of(*core, path);
            const auto m = impl::gcs_with_tries(
                *core->state, path,
                [&](const gcs_client::client& c) { return c.get_object_metadata(a.bucket, a.object); }, is_not_found);
            if (!m.ok()) {
                return -1;
            }
            return m->size > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(m->size);
        });
    });
}

async::promise<meta_list> gcs_reader::list(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path] {
            const auto a = address_of(*core, path);
            meta_list all;
            walk_listing(*core->state, a, path, "", [&](const gcs_client::list_page& p) {
                for (const auto& m : p.items) {
                    all.push_back(listed(m, a.prefix_length));
                }
                return true;
            });
            return all;
        });
    });
}

async::promise<void> gcs_reader::list_iter(const std::string& path, list_callback callback)
{
    return impl::gcs_operation(core_, [core = core_, path, callback = std::move(callback)] {
        return impl::gcs_task([core, path, callback] {
            const auto a = address_of(*core, path);
            meta_list batch;
            bool stopped = false;
            walk_listing(*core->state, a, path, "", [&](const gcs_client::list_page& p) {
                for (const auto& m : p.items) {
                    batch.push_back(listed(m, a.prefix_length));
                    if (batch.size() == listing_batch) {
                        meta_list full;
                        full.swap(batch);
                        if (!callback(full)) {
                            stopped = true;
                            return false;
                        }
                    }
                }
                return true;
            });
            if (!stopped) {
                (void)callback(batch);
            }
        });
    });
}

async::promise<dir_list> gcs_reader::list_dirs(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path] {
            auto a = address_of(*core, path);
            if (!a.object.empty() && a.object.back() != '/') {
                a.object += '/';
            }
            dir_list dirs;
            walk_listing(*core->state, a, path, "/", [&](const gcs_client::list_page& p) {
                for (const auto& name : p.prefixes) {
                    auto dir = name.substr(std::min(a.prefix_length, name.size()));
                    if (!dir.empty() && dir.back() == '/') {
                        dir.pop_back();
                    }
                    dirs.push_back(std::move(dir));
                }
                return true;
            });
            return dirs;
        });
    });
}

async::promise<std::optional<resource_meta>> gcs_reader::meta(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path]() -> std::optional<resource_meta> {
            const auto a = address_of(*core, path);
            const auto m = impl::gcs_client_for(*core->state, path)->get_object_metadata(a.bucket, a.object);
            if (m.ok()) {
                return resource_meta{path, m->size, m->updated, generation_text(m.value())};
            }
            // Only absence is "no object": a refused or failed request must
            // not read as a missing one.
            if (is_not_found(m.error())) {
                return std::nullopt;
            }
            throw_gcs_error(m.error(), path);
        });
    });
}

async::promise<base::read_buffer> gcs_reader::get(const std::string& path, byte_range range, fetch_options options)
{
    if (range.first != 0 && range.first == range.second) {
        return async::make_fulfilled_promise(base::read_buffer());
    }
    return impl::gcs_operation(core_, [core = core_, path, range, options] {
        return impl::gcs_task(
            [core, path, range] {
                return base::read_buffer::adopt(read_range(*core->state, address_of(*core, path), path, range).body);
            },
            options.priority);
    });
}

async::promise<void> gcs_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                               byte_range range, fetch_options options) const
{
    if (range.first != 0 && range.first == range.second) {
        return async::make_fulfilled_void();
    }
    if (range.first < 0 || range.second <= range.first ||
        static_cast<std::uint64_t>(range.second - range.first) > destination.size()) {
        return async::make_error_promise<void>(std::make_exception_ptr(
            storage::exception("[GCS] The destination of " + path + " does not fit the range " +
                               std::to_string(range.first) + "-" + std::to_string(range.second))));
    }
    return impl::gcs_operation(core_, [core = core_, path, destination, range, options] {
        return impl::gcs_task(
            [core, path, destination, range, owner = options.destination_owner] {
                const auto a = address_of(*core, path);
                const auto wanted = destination.first(static_cast<std::size_t>(range.second - range.first));
                const auto stored = impl::gcs_with_tries(
                    *core->state, path,
                    [&](const gcs_client::client& c) {
                        return c.read_object_into(a.bucket, a.object, range.first, wanted);
                    },
                    accept_none);
                if (stored.value() != wanted.size()) {
                    throw storage::exception("[GCS] Short read of " + path + ": asked " +
                                             std::to_string(wanted.size()) + " bytes, got " +
                                             std::to_string(stored.value()));
                }
            },
            options.priority);
    });
}

async::promise<download_result> gcs_reader::get_with_etag(const std::string& path, byte_range range,
                                                          fetch_options options)
{
    if (range.first != 0 && range.first == range.second) {
        return async::make_fulfilled_promise(download_result{});
    }
    return impl::gcs_operation(core_, [core = core_, path, range, options] {
        return impl::gcs_task(
            [core, path, range] {
                const auto a = address_of(*core, path);
                auto r = read_range(*core->state, a, path, range);
                if (r.generation.empty()) {
                    const auto m = impl::gcs_client_for(*core->state, path)->get_object_metadata(a.bucket, a.object);
                    if (m.ok()) {
                        r.generation = generation_text(m.value());
                    }
                }
                return download_result{base::read_buffer::adopt(std::move(r.body)), std::move(r.generation)};
            },
            options.priority);
    });
}

std::shared_ptr<reader> gcs_reader::subpath(const std::string& path)
{
    auto r =
        std::make_shared<gcs_reader>(make_gcs_subcore(*core_, collapse_double_slashes(core_->path + "/" + path), "r"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(r));
    return r;
}

async::promise<std::string> gcs_reader::sign_url(const std::string&)
{
    return async::make_fulfilled_promise(std::string());
}

std::shared_ptr<writer> gcs_reader::get_writer()
{
    if (!core_->exchange) {
        throw std::bad_function_call();
    }
    const auto current = core_->state->read([](const gcs_state::fields& f) { return f.credentials; });
    auto future = async::to_std_future(core_->exchange(current, "w"));
    return make_gcs_writer(core_->path, future.get(), core_->exchange);
}

std::string gcs_reader::url() const
{
    const auto& p = core_->path;
    return "gcs://" + (p.empty() ? p : p.substr(0, p.size() - 1));
}

std::shared_ptr<gcs_reader> make_gcs_reader(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange)
{
    auto r = std::make_shared<gcs_reader>(
        make_gcs_core(collapse_double_slashes(path), credentials, std::move(exchange), "r"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(r));
    return r;
}

} // namespace storage
