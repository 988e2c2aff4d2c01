#include "storage/local/shared_mapping_view.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "base/bus_fault.hpp"
#include "base/map_file.hpp"
#include "storage/local/open_file_cache.hpp"

namespace storage {

namespace {

std::atomic<int> live_views{0};

// A place among the live views, taken for one view and given back with it.
class view_place {
public:
    [[nodiscard]] static bool take() noexcept
    {
        int live = live_views.load(std::memory_order_relaxed);
        do {
            if (live >= most_shared_mapping_views) {
                return false;
            }
        } while (!live_views.compare_exchange_weak(live, live + 1, std::memory_order_acq_rel));
        return true;
    }
    static void give_back() noexcept { live_views.fetch_sub(1, std::memory_order_acq_rel); }
};

// What a view keeps: the open file, which holds the mapping, and the view's
// place, given back once the view and every part of it are gone.
struct view_keeper {
    std::shared_ptr<const open_file> file;
    view_keeper(const view_keeper&) = delete;
    view_keeper& operator=(const view_keeper&) = delete;
    explicit view_keeper(std::shared_ptr<const open_file> kept) noexcept : file(std::move(kept)) {}
    ~view_keeper() { view_place::give_back(); }
};

} // namespace

std::optional<base::read_buffer> shared_mapping_view(const std::string& full_path, std::uint64_t file_end)
{
    auto opened = shared_open_files().open(full_path);
    if (!opened) {
        return std::nullopt;
    }
    const auto mapping = opened->mapping(file_end);
    if (!mapping) {
        return std::nullopt;
    }
    if (mapping->in_memory()) {
        // Bytes read into memory whole, which no change of the file reaches.
        return base::read_buffer(mapping->data(), mapping->length(), mapping);
    }
    const int slot = mapping->survivable_slot();
    if (slot < 0) {
        return std::nullopt;
    }
    if (base::survivable_mapping_damaged(slot)) {
        // Cut under the mapping since: row reads go to the file from now on.
        mapping->drop();
        return std::nullopt;
    }
    if (!opened->unchanged()) {
        return std::nullopt;
    }
    const auto& stamp = opened->mapped_stamp();
    base::registered_mapping mapped;
    mapped.slot = slot;
    mapped.fd = opened->descriptor();
    mapped.size = stamp.size;
    mapped.modified.tv_sec = static_cast<time_t>(stamp.modified_s);
    mapped.modified.tv_nsec = static_cast<long>(stamp.modified_ns);
    mapped.path = full_path;
    if (!view_place::take()) {
        return std::nullopt;
    }
    std::shared_ptr<const void> keeper;
    try {
        keeper = std::make_shared<const view_keeper>(std::move(opened));
    } catch (...) {
        view_place::give_back();
        throw;
    }
    // The descriptor holds the mapping, and the view holds both.
    return base::view_of_registered_mapping(mapping->data(), mapping->length(), std::move(mapped), std::move(keeper));
}

} // namespace storage
