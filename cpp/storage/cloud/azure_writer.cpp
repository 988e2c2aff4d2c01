#include <algorithm>

#include "azure_blob/client.hpp"
#include "azure_blob/service_error.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/azure_errors.hpp"
#include "storage/cloud/azure_operation.hpp"
#include "storage/cloud/azure_provider.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

using snapshot = azure_state::snapshot_type;

resource_meta written(const std::string& path, std::size_t size, const azure_blob::uploaded& u)
{
    return resource_meta{path, size, u.last_modified, u.etag};
}

// Whether `name` is the blob `base` itself or lies below "base/"; with an
// empty base or one ending in "/", every name that begins with it.
bool under(const std::string& name, const std::string& base)
{
    if (base.empty() || base.back() == '/') {
        return name.compare(0, base.size(), base) == 0;
    }
    return name == base ||
           (name.size() > base.size() && name.compare(0, base.size(), base) == 0 && name[base.size()] == '/');
}

} // namespace

azure_writer::azure_writer(std::shared_ptr<azure_core> core) : core_provider(std::move(core)) {}

std::shared_ptr<reader> azure_writer::get_reader()
{
    const auto current = core_->state->read([](const azure_state::fields& f) { return f.credentials; });
    return make_azure_reader(core_->path, current, core_->exchange);
}

async::promise<resource_meta> azure_writer::put(const std::string& path, base::read_buffer data)
{
    return impl::azure_operation(core_, [state = core_->state, path, data = std::move(data)] {
        return impl::azure_task(state, [path, data](const snapshot& s) {
            const auto name = azure_blob_name(s.settings, path);
            try {
                return written(path, data.size(),
                               s.client->upload(s.settings.container_name, name, data.as_string_view(), {}));
            } catch (const azure_blob::service_error& e) {
                std::rethrow_exception(make_azure_error(e, name));
            }
        });
    });
}

async::promise<resource_meta> azure_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    return impl::azure_operation(core_, [state = core_->state, path, data = std::move(data)] {
        return impl::azure_task(state, [path, data](const snapshot& s) {
            const auto name = azure_blob_name(s.settings, path);
            azure_blob::upload_condition condition;
            condition.only_if_absent = true;
            try {
                return written(path, data.size(),
                               s.client->upload(s.settings.container_name, name, data.as_string_view(), condition));
            } catch (const azure_blob::service_error& e) {
                if (e.status() == 409) {
                    throw storage_key_already_exists("Blob already exists:", path);
                }
                std::rethrow_exception(make_azure_error(e, name));
            }
        });
    });
}

async::promise<resource_meta> azure_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                           const std::string& etag)
{
    return impl::azure_operation(core_, [state = core_->state, path, data = std::move(data), etag] {
        return impl::azure_task(state, [path, data, etag](const snapshot& s) {
            if (etag.empty()) {
                throw storage_precondition_failed("ETag required:", path);
            }
            const auto name = azure_blob_name(s.settings, path);
            azure_blob::upload_condition condition;
            condition.if_match = etag;
            try {
                return written(path, data.size(),
                               s.client->upload(s.settings.container_name, name, data.as_string_view(), condition));
            } catch (const azure_blob::service_error& e) {
                if (e.status() == 412 || e.status() == 404) {
                    throw storage_precondition_failed("ETag mismatch:", path);
                }
                std::rethrow_exception(make_azure_error(e, name));
            }
        });
    });
}

async::promise<bool> azure_writer::remove(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_task(state, [path](const snapshot& s) {
            const auto name = azure_blob_name(s.settings, path);
            try {
                s.client->remove(s.settings.container_name, name);
            } catch (const azure_blob::service_error& e) {
                std::rethrow_exception(make_azure_error(e, name));
            }
            return true;
        });
    });
}

async::promise<bool> azure_writer::remove_prefix(const std::string& path)
{
    return impl::azure_operation(core_, [state = core_->state, path] {
        return impl::azure_task(state, [path](const snapshot& s) {
            const auto base = azure_blob_name(s.settings, path);
            // The listing and the batched deletes run in this one task, so no
            // worker waits for another worker of its own queue.
            std::vector<std::string> names;
            azure_blob::list_request request;
            request.prefix = base;
            request.max_results = 1000;
            try {
                while (true) {
                    auto page = s.client->list(s.settings.container_name, request);
                    for (auto& item : page.blobs) {
                        if (!item.deleted && under(item.name, base)) {
                            names.push_back(std::move(item.name));
                        }
                    }
                    if (page.next_marker.empty()) {
                        break;
                    }
                    request.marker = std::move(page.next_marker);
                }
            } catch (const azure_blob::service_error& e) {
                std::rethrow_exception(make_azure_error(e, path));
            }
            // Deeper names first, so a folder marker goes after its contents.
            std::stable_sort(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
            std::string failed;
            for (std::size_t first = 0; first < names.size(); first += azure_blob::batch_limit) {
                const auto last = std::min(names.size(), first + azure_blob::batch_limit);
                const std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(first),
                                                     names.begin() + static_cast<std::ptrdiff_t>(last));
                std::vector<azure_blob::batch_outcome> outcomes;
                try {
                    outcomes = s.client->remove_batch(s.settings.container_name, batch);
                } catch (const azure_blob::service_error& e) {
                    throw writer_error("", e.status(), e.service_message());
                }
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const auto& o = outcomes[i];
                    // A blob already gone is what the caller asked for.
                    if ((o.status >= 200 && o.status < 300) || o.status == 404) {
                        continue;
                    }
                    base::log_warning(base::logger_names::storage_azure, "Failed to delete blob {}: {} {}", batch[i],
                                      o.status, o.code);
                    failed += batch[i].substr(std::min(s.settings.prefix.size(), batch[i].size())) + ", ";
                }
            }
            if (!failed.empty()) {
                const auto text = "Failed to delete blobs: " + failed;
                base::log_warning(base::logger_names::storage_azure, "{}", text);
                throw writer_error("", 0, text);
            }
            return true;
        });
    });
}

std::shared_ptr<writer> azure_writer::subpath(const std::string& path)
{
    auto w = std::make_shared<azure_writer>(make_azure_subcore(*core_, path, "w"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(w));
    return w;
}

std::string azure_writer::url() const
{
    return "azure://" + core_->path;
}

std::shared_ptr<azure_writer> make_azure_writer(const std::string& path, const credentials_map& credentials,
                                                credentials_refresher exchange)
{
    auto w = std::make_shared<azure_writer>(make_azure_core(path, credentials, std::move(exchange), "w"));
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(w));
    return w;
}

void install_azure_provider()
{
    auto makers = cloud_providers();
    makers.azure_reader = [](const std::string& root, const credentials_map& credentials,
                             credentials_refresher exchange) -> std::shared_ptr<reader> {
        return make_azure_reader(root, credentials, std::move(exchange));
    };
    makers.azure_writer = [](const std::string& root, const credentials_map& credentials,
                             credentials_refresher exchange) -> std::shared_ptr<writer> {
        return make_azure_writer(root, credentials, std::move(exchange));
    };
    set_cloud_provider_constructors(std::move(makers));
}

} // namespace storage
