/*
 * Builds, updates, saves and restores an HNSW graph whose inserted elements use their row number
 * as id. Bulk building and addPoints run insertPoint on several threads: it claims a slot, draws a
 * level, descends greedily to it, then searches and links each level down to 0. Removal sets a
 * mark and keeps the links; inserting the row again clears the mark and relinks. Each row, each
 * element's lists, the slot table and the entry point have their own locks. Growing replaces
 * storage and locks, so nothing else may use the graph meanwhile.
 */
#include "vdb_v3/mutable_hnsw.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <ostream>
#include <thread>

#include "distance/exceptions.hpp"
#include "vdb_v3/hnsw_layout.hpp"

namespace vdb_v3::impl {

namespace {

// Levels above this are never drawn: the chance of one is below 2^-60 for
// any M of 2 or more, and the bound keeps a degenerate draw from sizing a
// buffer by it.
constexpr int max_level = 64;

// Writes the value's raw bytes in host order. The calls name T explicitly because it fixes the
// field width: a bare 0 would be deduced as int and take 4 bytes instead of 8.
template <typename T>
void put(std::ostream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// A trailing partial vector is not counted: 40 bytes of 12-byte vectors are 3 rows. A space with
// empty vectors has 0 rows, which avoids dividing by zero.
std::uint64_t rows_of(const space<float>& space, const data_source<float>& source)
{
    const auto bytes = static_cast<std::uint64_t>(space.data_size());
    return bytes == 0 ? 0 : source.byte_size() / bytes;
}

} // namespace

hnsw_build_options mutable_hnsw::default_options()
{
    return {0, &std::cout};
}

mutable_hnsw::~mutable_hnsw() = default;

// Sets up what building and loading share. Geometry, level factor and storage are still unset
// afterwards, so the caller must fill them in and call allocate before any insert.
mutable_hnsw::mutable_hnsw(stored_tag, const space<float>& space, const data_source<float>& source,
                           hnsw_build_options options)
    : hnsw_graph_base(space, source)
    , options_(options)
    , label_locks_(std::make_unique<std::mutex[]>(label_lock_count))
{
    if (options_.threads == 0) {
        // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
        options_.threads = std::max(1u, std::thread::hardware_concurrency());
    }
}

mutable_hnsw::mutable_hnsw(const space<float>& space, const data_source<float>& source, std::string progress_label,
                           std::uint64_t capacity, std::uint64_t M, std::uint64_t ef_construction,
                           hnsw_build_options options)
    : mutable_hnsw(stored_tag{}, space, source, options)
{
    // M = 1 would make log(M) zero and the level factor below infinite.
    if (M < 2) {
        throw hnsw_error("M must be at least 2, got " + std::to_string(M));
    }
    // Level 0 lists hold 2 * M links and their count is stored in 16 bits: the largest M, 32767,
    // gives 65534.
    if (M > UINT16_MAX / 2) {
        throw hnsw_error("M must be at most " + std::to_string(UINT16_MAX / 2) + ", got " + std::to_string(M));
    }
    if (capacity > UINT32_MAX) {
        throw hnsw_error("A graph holds at most " + std::to_string(UINT32_MAX) + " elements");
    }
    M_ = M;
    // A search keeps at most ef_construction_ results, so a smaller value could not supply M
    // neighbours.
    ef_construction_ = std::max(ef_construction, M);
    level_factor_ = 1.0 / std::log(static_cast<double>(M));
    geometry_ = hnsw_geometry::of_links(M, 2 * M);
    // A fixed seed makes a single-threaded build repeatable. With more threads the sequence is the
    // same, but which element gets which level depends on timing.
    level_rng_.seed(100);
    // Inserts store each element under its label.
    labels_are_ids_ = true;
    progress_label_ = std::move(progress_label);
    allocate(capacity);
    // Checked before the first insert, since every i below capacity is read as a row of the
    // source.
    if (capacity > rows_of(space, source)) {
        throw hnsw_error("The vectors hold " + std::to_string(rows_of(space, source)) + " rows, fewer than the " +
                         std::to_string(capacity) + " elements to build");
    }

    const auto start = std::chrono::system_clock::now();
    if (options_.progress) {
        *options_.progress << "Creating Index with distance metrics :: " << space_name_ << '\n';
    }
    parallel_for(0, capacity, options_.threads, [&](std::uint64_t i, std::uint64_t) {
        // Prints about 20 times per build: at 1000 elements, every 50th. The first test also keeps
        // capacity / 20 from being 0 in the modulus, because small builds do not reach it.
        if (capacity <= 39 || i % (capacity / 20) == 0) {
            print_progress(i, capacity, true);
        }
        const float* vector = vector_of(static_cast<std::uint32_t>(i));
        // insertPoint expects its caller to hold the label's lock, which keeps two threads from
        // working on one element at once.
        std::lock_guard lock(label_lock(i));
        insertPoint(vector, i);
    });
    print_closing(start);
}

// Starts an empty graph of the given capacity and discards earlier contents; geometry_ must be set
// first, as it sizes the records.
void mutable_hnsw::allocate(std::uint64_t capacity)
{
    capacity_ = capacity;
    records_.assign(capacity * geometry_.record_size, 0);
    level0_ = records_.data();
    upper_owned_.resize(capacity);
    upper_.assign(capacity, nullptr);
    node_levels_.assign(capacity, 0);
    present_.assign(capacity, 0);
    link_locks_ = std::make_unique<std::mutex[]>(std::max<std::uint64_t>(capacity, 1));
    visited_ = std::make_unique<visited_pool>(capacity);
    bind_vectors();
}

// Extends the storage and keeps the elements; a smaller or equal capacity changes nothing. The
// link locks and visited pool are replaced, so no insert or search may be running.
void mutable_hnsw::grow_capacity(std::uint64_t capacity)
{
    if (capacity <= capacity_) {
        return;
    }
    if (capacity > UINT32_MAX) {
        throw hnsw_error("A graph holds at most " + std::to_string(UINT32_MAX) + " elements");
    }
    records_.resize(capacity * geometry_.record_size, 0);
    // The resize may have moved the records, so the base pointer is taken again. The pointers in
    // upper_ stay valid, because the blocks they point to are owned separately and do not move.
    level0_ = records_.data();
    upper_owned_.resize(capacity);
    upper_.resize(capacity, nullptr);
    node_levels_.resize(capacity, 0);
    present_.resize(capacity, 0);
    link_locks_ = std::make_unique<std::mutex[]>(capacity);
    visited_ = std::make_unique<visited_pool>(capacity);
    capacity_ = capacity;
    bind_vectors();
}

int mutable_hnsw::draw_level()
{
    double u;
    {
        // One generator serves every inserting thread.
        std::lock_guard lock(level_rng_mutex_);
        u = std::uniform_real_distribution<double>(0.0, 1.0)(level_rng_);
    }
    // log(0) is minus infinity, so this draw is given the top level directly.
    if (u <= 0.0) {
        return max_level;
    }
    // With M = 16 the factor is about 0.36: u = 0.5 gives 0.25 and so level 0, while u = 0.05
    // gives 1.08 and so level 1. About one element in 16 rises above level 0. The cap is applied
    // before the cast, while the value is still a double.
    return static_cast<int>(std::min<double>(max_level, -std::log(u) * level_factor_));
}

// Level 0 links live in the element's record. The upper lists share one block that starts at level
// 1, so level 3 begins two list sizes in. The element must have the level, and callers hold its
// link lock.
std::uint8_t* mutable_hnsw::list_for_writing(std::uint32_t id, int level) noexcept
{
    return level == 0 ? record_for_writing(id)
                      : upper_owned_[id].get() + static_cast<std::uint64_t>(level - 1) * geometry_.upper_list_size;
}

// The caller makes sure the ids fit the list. Slots beyond the new count keep their old contents,
// which readers skip because they go by the count.
void mutable_hnsw::write_list(std::uint8_t* list, const std::vector<std::uint32_t>& ids)
{
    for (std::size_t i = 0; i < ids.size(); ++i) {
        store_id(list, i, ids[i]);
    }
    store_count(list, static_cast<std::uint16_t>(ids.size()));
}

// Greedy descent while inserting: marked neighbours still route.
std::uint32_t mutable_hnsw::descend(const float* vector, std::uint32_t start, int from_level, int to_level) const
{
    std::uint32_t current = start;
    float current_distance = distance(vector, vector_of(current));
    // Sized for the lists above level 0, which can be shorter than those of level 0. The callers
    // therefore stop the descent at level 1 or higher.
    std::vector<std::uint32_t> ids(geometry_.links_per_level);
    for (int level = from_level; level >= to_level; --level) {
        bool changed = true;
        while (changed) {
            changed = false;
            std::size_t count;
            {
                // The list is copied under the lock and the distances are computed after its
                // release, so other threads wait briefly and no thread holds two link locks here.
                std::lock_guard lock(link_locks_[current]);
                const std::uint8_t* links = list(current, level);
                count = list_count(links);
                std::memcpy(ids.data(), list_ids(links), count * sizeof(std::uint32_t));
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t n = ids[i];
                if (n >= capacity_) {
                    throw hnsw_error("cand error");
                }
                const float d = distance(vector, vector_of(n));
                // A move needs a strictly smaller distance, so the walk cannot cycle. The rest of
                // the copied list is still compared after a move, which makes the step go to the
                // nearest neighbour in it.
                if (d < current_distance) {
                    current_distance = d;
                    current = n;
                    changed = true;
                }
            }
        }
    }
    return current;
}

// Best-first search of one level. top keeps up to ef_construction_ results with the farthest on
// top, ready to be dropped; frontier holds negated distances, so its top is the nearest element
// still to expand. Deleted elements and exclude lead to others but are left out of the result.
mutable_hnsw::pair_queue mutable_hnsw::layer_search(std::uint32_t entry, const float* vector, int level,
                                                    std::uint32_t exclude) const
{
    visited_lease visited(*visited_);
    visited->mark(entry);
    pair_queue top, frontier;
    float bound = std::numeric_limits<float>::max();
    if (!deleted(entry) && entry != exclude) {
        const float d = distance(vector, vector_of(entry));
        top.emplace(d, entry);
        frontier.emplace(-d, entry);
        bound = d;
    } else {
        // Such an entry may not be a result but must still be expanded. This key gives it a
        // distance equal to the initial bound, so the stop test below does not end the search at
        // once.
        frontier.emplace(-std::numeric_limits<float>::max(), entry);
    }
    std::vector<std::uint32_t> ids(cap_of(level));
    std::vector<float> scores(cap_of(level));
    const bool marks = may_hold_deleted();
    while (!frontier.empty()) {
        const auto [negative_distance, c] = frontier.top();
        // Once the result is full and the nearest unexpanded element is farther than the worst one
        // kept, the search ends. With fewer results it goes on regardless of distance.
        if (-negative_distance > bound && top.size() >= ef_construction_) {
            break;
        }
        frontier.pop();
        if (!frontier.empty()) {
            __builtin_prefetch(list(frontier.top().second, level));
        }
        std::size_t count;
        {
            std::lock_guard lock(link_locks_[c]);
            const std::uint8_t* links = list(c, level);
            count = std::min<std::size_t>(list_count(links), ids.size());
            std::memcpy(ids.data(), list_ids(links), count * sizeof(std::uint32_t));
        }
        std::size_t fresh = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t n = ids[i];
            if (n >= capacity_) {
                throw hnsw_error("cand error");
            }
            if (visited->visited(n)) {
                continue;
            }
            visited->mark(n);
            if (n < contiguous_count_) {
                __builtin_prefetch(contiguous_ + static_cast<std::uint64_t>(n) * dimension_);
            }
            // Unvisited ids are compacted to the front of the same array. fresh does not pass i,
            // so no unread id is overwritten, and distances can take them as one batch.
            ids[fresh++] = n;
        }
        distances(vector, ids.data(), fresh, scores.data());
        for (std::size_t i = 0; i < fresh; ++i) {
            const std::uint32_t n = ids[i];
            const float d = scores[i];
            if (top.size() < ef_construction_ || d < bound) {
                frontier.emplace(-d, n);
                // An element being inserted may already be reachable from
                // the levels it linked first; it is never its own neighbour.
                if (n != exclude && !(marks && deleted(n))) {
                    top.emplace(d, n);
                }
                while (top.size() > ef_construction_) {
                    top.pop();
                }
                // top is still empty while everything reached is deleted or excluded. The bound
                // then stays as it was, leaving the search open.
                if (!top.empty()) {
                    bound = top.top().first;
                }
            }
        }
    }
    return top;
}

// Chooses neighbours that lie in different directions. Going from near to far, a candidate is
// dropped when an already kept one is closer to it than the base point is. On a line with the base
// at 0 and candidates 1, 2 and -3: 1 is kept, 2 is dropped because it lies 1 from the kept 1 but 2
// from the base, and -3 is kept at 4 from the kept 1.
void mutable_hnsw::prune(pair_queue& top, std::uint64_t limit) const
{
    // A set below the limit is returned whole, without the distance test. At exactly the limit the
    // test applies, so the result may be smaller than the limit.
    if (top.size() < limit) {
        return;
    }
    // Nearest first; on equal distances the larger id comes first.
    pair_queue nearest_first;
    while (!top.empty()) {
        nearest_first.emplace(-top.top().first, top.top().second);
        top.pop();
    }
    std::vector<std::pair<float, std::uint32_t>> kept;
    while (!nearest_first.empty() && kept.size() < limit) {
        const float d = -nearest_first.top().first;
        const std::uint32_t candidate = nearest_first.top().second;
        nearest_first.pop();
        bool keep = true;
        for (const auto& [kept_distance, other] : kept) {
            // Equality does not drop the candidate.
            if (distance_between(other, candidate) < d) {
                keep = false;
                break;
            }
        }
        if (keep) {
            kept.emplace_back(d, candidate);
        }
    }
    for (const auto& pair : kept) {
        // Restores the farthest-first order, so callers that pop everything get the nearest
        // element last.
        top.push(pair);
    }
}

// Selects up to M_ of the search results, writes them into the element's own list, then adds the
// element to each selected neighbour's list. Returns the nearest selected one, where the search of
// the next level down starts.
std::uint32_t mutable_hnsw::link_element(std::uint32_t id, const float* vector, pair_queue& top, int level,
                                         bool refresh)
{
    const std::uint64_t cap = cap_of(level);
    prune(top, M_);
    if (top.size() > M_) {
        throw hnsw_error("Should be not be more than M_ candidates returned by the heuristic");
    }
    std::vector<std::uint32_t> selected;
    selected.reserve(top.size());
    while (!top.empty()) {
        selected.push_back(top.top().second);
        top.pop();
    }
    // Nothing to link to on this level. Returning the element itself makes the next search start
    // from it and follow links that it may already have there.
    if (selected.empty()) {
        return id;
    }
    const std::uint32_t nearest = selected.back();
    for (const std::uint32_t n : selected) {
        // Checked for all neighbours before the first write, because list_for_writing would
        // compute a position outside the block of an element that lacks this level.
        if (node_levels_[n] < level) {
            throw hnsw_error("Trying to make a link on a non-existent level");
        }
    }

    {
        std::lock_guard lock(link_locks_[id]);
        std::uint8_t* own = list_for_writing(id, level);
        const std::uint16_t existing = list_count(own);
        // A refresh replaces the list outright, since the selection is meant to supersede the old
        // links.
        if (refresh || existing == 0) {
            write_list(own, selected);
        } else {
            // Inserts that reached this element through its higher levels
            // linked to it already: keep their links next to the selected.
            pair_queue merged;
            std::vector<std::uint32_t> ids(list_ids(own), list_ids(own) + existing);
            for (const std::uint32_t n : selected) {
                if (std::find(ids.begin(), ids.end(), n) == ids.end()) {
                    ids.push_back(n);
                }
            }
            for (const std::uint32_t n : ids) {
                merged.emplace(distance(vector, vector_of(n)), n);
            }
            // The merged links may fill the list up to its capacity, which is cap and can exceed
            // the M_ chosen above.
            prune(merged, cap);
            ids.clear();
            while (!merged.empty()) {
                ids.push_back(merged.top().second);
                merged.pop();
            }
            write_list(own, ids);
        }
    }

    // The element's own lock was released at the end of the block above, and each neighbour's lock
    // is taken alone. Two threads linking each other's elements therefore cannot deadlock.
    for (const std::uint32_t n : selected) {
        if (n == id) {
            throw hnsw_error("Trying to connect an element to itself");
        }
        std::lock_guard lock(link_locks_[n]);
        std::uint8_t* other = list_for_writing(n, level);
        const std::uint16_t count = list_count(other);
        if (count > cap) {
            throw hnsw_error("Bad value of sz_link_list_other");
        }
        const std::uint32_t* ids = list_ids(other);
        // During a refresh the neighbour may already link back, and a second entry would waste a
        // slot.
        if (refresh && std::find(ids, ids + count, id) != ids + count) {
            continue;
        }
        if (count < cap) {
            store_id(other, count, id);
            store_count(other, static_cast<std::uint16_t>(count + 1));
            continue;
        }
        // The list is full, so the element competes with the present links by distance to n. prune
        // may leave it out, in which case the link runs one way only, and it may also shorten the
        // list.
        pair_queue candidates;
        candidates.emplace(distance(vector, vector_of(n)), id);
        for (std::uint16_t i = 0; i < count; ++i) {
            candidates.emplace(distance_between(ids[i], n), ids[i]);
        }
        prune(candidates, cap);
        std::vector<std::uint32_t> rewritten;
        while (!candidates.empty()) {
            rewritten.push_back(candidates.top().second);
            candidates.pop();
        }
        // ids points into this very list, so it is overwritten only after all the old links have
        // been read.
        write_list(other, rewritten);
    }
    return nearest;
}

// Adds the row, or revives and relinks it when its slot is taken. The caller holds the label's
// lock, and vector must be the row's own data, as later comparisons fetch it again by id.
void mutable_hnsw::insertPoint(const float* vector, std::uint64_t label)
{
    if (label >= capacity_) {
        throw hnsw_error("Label " + std::to_string(label) + " is outside the capacity " + std::to_string(capacity_) +
                         " of the graph");
    }
    const auto id = static_cast<std::uint32_t>(label);
    bool existing;
    {
        std::lock_guard lock(label_map_mutex_);
        existing = present_[id] != 0;
        if (!existing) {
            if (element_count_.load() >= capacity_) {
                throw hnsw_error("The number of elements exceeds the specified limit");
            }
            // The slot is claimed under the map lock before any linking, so a later insert of the
            // same label takes the path for existing elements.
            present_[id] = 1;
            // One past the largest id in use: row 7 in an empty graph gives 8. The 64-bit constant
            // keeps the addition from wrapping at the largest 32-bit id.
            id_span_ = std::max<std::uint64_t>(id_span_, id + 1ull);
            element_count_.fetch_add(1);
        }
    }
    if (existing) {
        // Already an element: revive and re-link it.
        if (deleted(id)) {
            undelete(id);
        }
        refresh_point(vector, id);
        return;
    }

    const int level = draw_level();
    {
        std::lock_guard lock(link_locks_[id]);
        std::uint8_t* record = record_for_writing(id);
        // Zeroing sets the link count to 0 and clears the deleted mark before the label is stored.
        std::memset(record, 0, geometry_.record_size);
        const auto stored_label = static_cast<std::int64_t>(label);
        std::memcpy(record + geometry_.label_position, &stored_label, sizeof stored_label);
        node_levels_[id] = level;
        if (level > 0) {
            const std::uint64_t bytes = static_cast<std::uint64_t>(level) * geometry_.upper_list_size + 1;
            upper_owned_[id] = std::make_unique<std::uint8_t[]>(bytes);
            upper_[id] = upper_owned_[id].get();
        }
    }

    std::unique_lock top(top_lock_);
    const int top_level = top_level_;
    const std::int32_t entry = entry_point_;
    // An element that rises above the current top level keeps the lock until it has become the
    // entry point. The others release it here and link in parallel.
    if (level <= top_level) {
        top.unlock();
    }
    // The first element has nothing to link to and simply becomes the entry point.
    if (entry == -1) {
        entry_point_ = static_cast<std::int32_t>(id);
        top_level_ = level;
        return;
    }
    const auto entry_id = static_cast<std::uint32_t>(entry);
    std::uint32_t start = entry_id;
    if (level < top_level) {
        // With a top level of 3 and a new level of 1, this walks levels 3 and 2; linking then
        // covers 1 and 0.
        start = descend(vector, entry_id, top_level, level + 1);
    }
    const bool entry_deleted = deleted(entry_id);
    for (int l = std::min(level, top_level); l >= 0; --l) {
        pair_queue result = layer_search(start, vector, l, id);
        // layer_search leaves a deleted entry out of its result. Adding it back gives the new
        // element a neighbour even when everything it can reach is deleted; without it the element
        // could stay unlinked.
        if (entry_deleted) {
            result.emplace(distance(vector, vector_of(entry_id)), entry_id);
            while (result.size() > ef_construction_) {
                result.pop();
            }
        }
        start = link_element(id, vector, result, l, false);
    }
    // The new entry point is set only after its links are written, so a search that starts from it
    // can reach the rest of the graph.
    if (level > top_level) {
        top_level_ = level;
        entry_point_ = static_cast<std::int32_t>(id);
    }
}

void mutable_hnsw::undelete(std::uint32_t id)
{
    // Bit 0 of the record's third byte is the deleted mark. The atomic operation returns the old
    // value, so clearing an unset mark is detected before the count is lowered.
    std::uint8_t* flags = record_for_writing(id) + 2;
    if ((__atomic_fetch_and(flags, static_cast<std::uint8_t>(~1u), __ATOMIC_RELAXED) & 1) == 0) {
        throw hnsw_error("The requested to undelete element is not deleted");
    }
    deleted_count_.fetch_sub(1);
    std::lock_guard lock(deleted_set_mutex_);
    deleted_set_.erase(id);
}

// Repairs the links around an existing element in two passes. The first rebuilds its neighbours'
// lists from everything within two hops; the second searches for the element afresh and replaces
// its own lists.
void mutable_hnsw::refresh_point(const float* vector, std::uint32_t id)
{
    const auto [top_level, entry] = top();
    if (static_cast<std::int64_t>(id) == entry && element_count_.load() == 1) {
        return;
    }
    const int element_level = node_levels_[id];

    // Returns a copy, so the lock is released before the distance work starts and neighbours are
    // locked one at a time.
    const auto copy = [&](std::uint32_t of, int level) {
        std::lock_guard lock(link_locks_[of]);
        const std::uint8_t* links = list(of, level);
        return std::vector<std::uint32_t>(list_ids(links), list_ids(links) + list_count(links));
    };

    for (int level = 0; level <= element_level; ++level) {
        const std::vector<std::uint32_t> one_hop = copy(id, level);
        if (one_hop.empty()) {
            continue;
        }
        std::vector<std::uint32_t> candidates{id};
        for (const std::uint32_t h : one_hop) {
            candidates.push_back(h);
            for (const std::uint32_t n : copy(h, level)) {
                candidates.push_back(n);
            }
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        // The neighbour itself is among the candidates, hence the minus one. For element 1 with
        // neighbours 4 and 7, where 4 links to 1 and 7 and 7 links to 9, the candidates are 1, 4,
        // 7 and 9, so each neighbour considers at most 3.
        const std::uint64_t size = std::min<std::uint64_t>(ef_construction_, candidates.size() - 1);
        for (const std::uint32_t h : one_hop) {
            pair_queue nearest;
            for (const std::uint32_t c : candidates) {
                if (c == h) {
                    continue;
                }
                const float d = distance_between(c, h);
                // Keeps the nearest candidates in a bounded heap: once it is full, a closer one
                // replaces the farthest.
                if (nearest.size() < size) {
                    nearest.emplace(d, c);
                } else if (!nearest.empty() && d < nearest.top().first) {
                    nearest.pop();
                    nearest.emplace(d, c);
                }
            }
            prune(nearest, cap_of(level));
            std::vector<std::uint32_t> rewritten;
            while (!nearest.empty()) {
                rewritten.push_back(nearest.top().second);
                nearest.pop();
            }
            std::lock_guard lock(link_locks_[h]);
            write_list(list_for_writing(h, level), rewritten);
        }
    }

    const auto entry_id = static_cast<std::uint32_t>(entry);
    std::uint32_t start = entry_id;
    if (element_level < top_level) {
        start = descend(vector, entry_id, top_level, element_level + 1);
    }
    if (element_level > top_level) {
        throw hnsw_error("Level of item to be updated cannot be bigger than max level");
    }
    for (int level = element_level; level >= 0; --level) {
        pair_queue result = layer_search(start, vector, level, id);
        if (result.empty()) {
            continue;
        }
        // As in insertPoint, a deleted entry is put back by hand. The element itself is left out,
        // because link_element throws on a link to itself.
        if (deleted(entry_id) && entry_id != id) {
            result.emplace(distance(vector, vector_of(entry_id)), entry_id);
            while (result.size() > ef_construction_) {
                result.pop();
            }
        }
        start = link_element(id, vector, result, level, true);
    }
}

void mutable_hnsw::check_rows(const std::vector<std::uint64_t>& rows) const
{
    const std::uint64_t available = rows_of(*space_, *source_);
    for (const std::uint64_t row : rows) {
        // The largest 32-bit value is refused as well, because row + 1 has to be a valid capacity.
        if (row >= UINT32_MAX) {
            throw hnsw_error("Row " + std::to_string(row) + " is beyond the rows a graph can hold");
        }
        if (row >= available) {
            throw hnsw_error("Row " + std::to_string(row) + " is outside the " + std::to_string(available) +
                             " rows of the vectors");
        }
    }
}

void mutable_hnsw::addPoints(const std::vector<std::uint64_t>& rows)
{
    const auto start = std::chrono::system_clock::now();
    if (options_.progress) {
        *options_.progress << "Incremental Index Maintenance with distance metrics :: " << space_name_ << '\n'
                           << "Adding " << rows.size() << " samples." << '\n';
    }
    // Checked before anything changes: ids are rows, so every row needs a
    // vector and a slot.
    check_rows(rows);
    // Capacity must cover both the element count and the highest row. Adding row 9 to a graph of 5
    // elements needs max(6, 10) = 10 slots.
    std::uint64_t needed = element_count_.load() + rows.size();
    for (const std::uint64_t row : rows) {
        needed = std::max(needed, row + 1);
    }
    grow_capacity(needed);
    row_offset_ = 0;
    // grow_capacity returns early when there is already room and then binds nothing, so the
    // vectors are bound here in either case.
    bind_vectors();

    std::mutex failure_mutex;
    std::exception_ptr failure;
    const std::uint64_t total = rows.size();
    parallel_for(0, total, options_.threads, [&](std::uint64_t p, std::uint64_t) {
        // Failures are caught per row, so parallel_for goes on and the remaining rows are still
        // inserted. The first one caught is thrown again after the closing lines are printed.
        try {
            const std::uint64_t row = rows[p];
            const float* vector = vector_of(static_cast<std::uint32_t>(row));
            {
                std::lock_guard lock(label_lock(row));
                insertPoint(vector, row);
            }
            if (total <= 39 || p % (total / 20) == 0) {
                print_progress(p, total, false);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    });
    print_closing(start);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Marks the rows as deleted one after another and leaves their links in place, so searches can
// still pass through them. A failing row does not stop the rest; the first failure is thrown at
// the end. A row listed twice is deleted, and its second entry fails.
void mutable_hnsw::removePoints(const std::vector<std::uint64_t>& rows)
{
    const auto start = std::chrono::system_clock::now();
    if (options_.progress) {
        *options_.progress << "Incremental Index Maintenance with distance metrics :: " << space_name_ << '\n';
    }
    std::exception_ptr failure;
    const std::uint64_t total = rows.size();
    for (std::uint64_t p = 0; p < total; ++p) {
        try {
            const std::uint64_t row = rows[p];
            std::lock_guard lock(label_lock(row));
            {
                std::lock_guard map(label_map_mutex_);
                // The range test comes first, so present_ is not read past its end.
                if (row >= capacity_ || !present_[row]) {
                    throw hnsw_error("Label not found");
                }
            }
            const auto id = static_cast<std::uint32_t>(row);
            std::uint8_t* flags = record_for_writing(id) + 2;
            // The old value shows whether the mark was already set, which keeps the deleted count
            // and set from being updated twice.
            if ((__atomic_fetch_or(flags, static_cast<std::uint8_t>(1), __ATOMIC_RELAXED) & 1) != 0) {
                throw hnsw_error("The requested to delete element is already deleted");
            }
            deleted_count_.fetch_add(1);
            std::lock_guard set(deleted_set_mutex_);
            deleted_set_.insert(id);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
        if (total <= 39 || p % (total / 20) == 0) {
            print_progress(p, total, false);
        }
    }
    print_closing(start);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Writes the header fields, then one fixed-size record per id, then each id's upper lists preceded
// by their byte length. Field order and widths are the stored format, so changing them makes
// existing graphs unreadable.
void mutable_hnsw::writeGraph(std::ostream& out) const
{
    // insertPoint claims slots under this lock, so id_span_ and present_ hold still while the
    // records are written.
    std::lock_guard lock(label_map_mutex_);
    const auto [top_level, entry] = top();
    // Ids are rows, so elements need not be consecutive; every id up to the
    // largest is written, and an id that holds no element is written as a
    // deleted record with no links, which no search returns or traverses.
    const std::uint64_t records = id_span_;
    put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, capacity_);
    put<std::uint64_t>(out, records);
    put<std::uint64_t>(out, geometry_.record_size);
    put<std::uint64_t>(out, geometry_.label_position);
    put<std::int32_t>(out, top_level);
    put<std::int32_t>(out, entry);
    put<std::uint64_t>(out, geometry_.links_per_level);
    put<std::uint64_t>(out, geometry_.links_level0);
    put<std::uint64_t>(out, M_);
    put<double>(out, level_factor_);
    put<std::uint64_t>(out, ef_construction_);
    std::vector<std::uint8_t> placeholder(geometry_.record_size, 0);
    // Sets the deleted mark. With rows 0 and 3 present, four records are written, and 1 and 2 are
    // copies of this placeholder with their own labels.
    placeholder[2] = 1;
    for (std::uint64_t id = 0; id < records; ++id) {
        if (present_[id]) {
            out.write(reinterpret_cast<const char*>(record(static_cast<std::uint32_t>(id))),
                      static_cast<std::streamsize>(geometry_.record_size));
        } else {
            const auto label = static_cast<std::int64_t>(id);
            std::memcpy(placeholder.data() + geometry_.label_position, &label, sizeof label);
            out.write(reinterpret_cast<const char*>(placeholder.data()),
                      static_cast<std::streamsize>(placeholder.size()));
        }
    }
    for (std::uint64_t id = 0; id < records; ++id) {
        const int level = present_[id] ? node_levels_[id] : 0;
        // Elements that exist on level 0 alone, and empty slots, write a length of 0 and no list
        // bytes.
        const auto bytes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(level) * geometry_.upper_list_size);
        put<std::uint32_t>(out, bytes);
        if (bytes != 0) {
            out.write(reinterpret_cast<const char*>(upper_[id]), bytes);
        }
    }
}

std::unique_ptr<mutable_hnsw> mutable_hnsw::from_buffer(std::span<const std::uint8_t> bytes, const space<float>& space,
                                                        const data_source<float>& source, hnsw_build_options options)
{
    const stored_graph stored = parse_stored_graph(bytes);
    // Inserts select up to M neighbours into lists of the stored sizes and
    // draw levels with the stored factor.
    if (stored.M < 1 || stored.M > stored.links_per_level || stored.M > stored.links_level0) {
        throw hnsw_error("Stored HNSW graph is corrupted: M " + std::to_string(stored.M) +
                         " does not fit its link lists");
    }
    // A negative factor would make draw_level return negative levels.
    if (!std::isfinite(stored.level_factor) || stored.level_factor < 0) {
        throw hnsw_error("Stored HNSW graph is corrupted: level factor " + std::to_string(stored.level_factor));
    }
    std::unique_ptr<mutable_hnsw> graph(new mutable_hnsw(stored_tag{}, space, source, options));
    graph->M_ = stored.M;
    graph->ef_construction_ = stored.ef_construction;
    graph->level_factor_ = stored.level_factor;
    graph->geometry_ = hnsw_geometry::of_links(stored.links_per_level, stored.links_level0);
    graph->level_rng_.seed(1);
    const std::uint64_t rows = rows_of(space, source);
    // Without a vector for every stored element the stored capacity would
    // size the records; the elements themselves bound it instead.
    graph->allocate(rows >= stored.element_count ? rows : stored.element_count);
    if (stored.element_count != 0) {
        std::memcpy(graph->records_.data(), stored.level0, stored.element_count * stored.record_size);
    }
    const std::uint64_t list_size = graph->geometry_.upper_list_size;
    bool labels_are_ids = true;
    for (std::uint64_t id = 0; id < stored.element_count; ++id) {
        labels_are_ids =
            labels_are_ids && graph->label_of(static_cast<std::uint32_t>(id)) == static_cast<std::int64_t>(id);
        const auto upper = stored.upper[id];
        // The level follows from the number of lists: a block of two list sizes belongs to an
        // element of level 2.
        graph->node_levels_[id] = static_cast<int>(upper.size() / list_size);
        if (!upper.empty()) {
            graph->upper_owned_[id] = std::make_unique<std::uint8_t[]>(upper.size() + 1);
            std::memcpy(graph->upper_owned_[id].get(), upper.data(), upper.size());
            graph->upper_[id] = graph->upper_owned_[id].get();
        }
        graph->present_[id] = 1;
        // The mark is part of the copied record; the set and the count are rebuilt from it.
        if (graph->deleted(static_cast<std::uint32_t>(id))) {
            graph->deleted_set_.insert(static_cast<std::uint32_t>(id));
            graph->deleted_count_.fetch_add(1);
        }
    }
    // Inserts store labels equal to ids, so only stored labels can differ.
    graph->labels_are_ids_ = labels_are_ids;
    graph->id_span_ = stored.element_count;
    graph->element_count_.store(stored.element_count);
    graph->top_level_ = stored.top_level;
    graph->entry_point_ = stored.entry_point;
    return graph;
}

std::unique_ptr<mutable_hnsw> mutable_from_buffer(std::span<const std::uint8_t> bytes, const space<float>& space,
                                                  const data_source<float>& source)
{
    return mutable_hnsw::from_buffer(bytes, space, source);
}

// Calls fn with each index and the number of the worker running it. Zero threads means one per
// hardware thread.
void mutable_hnsw::parallel_for(std::uint64_t begin, std::uint64_t end, std::uint64_t threads,
                                const std::function<void(std::uint64_t, std::uint64_t)>& fn)
{
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // Runs on the calling thread in index order, and an exception leaves the loop directly.
    if (threads == 1) {
        for (std::uint64_t i = begin; i < end; ++i) {
            fn(i, 0);
        }
        return;
    }
    std::atomic<std::uint64_t> next{begin};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (;;) {
                // Workers draw indices from one shared counter, so slow items do not hold up a
                // fixed share of the range.
                const std::uint64_t i = next.fetch_add(1);
                if (i >= end) {
                    return;
                }
                try {
                    fn(i, t);
                } catch (...) {
                    std::lock_guard lock(failure_mutex);
                    failure = std::current_exception();
                    // Moves the counter to the end so that no worker takes another index. Calls
                    // already running finish, and if several fail the last one recorded is thrown.
                    next.store(end);
                    return;
                }
            }
        });
    }
    // All workers must finish before the function returns or throws, because they use its local
    // variables by reference.
    for (auto& worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void mutable_hnsw::print_progress(std::uint64_t done, std::uint64_t total, bool labelled)
{
    if (!options_.progress) {
        return;
    }
    // Keeps the label and percentage of one line together when several threads report. Lines may
    // still appear out of numeric order.
    std::lock_guard lock(progress_mutex_);
    if (labelled && !progress_label_.empty()) {
        *options_.progress << progress_label_ << ' ';
    }
    *options_.progress << std::lround(static_cast<double>(done) / static_cast<double>(total) * 100.0) << "% Complete"
                       << '\n';
}

void mutable_hnsw::print_closing(std::chrono::system_clock::time_point start)
{
    if (!options_.progress) {
        return;
    }
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start).count()) /
        1e9;
    std::lock_guard lock(progress_mutex_);
    *options_.progress << "100% Complete" << '\n' << elapsed_time_line(seconds) << '\n' << "DONE" << '\n';
}

std::string elapsed_time_line(double x)
{
    // The time comes from the system clock, which can be set back during a build.
    if (x < 0) {
        return "Index Creation Time is Negative (invalid)";
    }
    // 3725.9 seconds give 1 hour, leaving 125.9, then 2 minutes and 5 seconds, with the fraction
    // dropped. Minutes are printed whenever hours are, even when they are 0.
    const auto h = static_cast<std::int64_t>(x / 3600);
    x -= 3600.0 * static_cast<double>(h);
    const auto m = static_cast<std::int64_t>(x / 60);
    const auto s = static_cast<std::int64_t>(x - 60.0 * static_cast<double>(m));
    std::string line = "Index Creation Complete in ";
    if (h > 0) {
        line += std::to_string(h) + " hours " + std::to_string(m) + " minutes ";
    } else if (m > 0) {
        line += std::to_string(m) + " minutes ";
    }
    return line + std::to_string(s) + " seconds";
}

} // namespace vdb_v3::impl
