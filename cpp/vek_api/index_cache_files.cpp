/*
 * Keeps cached index files in a per-user directory below the system's temporary directory.
 * cache_root() settles that directory once, tensor_cache_directory() derives a tensor's path below
 * it without touching the disk, and make_private_directories() must then create the levels before
 * a file is written. Writes go to a temporary sibling that is renamed into place. A cache that
 * can't be used shows as an empty path or false, and failed writes are only logged, so callers can
 * go on without it; read_json_file() is the exception and throws.
 */
#include "vek_api/index_cache_files.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/system/system_error.hpp>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/random.hpp"
#include "storage/dispatch/dataset_url.hpp"

namespace vek_api::impl {

namespace {

// Has no '/' or '.', so a name drawn from it is one plain path component.
constexpr std::string_view name_alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Schemes whose location is named without them in the cache.
constexpr std::array<std::string_view, 7> bare_location_schemes{"gs", "gcs", "gcp", "s3", "azure", "az", "mem"};

std::filesystem::path resolve_cache_root()
{
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        base::log_warning(base::logger_names::index, "vdb index cache disabled: no temporary directory ({})",
                          error.message());
        return {};
    }
    auto root = temporary / "zorva";
    // An existing directory is normal after an earlier run. EEXIST is also reported for a file, a
    // link or another user's directory, which is why the check below follows in either case.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        base::log_warning(base::logger_names::index, "vdb index cache disabled: can't create {}", root.string());
        return {};
    }
    if (!check_private_directory(root)) {
        base::log_warning(base::logger_names::index,
                          "vdb index cache disabled: {} is not a private directory of this user", root.string());
        return {};
    }
    return root;
}

