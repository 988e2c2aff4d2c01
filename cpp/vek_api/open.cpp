/*
 * Opens former-format datasets as read-only views and offers the openers to the query-source
 * registry. Each opener picks a version, builds a storage reader for its kind of URL, wraps it in
 * a source dataset and hands that to check_out, which loads the dataset files and then checks the
 * version out. The caller holds a promise that the last callback settles, so the steps after the
 * reader exists report through it rather than by return value.
 */
#include "vek_api/open.hpp"

#include <exception>
#include <utility>

#include "base/exception.hpp"
#include "sqx/executor/query_source_registry.hpp"
#include "storage/cloud/http_reader.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "vek/dataset.hpp"
#include "vek/token_function.hpp"
#include "vek_api/dataset.hpp"
#include "vek_api/exception.hpp"

namespace vek_api {

namespace {

using result_handle = async::handle_base<std::shared_ptr<heimdall::dataset_view>>;

// Loads the dataset files of `source`, checks out `version` and settles
// `result` exactly once.
void check_out(const std::shared_ptr<vek::dataset>& source, const std::string& version, result_handle result)
{
    // The carrier exists to run the checkout; the view delivered is the separate dataset that
    // checked_out_dataset passes back. The load callback captures the carrier, which keeps it
    // alive until the files are loaded, and the checkout must wait for that callback.
    auto carrier = dataset::make(source, nullptr, {});
    source->load_dataset_files([carrier, version, result = std::move(result)] {
        // The handle is copied here, not moved, because the enclosing lambda is not mutable and
        // its captures are const.
        carrier->checked_out_dataset(version, [result](std::shared_ptr<dataset> opened, std::exception_ptr error) {
            if (result.is_cancelled()) {
                return;
            }
            if (error) {
                result.set_exception(error);
            } else {
                result.set_value(std::shared_ptr<heimdall::dataset_view>(std::move(opened)));
            }
        });
    });
}

// A base::exception raised while the open is set up fails the promise as a
// base::exception with the same message and parameters.
std::exception_ptr as_base(const base::exception& e)
{
    // Building a new base::exception drops the derived type, so whoever awaits the promise sees
    // one exception type with the text and parameters intact.
    return std::make_exception_ptr(base::exception(e.what(), e.parameters()));
}

bool starts_with(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

view_promise open_dataset(const std::string& url, const parameters& credentials)
{
    if (starts_with(url, "tw://") || starts_with(url, "vek://")) {
        return create_vek_dataset(url, credentials);
    }
    return create_vek_cloud_dataset(url, credentials);
}

view_promise create_vek_dataset(const std::string& url, const parameters& credentials)
{
    auto [result, promise] = async::make_promise_handle<std::shared_ptr<heimdall::dataset_view>>();
    storage::credentials_map copied;
    for (const auto& [key, value] : credentials) {
        copied.insert_or_assign(key, value);
    }
    // Credentials without a token open the dataset with the token the
    // module installed for the former format, when it has one.
    if (copied.find("token") == copied.end()) {
        // An entry named "token" blocks this fallback even when its value is empty, since the test
        // is for the key. An empty platform token is not inserted, so the reader then sees no
        // token entry at all.
        if (auto token = vek::platform_token(); !token.empty()) {
            copied.insert_or_assign("token", std::move(token));
        }
    }
    auto reading = storage::create_reader_from_json(url, std::move(copied));
    // The continuation runs on the main target. It owns the result handle and a copy of the URL
    // because this function has returned by the time the reader arrives.
    reading.then(
        [result = std::move(result), url](async::result<std::shared_ptr<storage::reader>>&& reader) mutable {
            if (result.is_cancelled()) {
                return;
            }
            try {
                // Parsing the URL and taking the reader both sit inside the try: get() rethrows a
                // failed reader creation, and the catch passes it to the promise, since no caller
                // is left on the stack to receive it.
                auto version = storage::parse_dataset_path(url).version;
                if (version.empty()) {
                    version = "main";
                }
                auto source = vek::dataset::make(std::move(reader).get(), url);
                // The handle is passed as a copy so that the catch below still holds a usable one
                // if check_out throws.
                check_out(source, version, result);
            } catch (...) {
                result.set_exception(std::current_exception());
            }
        },
        async::continuation_target::main());
    // The reader's promise lives on in its continuation.
    async::detach(std::move(reading));
    return std::move(promise);
}

view_promise create_vek_cloud_dataset(const std::string& url, const parameters& credentials)
{
    // The version is split off first because the storage dispatch is given the bare location. With
    // a suffix "@dev" the checkout gets "dev"; without one it gets "main".
    auto split = storage::split_versioned_url(url);
    if (split.version.empty()) {
        split.version = "main";
    }
    auto [result, promise] = async::make_promise_handle<std::shared_ptr<heimdall::dataset_view>>();
    storage::credentials_map copied;
    for (const auto& [key, value] : credentials) {
        copied.insert_or_assign(key, value);
    }
    // A location the storage dispatch refuses is thrown to the caller.
    auto reader = storage::create_reader(split.location, copied);
    try {
        check_out(vek::dataset::make(std::move(reader)), split.version, std::move(result));
    } catch (const base::exception& e) {
        result.set_exception(as_base(e));
    }
    return std::move(promise);
}

view_promise create_http_dataset(const std::string& url, const parameters& credentials)
{
    // A wrong scheme comes back as a failed promise, not as an exception thrown from the call, so
    // callers handle it where they handle later failures.
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
        return async::make_error_promise<std::shared_ptr<heimdall::dataset_view>>(
            std::make_exception_ptr(exception("Unsupported url scheme for url " + url + ".")));
    }
    auto [result, promise] = async::make_promise_handle<std::shared_ptr<heimdall::dataset_view>>();
    // The reader's base ends in '/' whichever way the caller wrote it: a URL ending in "/set"
    // becomes "/set/", and one that already has the slash is kept.
    const std::string base = url.ends_with('/') ? url : url + "/";
    storage::settings_map settings(credentials.begin(), credentials.end());
    auto reader = std::make_shared<storage::http_reader>(base, std::move(settings));
    try {
        // The version is fixed here and the URL is not split, so an "@" in it stays part of the
        // base path.
        check_out(vek::dataset::make(std::move(reader)), "main", std::move(result));
    } catch (const base::exception& e) {
        result.set_exception(as_base(e));
    }
    return std::move(promise);
}

void initialize()
{
    auto& registry = sqx::query_source_registry::instance();
    // The order of these two calls matters: swapping them changes which opener the registry asks
    // first.
    registry.add(&create_http_dataset);
    registry.add(&open_dataset);
}

} // namespace vek_api
