#pragma once

#include <string>
#include <string_view>

// The pieces of a dataset or storage URL, taken from the text alone: no
// escapes are decoded and nothing is validated. Every provider and the
// storage dispatch split URLs through these functions.
namespace storage {

// The provider-relative path: the URL without its scheme for the object
// stores ("gs://", "gcs://", "gcp://", "s3://", "azure://", "az://"),
// "mem://" and "file://"; http(s), platform ("tw://", "vek://") and plain
// local paths come back unchanged. Prefix tests are case-sensitive.
std::string strip_scheme(std::string_view url);

// The text before the first "://"; empty when there is none or it starts the
// URL. A view into `url`.
std::string_view url_scheme(std::string_view url) noexcept;

// The first path component after the scheme (after nothing when there is no
// scheme): up to the next "/" or the end. A view into `url`.
std::string_view url_bucket(std::string_view url) noexcept;

// Everything after the bucket and the "/" that follows it; empty when nothing
// follows. A view into `url`.
std::string_view url_key(std::string_view url) noexcept;

} // namespace storage