// Owns a file descriptor and closes it at the end of the scope unless close() has already done so.
struct descriptor {
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Closes now; false when the close reports an error (a delayed write
    // failure on some file systems).
    bool close() noexcept
    {
        // The number is given up before closing, even if the close fails; a second close could hit
        // a descriptor that another thread has since been given.
        const int closing = std::exchange(fd, -1);
        return closing < 0 || ::close(closing) == 0;
    }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    struct stat status {};
    // Used when the file's preferred block size can't be read. With a block size of 4096, 10000
    // bytes go out as 4096, 4096 and 1808.
    std::size_t chunk = 65536;
    if (::fstat(fd, &status) == 0 && status.st_blksize >= 1) {
        chunk = static_cast<std::size_t>(status.st_blksize);
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = std::min(chunk, size - done);
        const ::ssize_t written = ::write(fd, data + done, piece);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, as the loop might otherwise never end. A short write is no
        // failure: the next piece starts after the bytes that were taken.
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

void write_bytes(const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) noexcept
{
    try {
        // The temporary file sits in the target's directory because rename replaces a file
        // atomically only within one file system. Readers see the old file or the complete new
        // one.
        const auto temporary = temporary_sibling(path);
        // O_EXCL makes the open fail if the name is already taken, so no existing file or link is
        // written through.
        descriptor file{
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.fd < 0) {
            base::log_debug(base::logger_names::index, "vdb cache write failed - {}", path.string());
            return;
        }
        const bool written = write_all(file.fd, data, size);
        // close() comes first so that it runs even after a failed write; the rename happens only
        // when both succeeded.
        if (!file.close() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            base::log_debug(base::logger_names::index, "vdb cache write failed - {}", path.string());
        }
    } catch (...) {
        // A name that could not be made: nothing was created.
    }
}

} // namespace

bool is_local_url(std::string_view url) noexcept
{
    return url.starts_with("file://") || url.find("://") == std::string_view::npos;
}

bool is_safe_path_part(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
    // character.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

const std::filesystem::path& cache_root()
{
    // Initialised once, even with concurrent callers. An empty result is kept as well, so a cache
    // found unusable stays off until the process ends.
    static const std::filesystem::path root = resolve_cache_root();
    return root;
}

bool check_private_directory(const std::filesystem::path& path) noexcept
{
    struct stat status {};
    // lstat looks at a link itself, not its target, so a symbolic link to a directory is refused.
    if (::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    // No permission bit may be set for group or others: 0700 passes, 0750 leaves 050 and fails.
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::filesystem::path tensor_cache_directory(const std::filesystem::path& root, const std::string& url,
                                             const std::string& commit_id, const std::string& tensor_key)
{
    if (root.empty() || url.empty()) {
        return {};
    }
    const std::string normalised = storage::split_versioned_url(url).location;
    if (is_local_url(normalised)) {
        return {};
    }
    // Always found, since a location without "://" was taken as local above.
    const auto scheme_end = normalised.find("://");
    const std::string scheme = normalised.substr(0, scheme_end);
    std::string_view location = normalised;
    for (const auto bare : bare_location_schemes) {
        if (scheme == bare) {
            location.remove_prefix(scheme_end + 3);
            break;
        }
    }
    const auto refuse = [&](std::string_view what) {
        base::log_warning(base::logger_names::index, "vdb index cache disabled for '{}': unsafe {} in its path",
                          normalised, what);
        return std::filesystem::path();
    };
    // An empty scheme, "..", or one with a '/' would change the level at which the rest of the
    // path starts.
    if (!is_safe_path_part(scheme)) {
        return refuse("scheme");
    }
    auto directory = root / scheme;
    // The location keeps its '/': each segment becomes one directory level.
    // Empty segments (a trailing '/', the "//" of a kept scheme) add nothing,
    // so no segment can make the path absolute.
    while (!location.empty()) {
        const auto slash = location.find('/');
        const auto segment = location.substr(0, slash);
        location.remove_prefix(slash == std::string_view::npos ? location.size() : slash + 1);
        if (segment.empty()) {
            continue;
        }
        if (!is_safe_path_part(segment)) {
            return refuse("location");
        }
        directory /= std::string(segment);
    }
    // The first commit may be named by the empty id: it adds no level.
    if (!commit_id.empty()) {
        if (!is_safe_path_part(commit_id)) {
            return refuse("commit id");
        }
        directory /= commit_id;
    }
    // The key must be a single path part, so "group/emb" gets no cache directory.
    if (!is_safe_path_part(tensor_key)) {
        return refuse("tensor key");
    }
    return directory / tensor_key;
}

bool make_private_directories(const std::filesystem::path& root, const std::filesystem::path& directory) noexcept
{
    try {
        if (root.empty() || !check_private_directory(root)) {
            return false;
        }
        // Compares the path text only. A result that is empty or starts with ".." means the
        // directory is not below the root; the root itself gives ".", which the loop skips.
        const auto relative = directory.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") {
            return false;
        }
        auto current = root;
        for (const auto& part : relative) {
            if (part == ".") {
                continue;
            }
            current /= part;
            // Each level is created and checked before anything is made below it, so a level that
            // others can access stops the walk. Levels already made stay in place.
            if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
            if (!check_private_directory(current)) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

void write_file(std::string_view bytes, const std::filesystem::path& path) noexcept
{
    write_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path);
}

void write_file(const base::read_buffer& bytes, const std::filesystem::path& path) noexcept
{
    write_bytes(bytes.data(), bytes.size(), path);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path)
{
    // Only makes up a name and creates nothing. The caller must open it with O_EXCL, so that a
    // name already in use fails instead of being overwritten.
    return path.parent_path() / base::random_string(100, name_alphabet);
}

boost::json::value read_json_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw boost::system::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                          "Can't open " + path.string());
    }
    // Parsing piece by piece avoids holding the whole text in memory next to the parsed value.
    boost::json::stream_parser parser;
    std::array<char, 2048> piece{};
    while (in) {
        in.read(piece.data(), piece.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        // The last read usually comes up short and ends the loop, yet its bytes count: a file of
        // 5000 bytes arrives as 2048, 2048 and 904.
        if (got > 0) {
            parser.write(piece.data(), got);
        }
    }
    // Checked before finish(), so that a read error is reported as such and not as incomplete
    // JSON.
    if (in.bad()) {
        throw boost::system::system_error(std::make_error_code(std::errc::io_error), "Can't read " + path.string());
    }
    // Throws when the text ends before the value is complete, which includes an empty file.
    parser.finish();
    return parser.release();
}

bool path_exists(const std::filesystem::path& path) noexcept
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Links are followed, so a dangling one counts as missing. So does a path whose status can't
    // be determined, which has the type none.
    return status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none;
}

} // namespace vek_api::impl
