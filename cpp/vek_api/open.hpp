#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace vek_api {

using parameters = std::map<std::string, std::string>;
using view_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// Opens a former-format dataset at a URL with an optional "@" version
// suffix ("main" when absent or empty), read only. "tw://" and "vek://"
// URLs are resolved through the platform; every other URL or local path
// through the storage dispatch, whose refusal of a URL is thrown from the
// call. Every later failure (empty history, a current-format location,
// stored data that cannot be read) fails the promise.
view_promise open_dataset(const std::string& url, const parameters& credentials);
view_promise create_vek_dataset(const std::string& url, const parameters& credentials);
view_promise create_vek_cloud_dataset(const std::string& url, const parameters& credentials);

// Opens the branch "main" of a former-format dataset published under an
// "http://" or "https://" URL; any other URL fails the promise with
// vek_api::exception "Unsupported url scheme for url {url}.".
view_promise create_http_dataset(const std::string& url, const parameters& credentials);

// Registers the two openers with the query-source registry: the HTTP opener,
// then `open_dataset`, which the registry therefore asks first. Every call
// registers them again under new numbers.
void initialize();

} // namespace vek_api
