#pragma once

// The local cache of a former-format tensor: where its directory lies, which
// stored names may become parts of a path in it, and the three file
// operations the index code shares. The cache sits below one directory of
// this user only ("zorva" in the temporary directory, mode 0700); a
// directory that another user owns, that others may write, or that is a
// symbolic link is not used, and the tensor then has no cache.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/read_buffer.hpp"

namespace vek_api::impl {

// True when the text starts with "file://" or holds no "://": a dataset on a
// local path, which never gets a cache directory.
bool is_local_url(std::string_view url) noexcept;

// A stored name (commit id, tensor key, index id, partition or segment name)
// that may become one component of a cache path: not empty, not "." or "..",
// no '/' or '\\' and no NUL byte.
bool is_safe_path_part(std::string_view name) noexcept;

// "zorva" in the temporary directory, created 0700 on first use. Empty when
// it cannot be created or fails check_private_directory (logged once as a
// warning). Resolved once per process.
const std::filesystem::path& cache_root();

// True when `path` is a directory (not a symbolic link) owned by the
// effective user that neither group nor others may read, write or enter.
bool check_private_directory(const std::filesystem::path& path) noexcept;

// The tensor's cache directory below `root`: root / scheme / location /
// commit / key, from the normalised storage URL. Empty for an empty root, an
// empty or local URL, and for a commit id, key or location segment that
// is_safe_path_part refuses (a location keeps its '/': each of its segments
// is checked on its own). Logs a warning when it refuses a name.
std::filesystem::path tensor_cache_directory(const std::filesystem::path& root, const std::string& url,
                                             const std::string& commit_id, const std::string& tensor_key);

// Creates the missing directories of `directory` with mode 0700; every
// directory on the way that exists must pass check_private_directory below
// `root`. False when one fails or cannot be made.
bool make_private_directories(const std::filesystem::path& root, const std::filesystem::path& directory) noexcept;

// Writes the bytes to a sibling temporary file (mode 0600, a name of 100
// random letters and digits) and renames it over `path`, so that readers see
// the old file or the whole new one. Never throws: a failure removes the
// temporary file, leaves `path` as it was and is logged at debug level.
void write_file(std::string_view bytes, const std::filesystem::path& path) noexcept;
void write_file(const base::read_buffer& bytes, const std::filesystem::path& path) noexcept;

// A new temporary name in the directory of `path`.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// The file's JSON value, parsed in pieces of 2048 bytes. Throws
// boost::system::system_error for a file that cannot be read or holds
// malformed or incomplete JSON.
boost::json::value read_json_file(const std::filesystem::path& path);

// True when the file status is neither "not found" nor "none".
bool path_exists(const std::filesystem::path& path) noexcept;

} // namespace vek_api::impl
