// Linking, connecting, disconnecting and deleting datasets. Every
// continuation carries the main queue as its target.

#include "morvenic_api/dataset/platform_datasets.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "backend/check_response.hpp"
#include "backend/errors.hpp"
#include "backend/storage_platform.hpp"
#include "backend/token.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/platform_registration.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/cache/cached_reader.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

// The leading slash is part of the match: "x/next_base" is a counter, "x/my_next_base" is not.
constexpr std::string_view claim_counter_suffix = "/next_base";

// The public functions here that use this take their credentials by value, so the caller's own map
// does not change.
void put_token(storage::credentials_map& creds, const std::optional<std::string>& token)
{
    if (token) {
        creds.insert_or_assign("token", *token);
    }
}

// `disconnect` applies this to the whole URL, the others to a split location; only the prefix
// matters, so both work.
bool is_platform_location(std::string_view location)
{
    return location.starts_with("tw://") || location.starts_with("vek://");
}

// The organisation and the name (one trailing '/' dropped) of a platform
// location with its version.
std::pair<std::string, std::string> organisation_and_name(const storage::versioned_url& url)
{
    // The version is joined back on before parsing, because the parser expects the full path.
    auto path = storage::parse_dataset_path(storage::format_path_with_version(url));
    if (path.ds_name.ends_with('/')) {
        path.ds_name.pop_back();
    }
    return {std::move(path.org_id), std::move(path.ds_name)};
}

// Any token that was given wins, even an empty string; the process's current token is used only
// when the optional holds nothing.
std::string request_token(const std::optional<std::string>& token)
{
    return token ? *token : backend::current_token();
}

// Lets a function that returns a promise report an error caught before its chain was started.
template <typename T>
async::promise<T> failed(std::exception_ptr error)
{
    return async::make_error_promise<T>(std::move(error));
}

// The removals are all started before any is awaited. Their boolean results are dropped, so only a
// failed removal stops the deletion that follows.
async::promise<void> remove_claim_counters(const std::shared_ptr<storage::writer>& writer,
                                           const storage::meta_list& entries)
{
    std::vector<async::promise<bool>> removals;
    for (const auto& entry : entries) {
        if (entry.path.size() >= claim_counter_suffix.size() && entry.path.ends_with(claim_counter_suffix)) {
            removals.push_back(writer->remove(entry.path));
        }
    }
    return async::when_all(std::move(removals)).then([](std::vector<bool>&&) {}, main_queue());
}

// The steps are chained, not started together, because their order decides what an interrupted
// deletion leaves behind: first commit, counters, everything else, caches. A failing step skips
// those after it.
async::promise<void> remove_everything(std::shared_ptr<storage::writer> writer)
{
    return writer->get_reader()
        ->list(std::string(morvlog::log_directory))
        .then(
            [writer](storage::meta_list&& entries) -> async::promise<void> {
                // This guards against wiping a location that merely looks like a dataset:
                // `remove_prefix("")` further down would delete whatever else is stored there.
                if (entries.empty()) {
                    return async::make_fulfilled_void();
                }
                // Shared so that the list outlives this continuation; the counters are picked from
                // it later, after the first commit is gone.
                auto listed = std::make_shared<storage::meta_list>(std::move(entries));
                // The first commit is stored under one of two names (plain, or
                // compressed once it is large): both go.
                std::vector<async::promise<bool>> first;
                // Both names are removed without looking up which one is in use.
                first.push_back(writer->remove(morvlog::meta_first_commit_path()));
                first.push_back(writer->remove(morvlog::meta_first_commit_path() + ".lz4"));
                // The counters and the rest wait for both removals, so nothing else disappears
                // while the first commit may still be there. The caches are emptied last, since a
                // read made during the deletion could fill them again.
                return async::when_all(std::move(first))
                    .then([writer, listed](std::vector<bool>&&) { return remove_claim_counters(writer, *listed); },
                          main_queue())
                    .then([writer]() { return writer->remove_prefix(""); }, main_queue())
                    .then([](bool) { storage::clear_global_caches(); }, main_queue());
            },
            main_queue());
}

