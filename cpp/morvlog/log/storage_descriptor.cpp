/*
 * Turns a log's storage endpoints into a JSON descriptor and opens a log from such a descriptor.
 * Writing takes the URL and non-secret options of the manager's writer and reader; reading parses
 * one endpoint, opens its storage and wraps the result in a log once the promise settles.
 */
#include "morvlog/log/storage_descriptor.hpp"

#include <stdexcept>
#include <utility>

#include "icm/exception.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvlog::impl {

namespace {

using async::targets::here;

icm::json describe(const storage::provider_base& provider)
{
    auto params = icm::json::object();
    for (const auto& [key, value] : provider.options()) {
        // Only the key decides whether an option is left out; its value is not looked at.
        if (!storage::is_secret_option(key)) {
            params.set(key, icm::json(value));
        }
    }
    // The params member is written even when no option is left, because parse_storage_description
    // asks for an object there.
    return icm::json::object({{"url", icm::json(provider.url())}, {"params", std::move(params)}});
}

storage::credentials_map credentials_of(const storage_description& d)
{
    return storage::to_credentials(d.params);
}

} // namespace

icm::json storage_descriptor_to_json(const morvlog& log)
{
    auto out = icm::json::object();
    const auto& manager = log.manager();
    // A log without a writer gets no "writer" member, and that absence is what makes
    // storage_descriptor_from_json open it read-only.
    if (manager->writer) {
        out.set("writer", describe(*manager->writer));
    }
    if (manager->reader) {
        out.set("reader", describe(*manager->reader));
    }
    return out;
}

storage_description parse_storage_description(const icm::const_simd_json& endpoint)
{
    storage_description d;
    d.url = endpoint.at("url").as_string();
    const auto params = endpoint.at("params");
    if (!params.is_object()) {
        throw icm::exception("The \"params\" of a storage description is not an object");
    }
    for (const auto& [key, value] : params.members()) {
        // insert_or_assign lets the later of two equal names win; emplace would keep the first.
        d.params.insert_or_assign(std::string(key), value.as_string());
    }
    return d;
}

async::promise<std::shared_ptr<morvlog>> storage_descriptor_from_json(const icm::const_simd_json& descriptor)
{
    // The writer has to be tried first: a descriptor with both members would otherwise reopen as
    // read-only. Its "reader" is then not even parsed.
    if (auto writer = descriptor.find("writer")) {
        const auto d = parse_storage_description(*writer);
        return storage::open_dataset_writer(storage::split_versioned_url(d.url), credentials_of(d))
            .then([](std::shared_ptr<storage::writer> opened) { return std::make_shared<morvlog>(std::move(opened)); },
                  here());
    }
    if (auto reader = descriptor.find("reader")) {
        const auto d = parse_storage_description(*reader);
        return storage::open_dataset_reader(storage::split_versioned_url(d.url), credentials_of(d))
            .then([](std::shared_ptr<storage::reader> opened) { return std::make_shared<morvlog>(std::move(opened)); },
                  here());
    }
    throw std::invalid_argument("Invalid JSON for morvlog");
}

} // namespace morvlog::impl
