#include "morvenic/wal/wal_path.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fork_safe_mutex.hpp"
#include "base/random.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

bool is_control_byte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

} // namespace

std::string wal_directory_for(std::string_view branch_name)
{
    if (branch_name.empty()) {
        return fmt::format("{}/main", wal_root_directory);
    }
    if (std::any_of(branch_name.begin(), branch_name.end(), is_control_byte)) {
        throw morvenic::exception("A branch name with control characters cannot name a write-ahead-log folder");
    }
    if (branch_name == "." || branch_name == ".." || branch_name.find_first_of("/\\") != std::string_view::npos) {
        throw morvenic::exception(
            fmt::format("The branch name '{}' cannot name a write-ahead-log folder", branch_name));
    }
    return fmt::format("{}/{}", wal_root_directory, branch_name);
}

namespace {

struct drawn_writer_id {
    base::fork_safe_mutex mutex;
    // The fork generation the id was drawn in; 0 with an id of 0: not drawn.
    std::uint64_t generation = 0;
    std::uint32_t id = 0;
};

drawn_writer_id& writer_id_slot()
{
    // Never destroyed: publishes may end on worker threads during exit.
    static auto* const instance = new drawn_writer_id;
    return *instance;
}

// Made while the library loads, like the sequence counters below.
[[maybe_unused]] auto* const writer_id_made_at_load = &writer_id_slot();

} // namespace

std::uint32_t process_wal_writer_id()
{
    // A forked child is a writer of its own: it draws its id afresh, or its
    // entries would carry its parent's id and sequences, and one of two
    // entries published under the same key would hide the other.
    auto& drawn = writer_id_slot();
    const auto generation = base::process_fork_generation();
    std::lock_guard lock(drawn.mutex);
    if (drawn.id == 0 || drawn.generation != generation) {
        drawn.id = static_cast<std::uint32_t>(base::uniform_int(base::random_engine(), 1, 4294967294u));
        drawn.generation = generation;
    }
    return drawn.id;
}

namespace {

// Commits of every dataset take their sequence here, so a fork may catch
// another thread holding the lock.
struct wal_counters {
    base::fork_safe_mutex mutex;
    // Nodes of a std::map never move, so a counter outlives the lock.
    std::map<std::string, std::atomic<std::uint64_t>> by_directory;
};

wal_counters& counters()
{
    // Never destroyed: commits may end on worker threads during exit.
    static auto* const instance = new wal_counters;
    return *instance;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const counters_made_at_load = &counters();

} // namespace

std::uint64_t take_wal_sequence(const std::string& directory)
{
    auto& all = counters();
    std::atomic<std::uint64_t>* counter = nullptr;
    {
        std::lock_guard lock(all.mutex);
        counter = &all.by_directory.try_emplace(directory, 0).first->second;
    }
    return counter->fetch_add(1);
}

wal_state& wal_state_locked(data_container_base& container)
{
    container.expect_state_lock();
    if (container.wal_state_ == nullptr) {
        auto state = std::make_shared<wal_state>();
        state->location.directory = wal_directory_for(container.branch()->name());
        state->location.writer_id = process_wal_writer_id();
        container.wal_state_ = std::move(state);
    }
    return *container.wal_state_;
}

wal_location wal_path(data_container_base& container)
{
    return container.with_state([&] { return wal_state_locked(container).location; });
}

void add_own_wal_entry(data_container_base& container, own_wal_entry entry)
{
    container.with_state([&] { wal_state_locked(container).own_entries.push_back(std::move(entry)); });
}

void reset_wal_listing(data_container_base& container)
{
    container.with_state([&] {
        auto& state = wal_state_locked(container);
        state.listing_valid = false;
        state.listing_token.reset();
        state.watermark_valid = false;
        state.watermark_seconds = 0;
        state.listing_cache.clear();
        state.decoded_cache.clear();
    });
}

void switch_wal_reading(data_container_base& container, bool enabled)
{
    container.set_wal_read_enabled(enabled);
    reset_wal_listing(container);
}

std::vector<own_wal_entry> own_wal_entries(data_container_base& container)
{
    return container.with_state([&] { return wal_state_locked(container).own_entries; });
}

} // namespace morvenic::impl
