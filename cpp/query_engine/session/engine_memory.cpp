#include "query_engine/session/engine_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "base/system_resources.hpp"
#include "duckdb/common/allocator.hpp"

// The engine's bundled allocator reads its options once, when the engine's
// library loads, from this string among others; the last source read wins,
// and the engine's own (an arena per CPU) is read before it. Defined here, it
// replaces the library's empty default: the module is searched before the
// engine's library for the symbols the engine's library uses.
//
// Both options keep the allocator from making anything for a thread the
// first time that thread calls it: with one arena, made when the allocator
// starts, a thread is bound to it instead of to a new arena, and without
// per-thread caches none is allocated for it. Made later, either would be
// allocated when memory may already be short, and the allocator does not
// survive failing to: it goes on with the arena or cache it could not make,
// ending the process. That first call may come from any thread the engine
// runs on (a query's worker, a helper lent to it, the thread that resets or
// destroys a database, which flushes the allocator's caches), at any moment,
// so no set-up done ahead on some threads can stand for it (the threads that
// run queries take a cache later, once memory is at hand: see
// `use_engine_thread_cache`). Nor does it keep the address space of what it
// frees: under an address-space limit that would count whole, however
// little of it is in use. The engine's
// blocks of middling sizes are kept by the databases' keepers below, so the
// one arena serves the small and the very large ones.
extern "C" {
__attribute__((visibility("default"))) const char* duckdb_je_malloc_conf_2_conf_harder =
    "narenas:1,tcache:false,retain:false";
int duckdb_je_mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size);
void* duckdb_je_malloc(std::size_t bytes);
void duckdb_je_free(void* block);
}

