#include "storage/local/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace storage::impl {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The names in the directory, read in full before anything is removed so
// that removals do not disturb the reading. Takes ownership of `fd`'s
// duplicate only.
bool names_in(int fd, std::vector<std::string>& names)
{
    const int copy = ::dup(fd);
    if (copy < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

bool gone(int result)
{
    return result == 0 || errno == ENOENT;
}

// Empties the directory open at `fd`, entry by entry, never following a link.
bool clear_directory(int fd)
{
    std::vector<std::string> names;
    bool ok = names_in(fd, names);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ok = gone(::unlinkat(fd, name.c_str(), 0)) && ok;
            continue;
        }
        const int child = ::openat(fd, name.c_str(), directory_flags | O_NOFOLLOW);
        if (child < 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        ok = clear_directory(child) && ok;
        ::close(child);
        ok = gone(::unlinkat(fd, name.c_str(), AT_REMOVEDIR)) && ok;
    }
    return ok;
}

} // namespace

bool remove_tree(const std::string& full_path, top_link top)
{
    std::string path = full_path;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    struct stat st {};
    const int found = top == top_link::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (found != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        return gone(::unlink(path.c_str()));
    }
    const int fd = ::open(path.c_str(), directory_flags | (top == top_link::follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return errno == ENOENT;
    }
    const bool cleared = clear_directory(fd);
    ::close(fd);
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        // The location was reached through a link: its target is emptied,
        // the link is not the location's to remove.
        return cleared;
    }
    return gone(::rmdir(path.c_str())) && cleared;
}

} // namespace storage::impl
