#pragma once

#include <string>
#include <string_view>

namespace storage {

// Root form: every run of '/' becomes one and a non-empty result ends in
// '/'; the empty string stays empty.
std::string collapse_double_slashes(std::string_view path);

// Key form: every run of '/' becomes one, then one leading '/' is removed.
std::string normalize_key(std::string_view key);

// Refuses, with `storage::exception`, a key that could name something
// outside the root it is joined to: a ".." segment anywhere, or a leading
// '/' when the root is empty (the key would then be an absolute path).
void check_key_under_root(std::string_view root, std::string_view key);

} // namespace storage
