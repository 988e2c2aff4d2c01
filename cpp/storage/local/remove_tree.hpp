#pragma once

#include <string>

namespace storage::impl {

// How the last component of the path given to `remove_tree` is taken.
enum class top_link { follow, remove_as_link };

// Removes the file or directory tree at `full_path`. No symbolic link below
// the top is ever followed: a link is removed as a link and its target stays.
// Directories are opened relative to their parent with O_NOFOLLOW, so a
// directory swapped for a link while the removal runs is not entered either.
// With `top_link::follow` the path is resolved as named (a location reached
// through a link is emptied, the link itself stays); with
// `top_link::remove_as_link` a link at the top is removed as a link. True
// when nothing is left, including when nothing was there.
bool remove_tree(const std::string& full_path, top_link top);

} // namespace storage::impl
