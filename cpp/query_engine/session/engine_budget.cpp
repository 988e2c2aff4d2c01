#include "query_engine/session/engine_budget.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/system_resources.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/storage/buffer/buffer_pool.hpp"

namespace query_engine {

namespace {

std::uint64_t room_under(std::uint64_t limit, std::uint64_t held) noexcept
{
    return limit == 0 ? ~std::uint64_t{0} : (limit > held ? limit - held : 0);
}

std::uint64_t soft_limit(int resource) noexcept
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// "VmData:" of the process's status, in bytes; 0 when unread.
std::uint64_t data_size() noexcept
{
    try {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmData:")) {
                return std::stoull(line.substr(7)) << 10;
            }
        }
    } catch (...) {
    }
    return 0;
}

} // namespace

std::uint64_t engine_memory_budget(const engine_budget_inputs& inputs) noexcept
{
    const auto room = std::min({room_under(inputs.address_space_limit, inputs.virtual_size),
                                room_under(inputs.data_limit, inputs.data_size),
                                room_under(inputs.total_memory, inputs.resident_size)});
    return std::max(room / 2, least_engine_budget);
}

std::uint64_t current_engine_memory_budget() noexcept
{
    engine_budget_inputs inputs;
    try {
        inputs.total_memory = base::total_memory();
        base::process_memory_usage usage;
        if (base::read_process_memory_usage(usage)) {
            inputs.virtual_size = usage.virtual_size;
            inputs.resident_size = usage.resident_size;
        }
    } catch (...) {
    }
    inputs.address_space_limit = soft_limit(RLIMIT_AS);
    inputs.data_limit = soft_limit(RLIMIT_DATA);
    inputs.data_size = data_size();
    return engine_memory_budget(inputs);
}

duckdb::shared_ptr<duckdb::BufferPool> engine_buffer_pool()
{
    // Never destroyed: a database may still be torn down at exit.
    static auto* const pool = [] {
        const duckdb::DBConfigOptions defaults;
        return new duckdb::shared_ptr<duckdb::BufferPool>(duckdb::make_shared_ptr<duckdb::BufferPool>(
            current_engine_memory_budget(), defaults.buffer_manager_track_eviction_timestamps,
            defaults.allocator_bulk_deallocation_flush_threshold));
    }();
    return *pool;
}

namespace {

constexpr std::string_view spill_root_prefix = "morvenic-engine-";
// A file in each root that its process holds locked while it lives: a root
// whose lock anyone else can take belongs to a process that ended without
// removing it (killed, or crashed), and its spilled blocks serve nobody.
constexpr std::string_view spill_owner_file = "owner.lock";

struct spill_root {
    std::mutex mutex;
    std::string path;
    // The process that made `path`: a forked child makes a root of its own,
    // so that the two never spill into one directory, and leaves its
    // parent's in place at its exit.
    ::pid_t owner = 0;
    // The locked owner file of `path` (-1: none could be made, and the root
    // is only removed at exit).
    int owner_lock = -1;
    std::atomic<std::uint64_t> next{0};
};

spill_root& the_spill_root()
{
    static auto* const root = new spill_root(); // never destroyed, as the pool
    return *root;
}

// Removes the roots under `temporary` of this user's processes that are gone.
// Only a root with an owner file is judged: one without is being made, or
// belongs to a process that could not make the file, and stays.
void remove_abandoned_spill_roots(const std::filesystem::path& temporary) noexcept
{
    std::error_code ec;
    std::filesystem::directory_iterator entries(temporary, ec);
    if (ec) {
        return;
    }
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.rfind(spill_root_prefix, 0) != 0) {
            continue;
        }
        struct ::stat about {};
        if (::lstat(entry.path().c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::geteuid()) {
            continue;
        }
        const auto owner = entry.path() / spill_owner_file;
        const int fd = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
        ::close(fd);
    }
}

// Locks a new owner file of `root` for as long as the process lives. The file
// is locked under another name and then renamed, so that no sweep ever sees
// an owner file that is not locked yet.
int lock_spill_root(const std::string& root) noexcept
{
    const auto pending = root + "/" + std::string(spill_owner_file) + ".new";
    const int fd = ::open(pending.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX) != 0 ||
        ::rename(pending.c_str(), (root + "/" + std::string(spill_owner_file)).c_str()) != 0) {
        ::close(fd);
        ::unlink(pending.c_str());
        return -1;
    }
    return fd;
}

} // namespace

std::string next_engine_spill_directory()
{
    auto& root = the_spill_root();
    std::string path;
    {
        std::lock_guard guard(root.mutex);
        if (!root.path.empty() && root.owner != ::getpid()) {
            // The parent's lock stays held by the parent's own descriptor.
            if (root.owner_lock >= 0) {
                ::close(root.owner_lock);
                root.owner_lock = -1;
            }
            root.path.clear();
        }
        if (root.path.empty()) {
            const auto temporary = std::filesystem::temp_directory_path();
            remove_abandoned_spill_roots(temporary);
            std::string pattern = (temporary / (std::string(spill_root_prefix) + "XXXXXX")).string();
            // Made with the user's rights alone.
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("morvenic pg dialect: cannot make the engine's spill directory " + pattern +
                                         ": " + std::error_code(errno, std::generic_category()).message());
            }
            root.path = pattern;
            root.owner = ::getpid();
            root.owner_lock = lock_spill_root(pattern);
        }
        path = root.path;
    }
    return path + "/" + std::to_string(root.next.fetch_add(1, std::memory_order_relaxed));
}

void remove_engine_spill_directories() noexcept
{
    auto& root = the_spill_root();
    std::lock_guard guard(root.mutex);
    if (!root.path.empty() && root.owner == ::getpid()) {
        std::error_code ignored;
        std::filesystem::remove_all(root.path, ignored);
        root.path.clear();
        if (root.owner_lock >= 0) {
            ::close(root.owner_lock);
            root.owner_lock = -1;
        }
    }
}

} // namespace query_engine
