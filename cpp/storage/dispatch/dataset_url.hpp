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

// What a caller is about to do at a location; each use refuses what the one
// before it refuses, and more.
enum class location_use {
    // Writing objects: a storage writer, a dataset opened for writing.
    write,
    // Making a new dataset there.
    create,
    // Removing every object under the location.
    remove,
};

// The one rule of where objects may be written or removed. Throws
// `storage::exception` for:
// - every use: a local location that is empty or resolves, symbolic links
//   followed, to the filesystem root;
// - create and remove: a version after '@' on a local or "mem://" location,
//   which would otherwise be dropped and act on the location alone;
// - remove: a ".." component, which would reach outside the location.
void check_location_safe(const versioned_url& url, location_use use);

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
