#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic::impl {

class data_container_base;
struct wal_location;

// (writer id, sequence): ordered by writer id, then sequence, both unsigned.
using wal_key = std::pair<std::uint32_t, std::uint64_t>;

// One listed WAL file, as its name and the listing tell it.
struct wal_listing_item {
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    // The object's full storage path as listed.
    std::string path;
    std::uint64_t size = 0;
    // The seconds field of the name; 0 for the two-field name form.
    std::uint64_t timestamp = 0;

    [[nodiscard]] wal_key key() const noexcept { return {writer_id, sequence}; }
};

struct wal_listing {
    std::vector<wal_listing_item> items;
};

// The items of the listed objects whose names parse as WAL entry names
// ("<seconds>_<writer hex>_<sequence>.wal" or "<writer hex>_<sequence>.wal"),
// in listed order; other objects are skipped.
std::vector<wal_listing_item> parse_wal_listing(const storage::meta_list& objects);

// The WAL directory listed afresh and parsed, in listed order; no cache.
async::promise<wal_listing> list_wal_directory(const wal_location& location,
                                               const std::shared_ptr<storage::reader>& reader);

// The container's cached listing of its WAL, items in key order. Empty with
// the WAL flag off. A listing within the reuse time and under the same state
// token answers from the cache; the first listing is full, later ones list
// only names from five seconds below the highest timestamp seen, and merge
// them into the cache. A failed listing leaves the cache as it was. The
// container must outlive the promise.
async::promise<wal_listing> list_wal(const std::shared_ptr<data_container_base>& container);

} // namespace morvenic::impl
