#include "query_engine/session/engine_budget.hpp"

#include <sys/resource.h>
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

struct spill_root {
    std::mutex mutex;
    std::string path;
    // The process that made `path`: a forked child makes a root of its own,
    // so that the two never spill into one directory, and leaves its
    // parent's in place at its exit.
    ::pid_t owner = 0;
    std::atomic<std::uint64_t> next{0};
};

spill_root& the_spill_root()
{
    static auto* const root = new spill_root(); // never destroyed, as the pool
    return *root;
}

} // namespace

std::string next_engine_spill_directory()
{
    auto& root = the_spill_root();
    std::string path;
    {
        std::lock_guard guard(root.mutex);
        if (!root.path.empty() && root.owner != ::getpid()) {
            root.path.clear();
        }
        if (root.path.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvenic-engine-XXXXXX").string();
            // Made with the user's rights alone.
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("morvenic pg dialect: cannot make the engine's spill directory " + pattern +
                                         ": " + std::error_code(errno, std::generic_category()).message());
            }
            root.path = pattern;
            root.owner = ::getpid();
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
    }
}

} // namespace query_engine
