#include "storage/local/shared_mapping_view.hpp"

#include <memory>
#include <utility>

#include "base/bus_fault.hpp"
#include "base/map_file.hpp"
#include "base/place_budget.hpp"
#include "storage/local/open_file_cache.hpp"

namespace storage {

namespace {

// The places of live views; a view's place is given back once the view and
// every part of it are gone.
base::place_budget live_views(most_shared_mapping_views);

// What a view keeps: the open file, which holds the mapping, and the view's
// place.
struct view_keeper {
    std::shared_ptr<const open_file> file;
    std::shared_ptr<const void> place;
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
    auto place = live_views.take();
    if (!place) {
        return std::nullopt;
    }
    std::shared_ptr<const void> keeper =
        std::make_shared<const view_keeper>(view_keeper{std::move(opened), std::move(place)});
    // The descriptor holds the mapping, and the view holds both.
    return base::view_of_registered_mapping(mapping->data(), mapping->length(), std::move(mapped), std::move(keeper));
}

} // namespace storage
