#pragma once

#include <string>

namespace storage {

// A dataset URL split at its first '@': the location and the version (empty
// when none).
struct versioned_url {
    std::string location;
    std::string version;
};

// Collapses runs of '/' after the scheme (up to the first '?'), splits at
// the first '@', then removes one trailing '/' from "gs://", "gcs://",
// "gcp://", "http://" and "https://" locations and appends one to every
// other location that lacks it.
versioned_url split_versioned_url(const std::string& url);

// The location, then '@' and the version when there is one.
std::string format_path_with_version(const versioned_url& url);

// The parts of a platform URL "tw://org/dataset[/.queries/view][@version]".
struct platform_dataset_path {
    std::string org_id;
    // Ends in '/'; cut before ".queries/".
    std::string ds_name;
    std::string version;
    // ".queries/<view>/" or empty.
    std::string view;
};

// Throws `backend::incorrect_vek_path_error` for a text of another form.
platform_dataset_path parse_dataset_path(const std::string& url);

} // namespace storage