namespace query_engine {

engine_allocator_options engine_allocator_options_in_force() noexcept
{
    engine_allocator_options options;
    unsigned arenas = 0;
    std::size_t size = sizeof(arenas);
    if (duckdb_je_mallctl("opt.narenas", &arenas, &size, nullptr, 0) == 0) {
        options.arenas = arenas;
    }
    bool caches = true;
    size = sizeof(caches);
    if (duckdb_je_mallctl("opt.tcache", &caches, &size, nullptr, 0) == 0) {
        options.thread_caches = caches;
    }
    return options;
}

namespace {

// What a thread's cache takes when it is made (its stacks of cached blocks,
// about 30 KiB) with room to spare: allocated and freed just before, it
// leaves the arena a free extent to carve the cache from.
constexpr std::size_t thread_cache_room = std::size_t{1} << 20;

} // namespace

void use_engine_thread_cache() noexcept
{
    thread_local bool enabled = false;
    if (enabled) {
        return;
    }
    void* room = duckdb_je_malloc(thread_cache_room);
    if (room == nullptr) {
        // Without one the thread takes the arena's lock for every block;
        // the next call tries again.
        return;
    }
    duckdb_je_free(room);
    bool on = true;
    enabled = duckdb_je_mallctl("thread.tcache.enabled", nullptr, nullptr, &on, sizeof(on)) == 0;
}

namespace {

constexpr std::size_t database_cap = std::size_t{32} << 20;
constexpr std::size_t total_cap = std::size_t{128} << 20;
// The share of the available memory the keepers may hold in all.
constexpr std::uint64_t available_share = 128;

// What every keeper keeps, counted where a keeper keeps or gives back a
// block.
std::atomic<std::size_t> total_kept{0};

bool kept_size(std::size_t bytes) noexcept
{
    return bytes >= least_kept_engine_block && bytes <= most_kept_engine_block;
}

// Counts `bytes` more in the total when they fit in `bound`.
bool reserve_total(std::size_t bytes, std::size_t bound) noexcept
{
    auto now = total_kept.load(std::memory_order_relaxed);
    do {
        if (now > bound || bound - now < bytes) {
            return false;
        }
    } while (!total_kept.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

std::uint8_t* engine_allocate(std::size_t bytes) noexcept
{
    // The engine's own allocator reports a failure as null, not by throwing.
    return duckdb::Allocator::DefaultAllocate(nullptr, bytes);
}

void engine_free(std::uint8_t* block, std::size_t bytes) noexcept
{
    duckdb::Allocator::DefaultFree(nullptr, block, bytes);
}

// The engine's handle on a keeper.
struct engine_allocator_data final : duckdb::PrivateAllocatorData {
    explicit engine_allocator_data(std::shared_ptr<engine_memory> m) : memory(std::move(m)) {}
    const std::shared_ptr<engine_memory> memory;
};

engine_memory& memory_of(duckdb::PrivateAllocatorData* data) noexcept
{
    return *static_cast<engine_allocator_data*>(data)->memory;
}

duckdb::data_ptr_t allocate_through(duckdb::PrivateAllocatorData* data, duckdb::idx_t bytes)
{
    return memory_of(data).allocate(bytes);
}

void free_through(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t block, duckdb::idx_t bytes)
{
    memory_of(data).free(block, bytes);
}

duckdb::data_ptr_t reallocate_through(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t block,
                                      duckdb::idx_t old_bytes, duckdb::idx_t bytes)
{
    return memory_of(data).reallocate(block, old_bytes, bytes);
}

} // namespace

engine_memory_limits kept_engine_memory_limits(std::uint64_t available) noexcept
{
    const auto share = static_cast<std::size_t>(
        std::min<std::uint64_t>(available / available_share, std::numeric_limits<std::size_t>::max()));
    const auto total = std::min(total_cap, share);
    return {.database_bytes = std::min(database_cap, total), .total_bytes = total};
}

engine_memory_limits current_kept_engine_memory_limits() noexcept
{
    try {
        return kept_engine_memory_limits(base::recent_available_memory());
    } catch (...) {
        // Nothing is kept when the memory cannot be measured.
        return {};
    }
}

std::size_t kept_engine_bytes() noexcept
{
    return total_kept.load(std::memory_order_relaxed);
}

engine_memory::engine_memory(engine_memory_limits limits) noexcept : limits_(limits) {}

engine_memory::~engine_memory()
{
    restrict({});
}

std::uint8_t* engine_memory::allocate(std::size_t bytes) noexcept
{
    if (kept_size(bytes)) {
        std::lock_guard guard(mutex_);
        const auto found = classes_.find(bytes);
        if (found != classes_.end() && !found->second.blocks.empty()) {
            auto* block = found->second.blocks.back();
            found->second.blocks.pop_back();
            found->second.used = ++clock_;
            if (found->second.blocks.empty()) {
                // Sizes seen once leave no entry behind.
                classes_.erase(found);
            }
            kept_ -= bytes;
            total_kept.fetch_sub(bytes, std::memory_order_relaxed);
            return block;
        }
    }
    return engine_allocate(bytes);
}

void engine_memory::free(std::uint8_t* block, std::size_t bytes) noexcept
{
    if (block == nullptr) {
        return;
    }
    if (kept_size(bytes)) {
        std::lock_guard guard(mutex_);
        if (make_room_locked(bytes, bytes) && reserve_total(bytes, limits_.total_bytes)) {
            try {
                auto& sized = classes_[bytes];
                try {
                    sized.blocks.push_back(block);
                } catch (...) {
                    if (sized.blocks.empty()) {
                        classes_.erase(bytes);
                    }
                    throw;
                }
                sized.used = ++clock_;
                kept_ += bytes;
                return;
            } catch (...) {
                // No memory for the entry: the block goes back instead.
                total_kept.fetch_sub(bytes, std::memory_order_relaxed);
            }
        }
    }
    engine_free(block, bytes);
}

std::uint8_t* engine_memory::reallocate(std::uint8_t* block, std::size_t old_bytes, std::size_t bytes) noexcept
{
    if (!kept_size(old_bytes) && !kept_size(bytes)) {
        return duckdb::Allocator::DefaultReallocate(nullptr, block, old_bytes, bytes);
    }
    auto* moved = allocate(bytes);
    if (moved == nullptr) {
        return nullptr;
    }
    if (block != nullptr) {
        std::memcpy(moved, block, std::min(old_bytes, bytes));
        free(block, old_bytes);
    }
    return moved;
}

void engine_memory::restrict(engine_memory_limits limits) noexcept
{
    std::lock_guard guard(mutex_);
    limits_ = limits;
    // Room for nothing more: what is kept then fits the new limits.
    static_cast<void>(make_room_locked(0, 0));
}

std::size_t engine_memory::kept_bytes() const noexcept
{
    std::lock_guard guard(mutex_);
    return kept_;
}

bool engine_memory::make_room_locked(std::size_t room, std::size_t keep_size) noexcept
{
    const auto fits = [&] {
        const auto total = total_kept.load(std::memory_order_relaxed);
        return kept_ + room <= limits_.database_bytes && total + room <= limits_.total_bytes &&
               room <= limits_.database_bytes;
    };
    while (!fits()) {
        auto oldest = classes_.end();
        for (auto it = classes_.begin(); it != classes_.end(); ++it) {
            if (it->first != keep_size && !it->second.blocks.empty() &&
                (oldest == classes_.end() || it->second.used < oldest->second.used)) {
                oldest = it;
            }
        }
        if (oldest == classes_.end()) {
            // A total full of other databases' blocks is not this one's to
            // empty.
            return fits();
        }
        const auto bytes = oldest->first;
        for (auto* block : oldest->second.blocks) {
            engine_free(block, bytes);
        }
        kept_ -= bytes * oldest->second.blocks.size();
        total_kept.fetch_sub(bytes * oldest->second.blocks.size(), std::memory_order_relaxed);
        classes_.erase(oldest);
    }
    return true;
}

duckdb::unique_ptr<duckdb::Allocator> make_engine_allocator(std::shared_ptr<engine_memory> memory)
{
    return duckdb::make_uniq<duckdb::Allocator>(&allocate_through, &free_through, &reallocate_through,
                                                duckdb::make_uniq<engine_allocator_data>(std::move(memory)));
}

} // namespace query_engine