// The admin permission of the caller on the dataset's organisation.
async::promise<bool> may_administer(const std::string& org, const std::string& token)
{
    // Asks the platform and does not judge locally. The token is the one from the platform
    // context, passed through the client's `resolve_token`.
    auto client = backend::current_or_new_client();
    const auto body = icm::json::object({
        {"entity_type", "organization"},
        {"entity_id", org},
        {"action", "admin"},
    });
    auto headers = client->platform_headers(client->resolve_token(token), true);
    // The response is checked before "access" is read, so an error answer fails the promise and is
    // not taken for a plain "no".
    return client->post(authorization_check_path, body, std::move(headers))
        .then([](http::response answer) { return backend::check_response(answer)["access"].get_bool(); }, main_queue());
}

} // namespace

async::promise<std::shared_ptr<read_only_dataset>> link(const std::string& source, const std::string& destination,
                                                        storage::credentials_map creds,
                                                        const std::optional<std::string>& token)
{
    // Must precede `from_url`, which takes the platform token from these credentials.
    put_token(creds, token);
    const auto versioned = storage::split_versioned_url(destination);
    // Checked before the writer is opened, and reported through the promise like the later
    // failures.
    try {
        storage::check_location_safe(versioned, storage::location_use::create);
    } catch (...) {
        return failed<std::shared_ptr<read_only_dataset>>(std::current_exception());
    }
    const auto context = platform_context::from_url(versioned, creds);
    // The writer gets the location without its version; the version comes back when the new link
    // is opened for reading.
    auto linked =
        morvenic::dataset::create_linked(storage::open_dataset_writer({versioned.location, {}}, creds), source)
            .then(
                [context, versioned, creds](std::shared_ptr<morvenic::dataset> created) mutable {
                    // The writable dataset is not handed out: a link is read-only.
                    created.reset();
                    const auto url = storage::format_path_with_version(versioned);
                    if (!context.is_platform) {
                        // No separate token is needed: `put_token` has already stored any given
                        // one in `creds`, which this lambda holds as its own copy.
                        return open_read_only(url, creds, std::nullopt);
                    }
                    auto [org, name] = organisation_and_name({context.url, context.version});
                    // The link is reopened only once registration succeeds. If it fails, the
                    // caller gets that error and no handle, although the link has already been
                    // created in storage.
                    return register_dataset_on_platform(backend::current_or_new_client(), org, name, context.token)
                        .then([url, creds]() mutable { return open_read_only(url, creds, std::nullopt); },
                              main_queue());
                },
                main_queue());
    return attach_span(std::move(linked), make_span("Creating linked dataset"));
}

async::promise<std::shared_ptr<dataset>> connect(const std::string& src_path, const std::string& org_id,
                                                 const std::optional<std::string>& ds_name,
                                                 const std::optional<std::string>& creds_key,
                                                 const std::optional<std::string>& token, dataset::deleter release)
{
    auto span = make_span("Connecting dataset");
    // Everything up to the posted request may throw; the handler turns that into a failed promise,
    // so callers have one error path. `disconnect` differs here and throws some errors directly.
    try {
        auto client = backend::current_or_new_client();
        // The optional fields are always sent: a missing name or credentials key goes out as an
        // empty string, not left out.
        const auto body = icm::json::object({
            {"src_path", src_path},
            {"org_id", org_id},
            {"ds_name", ds_name.value_or(std::string())},
            {"creds_key", creds_key.value_or(std::string())},
        });
        auto headers = client->platform_headers(client->resolve_token(request_token(token)), true);
        // Held until the final `open`, two stages later, which moves it out once.
        auto held_release = std::make_shared<dataset::deleter>(std::move(release));
        auto connected = client->post(dataset_connect_path, body, std::move(headers))
                             .then(
                                 [](http::response answer) {
                                     // Copied into a `std::string` because the response it is read
                                     // from ends with this continuation.
                                     return std::string(backend::check_response(answer)["generated_id"].get_string());
                                 },
                                 main_queue())
                             .then(
                                 [token, held_release](std::string generated_id) {
                                     // `open` takes the map by non-const reference and writes the
                                     // token into it, so it needs a named, empty map and not a
                                     // temporary.
                                     storage::credentials_map none;
                                     return open("tw://" + generated_id, none, token, std::move(*held_release));
                                 },
                                 main_queue());
        return attach_span(std::move(connected), std::move(span));
    } catch (...) {
        return failed<std::shared_ptr<dataset>>(std::current_exception());
    }
}

