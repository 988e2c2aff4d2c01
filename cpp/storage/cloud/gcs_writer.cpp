/*
 * Implements the GCS writer: uploads, conditional uploads, deletions and the creation of related
 * readers and writers. An operation captures the shared core, so the core outlives it, and runs as
 * a task that derives the object name from the core's location and takes a client from its state.
 * The object's generation serves as the ETag: uploads return it as text and write_if_match turns
 * it back into a number for the upload condition. Writers are built through factories that also
 * register them for fork handling, and install_gcs_provider makes the GCS constructors available
 * to the dispatch code.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/random.hpp"
#include "gcs_client/client.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/cloud/gcs_operation.hpp"
#include "storage/cloud/gcs_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace {

using gcs_client::status;
using gcs_client::status_code;

resource_meta written(const std::string& path, const gcs_client::object_metadata& m)
{
    // The ETag is the generation in decimal, the form write_if_match parses: generation 1712 is
    // returned as "1712" and comes back as 1712. Changing this text breaks conditional writes.
    return resource_meta{path, m.size, m.updated, std::to_string(m.generation)};
}

// Whether `name` is the object `base` itself or lies below "base/"; with an
// empty base or one ending in "/", every name that begins with it.
bool under(const std::string& name, const std::string& base)
{
    // A base ending in "/" already marks a boundary, so a plain prefix test is enough here.
    if (base.empty() || base.back() == '/') {
        return name.compare(0, base.size(), base) == 0;
    }
    // The character after the base must be "/". For base "a/b", "a/b" and "a/b/c" match but "a/bc"
    // does not, though it begins with the same text.
    return name == base ||
           (name.size() > base.size() && name.compare(0, base.size(), base) == 0 && name[base.size()] == '/');
}

// A token no other write carries: the process, random bits and a counter.
std::string write_token()
{
    static std::atomic<std::uint64_t> counter{0};
    // A forked child inherits the counter's value, so the process id is what separates its tokens
    // from the parent's; within one process the atomic counter separates threads.
    return fmt::format("{:x}-{}-{:x}", static_cast<unsigned long>(::getpid()),
                       base::random_string(16, "0123456789abcdef"), ++counter);
}

// One conditional upload. The client tries a request again after a lost
// answer, and the condition then fails against this very write if the lost
// try had landed: an object that carries this write's token is its own.
resource_meta conditional_upload(const gcs_core& core, const std::string& path, const base::read_buffer& data,
                                 std::int64_t generation, bool exclusive)
{
    const auto name = gcs_object_name(core.where, path);
    gcs_client::insert_options options;
    // GCS takes generation 0 as "no live object of this name exists", which is how write_exclusive
    // asks for creation only. Another number must equal the current generation.
    options.if_generation_match = generation;
    const auto token = write_token();
    // The token is stored with the object in the same request, so it can be found there exactly
    // when this upload has landed.
    options.metadata[gcs_write_token_key] = token;
    const auto client = impl::gcs_client_for(*core.state, path);
    auto m = client->insert_object(core.where.bucket, name, data.as_string_view(), options);
    if (m.ok()) {
        return written(path, m.value());
    }
    const auto code = m.error().code;
    // For a match against a generation, a missing object is a mismatch too. For an exclusive
    // write, not_found cannot mean that the key exists, so it goes to the general error below.
    if (code == status_code::failed_precondition || (!exclusive && code == status_code::not_found)) {
        const auto now = client->get_object_metadata(core.where.bucket, name);
        // If this lookup fails, or the token is absent or different, the write counts as refused
        // and the condition error is thrown.
        if (now.ok()) {
            const auto it = now->metadata.find(gcs_write_token_key);
            if (it != now->metadata.end() && it->second == token) {
                return written(path, now.value());
            }
        }
        if (exclusive) {
            throw storage_key_already_exists("Object already exists:", path);
        }
        throw storage_precondition_failed("ETag mismatch:", path);
    }
    throw_gcs_error(m.error(), path);
}

} // namespace

gcs_writer::gcs_writer(std::shared_ptr<gcs_core> core) : core_provider(std::move(core)) {}

std::shared_ptr<reader> gcs_writer::get_reader()
{
    // Takes the credentials as last refreshed, not those the writer was created with. The reader
    // gets the location, credentials and exchange but not this core.
    const auto current = core_->state->read([](const gcs_state::fields& f) { return f.credentials; });
    return make_gcs_reader(core_->path, current, core_->exchange);
}

async::promise<resource_meta> gcs_writer::put(const std::string& path, base::read_buffer data)
{
    // The inner lambda copies `data` because the outer one is not mutable; its captures stay
    // intact, so it could be run more than once.
    return impl::gcs_operation(core_, [core = core_, path, data = std::move(data)] {
        return impl::gcs_task([core, path, data] {
            const auto name = gcs_object_name(core->where, path);
            const auto m = impl::gcs_with_tries(
                *core->state, path,
                [&](const gcs_client::client& c) {
                    // Default options set no generation condition, so an existing object is
                    // replaced. No write token is attached either, since there is no failed
                    // condition to explain afterwards.
                    return c.insert_object(core->where.bucket, name, data.as_string_view(), {});
                },
                [](const status&) { return false; });
            return written(path, m.value());
        });
    });
}

async::promise<resource_meta> gcs_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    return impl::gcs_operation(core_, [core = core_, path, data = std::move(data)] {
        return impl::gcs_task([core, path, data] { return conditional_upload(*core, path, data, 0, true); });
    });
}

async::promise<resource_meta> gcs_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                         const std::string& etag)
{
    // Bad ETags are reported through a failed promise, not thrown to the caller, and no request is
    // started for them.
    if (etag.empty()) {
        return async::make_error_promise<resource_meta>(
            std::make_exception_ptr(storage_precondition_failed("ETag required:", path)));
    }
    std::int64_t generation = 0;
    try {
        // std::stoll throws on text without a leading number, such as "abc", and on values beyond
        // 64 bits; both end as an invalid ETag.
        generation = std::stoll(etag);
    } catch (const std::exception&) {
        return async::make_error_promise<resource_meta>(
            std::make_exception_ptr(storage_precondition_failed("Invalid ETag:", path)));
    }
    return impl::gcs_operation(core_, [core = core_, path, data = std::move(data), generation] {
        return impl::gcs_task(
            [core, path, data, generation] { return conditional_upload(*core, path, data, generation, false); });
    });
}

async::promise<bool> gcs_writer::remove(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path] {
            const auto name = gcs_object_name(core->where, path);
            (void)impl::gcs_with_tries(
                *core->state, path,
                [&](const gcs_client::client& c) -> gcs_client::status_or<bool> {
                    auto s = c.delete_object(core->where.bucket, name);
                    // An ok status carries no value, so success is turned into `true`; a failure
                    // is passed on as the error of the status_or.
                    if (s.ok()) {
                        return true;
                    }
                    return s;
                },
                [](const status& s) { return s.code == status_code::not_found; });
            return true;
        });
    });
}

async::promise<bool> gcs_writer::remove_prefix(const std::string& path)
{
    return impl::gcs_operation(core_, [core = core_, path] {
        return impl::gcs_task([core, path] {
            // The listing and the deletions run in this one task, so no
            // worker waits for another task of its own queue.
            const auto base = gcs_object_name(core->where, path);
            // Names are collected from all pages before the first deletion, so deleting cannot
            // disturb the paging, and a listing error throws while nothing has been removed yet.
            std::vector<std::string> names;
            gcs_client::list_request request;
            request.prefix = base;
            while (true) {
                auto page = impl::gcs_client_for(*core->state, path)->list_objects(core->where.bucket, request);
                if (!page.ok()) {
                    throw_gcs_error(page.error(), path);
                }
                for (auto& item : page->items) {
                    // The service matches the prefix as plain text: asking for "ds/a" also lists
                    // "ds/ab", which must not be deleted.
                    if (under(item.name, base)) {
                        names.push_back(std::move(item.name));
                    }
                }
                if (page->next_page_token.empty()) {
                    break;
                }
                request.page_token = std::move(page->next_page_token);
            }
            bool all = true;
            for (const auto& name : names) {
                const auto s = impl::gcs_client_for(*core->state, path)->delete_object(core->where.bucket, name);
                // An object that is already gone counts as deleted. Other failures are logged and
                // the loop goes on, so a false result means that some objects remain while others
                // were removed.
                if (!s.ok() && s.code != status_code::not_found) {
                    base::log_warning(base::logger_names::storage_google, "Failed to delete object {}: {}", name,
                                      s.message);
                    all = false;
                }
            }
            return all;
        });
    });
}

std::shared_ptr<writer> gcs_writer::subpath(const std::string& path)
{
    // The new writer has its own core with copied fields, so it needs its own fork registration
    // below; the parent's does not cover it.
    auto w =
        std::make_shared<gcs_writer>(make_gcs_subcore(*core_, collapse_double_slashes(core_->path + "/" + path), "w"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(w));
    return w;
}

std::string gcs_writer::url() const
{
    return "gcs://" + core_->path;
}

std::shared_ptr<gcs_writer> make_gcs_writer(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange)
{
    auto w = std::make_shared<gcs_writer>(make_gcs_core(path, credentials, std::move(exchange), "w"));
    // Registered here and not in the constructor, because a weak pointer needs the shared_ptr that
    // owns the finished object.
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(w));
    return w;
}

void install_gcs_provider()
{
    // Starts from the current constructors and replaces just the two GCS entries, so those set for
    // other providers survive the write back.
    auto makers = cloud_providers();
    makers.gcs_reader = [](const std::string& root, const credentials_map& credentials,
                           credentials_refresher exchange) -> std::shared_ptr<reader> {
        return make_gcs_reader(root, credentials, std::move(exchange));
    };
    makers.gcs_writer = [](const std::string& root, const credentials_map& credentials,
                           credentials_refresher exchange) -> std::shared_ptr<writer> {
        return make_gcs_writer(root, credentials, std::move(exchange));
    };
    set_cloud_provider_constructors(std::move(makers));
}

} // namespace storage