// Only the platform's record is removed; this function does not touch the dataset's storage. A
// wrong kind of URL is thrown from the call itself, so a caller must be ready for both an
// exception and a failed promise.
async::promise<void> disconnect(const std::string& url, const std::optional<std::string>& token)
{
    auto span = make_span("Disconnecting dataset");
    if (!is_platform_location(url)) {
        throw backend::incorrect_vek_path_error();
    }
    auto path = storage::parse_dataset_path(url);
    // One trailing slash is dropped so that it does not end up in the request path: organisation
    // "acme" and name "cats/" give "/api/dataset/acme/cats".
    if (path.ds_name.ends_with('/')) {
        path.ds_name.pop_back();
    }
    auto client = backend::current_or_new_client();
    auto headers = client->platform_headers(client->resolve_token(request_token(token)), false);
    auto api_path = "/api/dataset/" + path.org_id + "/" + path.ds_name;
    // The request is started on the main queue, after this function may have returned, so the
    // lambda owns the client, path and headers. It is `mutable` because it moves the headers out.
    auto removed = async::post_to_main_queue([client, api_path, headers = std::move(headers)]() mutable {
                       return client->del(api_path, std::move(headers));
                   }).then([](http::response answer) { (void)backend::check_response(answer); }, main_queue());
    return attach_span(std::move(removed), std::move(span));
}

// Decides who may delete, then leaves the work to `delete_dataset_storage`. The token goes into
// the credentials first, so the permission check and the storage access start from the same one.
async::promise<void> delete_dataset(const std::string& url, storage::credentials_map creds,
                                    const std::optional<std::string>& token)
{
    put_token(creds, token);
    const auto versioned = storage::split_versioned_url(url);
    const auto context = platform_context::from_url(versioned, creds);
    // Without a platform there is no permission to ask for; the location check inside
    // `delete_dataset_storage` applies instead.
    if (!context.is_platform) {
        return delete_dataset_storage(versioned, std::move(creds), context);
    }
    // Catches what is thrown while the path is parsed and the request prepared. Errors from the
    // continuation reach the caller through its promise.
    try {
        const auto org = organisation_and_name(versioned).first;
        return may_administer(org, context.token)
            .then(
                [versioned, creds, context](bool allowed) mutable {
                    // Thrown before any writer is opened, so a refused deletion leaves storage and
                    // registration as they were.
                    if (!allowed) {
                        throw backend::permission_denied_error(delete_permission_refusal);
                    }
                    return delete_dataset_storage(versioned, std::move(creds), context);
                },
                main_queue());
    } catch (...) {
        return failed<void>(std::current_exception());
    }
}

// Does not ask for permission itself: a caller using it directly for a platform dataset must have
// done so, as `delete_dataset` does.
async::promise<void> delete_dataset_storage(const storage::versioned_url& url, storage::credentials_map creds,
                                            platform_context context)
{
    try {
        // The removal check covers locations outside the platform only; platform ones skip it.
        if (!context.is_platform) {
            storage::check_location_safe(url, storage::location_use::remove);
        }
    } catch (...) {
        return failed<void>(std::current_exception());
    }
    auto span = make_span("Deleting dataset");
    // The version is left out, so a URL naming a branch still deletes the whole dataset and not
    // just that branch.
    auto deleted = storage::open_dataset_writer({url.location, {}}, creds)
                       .then(
                           [](std::shared_ptr<storage::writer> writer) {
                               return attach_span(remove_everything(std::move(writer)), make_span("Deleting dataset"));
                           },
                           main_queue())
                       .then(
                           [context]() -> async::promise<void> {
                               // This stage runs only if the storage removal succeeded, so a
                               // failed deletion keeps its platform registration. It also runs
                               // when no commit log was found, so a registration without stored
                               // data is still dropped.
                               if (!context.is_platform) {
                                   return async::make_fulfilled_void();
                               }
                               const auto path = storage::format_path_with_version({context.url, context.version});
                               (void)storage::parse_dataset_path(path);
                               // `context.token` always fills the optional, even when empty, so
                               // `request_token` does not turn to the current token here.
                               return disconnect(path, context.token);
                           },
                           main_queue());
    return attach_span(std::move(deleted), std::move(span));
}

} // namespace morvenic_api
