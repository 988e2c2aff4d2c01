#include "vdb_v3/hnsw_graph_base.hpp"

#include <algorithm>
#include <limits>

#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

hnsw_graph_base::hnsw_graph_base(const space<float>& space, const data_source<float>& source)
    : space_(&space)
    , source_(&source)
    , kernel_(space.distance_function())
    , dimension_(space.dimension())
    , space_name_(space.name())
{
    // The squared-L2 and inner-product spaces have four-at-once twins of
    // their kernels that return the same bits.
    if (kernel_ == select_l2_squared(dimension_)) {
        kernel4_ = select_l2_squared4(dimension_);
    } else if (kernel_ == select_inner_product(dimension_)) {
        kernel4_ = select_inner_product4(dimension_);
    }
}

void hnsw_graph_base::distances(const float* query, const std::uint32_t* ids, std::size_t count, float* out) const
{
    std::size_t i = 0;
    if (kernel4_) {
        for (; i + 4 <= count; i += 4) {
            const float* rows[4] = {vector_of(ids[i]), vector_of(ids[i + 1]), vector_of(ids[i + 2]),
                                    vector_of(ids[i + 3])};
            kernel4_(query, rows, dimension_, out + i);
        }
    }
    // Two or three left: one four-at-once call, padded with the last row,
    // costs less than two or three single calls and gives the same bits.
    if (kernel4_ && count - i >= 2) {
        const float* last = vector_of(ids[count - 1]);
        const float* rows[4] = {vector_of(ids[i]), vector_of(ids[i + 1]), last, last};
        if (count - i == 3) {
            rows[2] = vector_of(ids[i + 2]);
        }
        float padded[4];
        kernel4_(query, rows, dimension_, padded);
        for (std::size_t j = 0; i < count; ++i, ++j) {
            out[i] = padded[j];
        }
    }
    for (; i < count; ++i) {
        out[i] = distance(query, vector_of(ids[i]));
    }
}

void hnsw_graph_base::bind_vectors()
{
    contiguous_ = source_->contiguous_rows();
    const auto bytes_per_row = static_cast<std::uint64_t>(space_->data_size());
    const std::uint64_t rows = bytes_per_row == 0 ? 0 : source_->byte_size() / bytes_per_row;
    // Ids whose row lies inside the source are addressed directly; any other
    // id goes through the source, which refuses rows it does not have.
    contiguous_count_ = contiguous_ && rows > row_offset_ ? std::min<std::uint64_t>(rows - row_offset_, UINT32_MAX) : 0;
}

std::pair<int, std::int32_t> hnsw_graph_base::top() const
{
    std::lock_guard lock(top_lock_);
    return {top_level_, entry_point_};
}

// Neighbour ids are copied out of a list before their vectors are read;
// lists of up to 128 links stay on the stack.
class hnsw_graph_base::neighbour_lists {
public:
    explicit neighbour_lists(const hnsw_graph_base& graph)
        : graph_(graph)
        , longest_(std::max(graph.geometry_.links_level0, graph.geometry_.links_per_level))
    {
        if (longest_ > small_list) {
            large_.resize(longest_);
            large_scores_.resize(longest_);
            ids_ = large_.data();
            scores_ = large_scores_.data();
        }
    }
    neighbour_lists(const neighbour_lists&) = delete;
    neighbour_lists& operator=(const neighbour_lists&) = delete;

    // Copies the links of `id` at `level` into ids(); returns their count.
    std::size_t copy(std::uint32_t id, int level)
    {
        const std::uint8_t* links = graph_.list(id, level);
        const std::size_t count = std::min<std::size_t>(load_count(links), longest_);
        for (std::size_t i = 0; i < count; ++i) {
            ids_[i] = load_id(links, i);
        }
        return count;
    }
    std::uint32_t* ids() noexcept { return ids_; }
    float* scores() noexcept { return scores_; }

private:
    static constexpr std::size_t small_list = 128;
    const hnsw_graph_base& graph_;
    std::size_t longest_;
    std::uint32_t small_[small_list];
    float small_scores_[small_list];
    std::vector<std::uint32_t> large_;
    std::vector<float> large_scores_;
    std::uint32_t* ids_ = small_;
    float* scores_ = small_scores_;
};

// The filter's test of an element: the listed form without its virtual
// call, and the label without reading the element's record while the graph
// knows every label to equal its id.
class hnsw_graph_base::search_filter {
public:
    search_filter(const hnsw_graph_base& graph, const filter_function* filter)
        : graph_(graph)
        , filter_(filter)
        , listed_(dynamic_cast<const pre_conditional_filter*>(filter))
    {
    }
    bool any() const noexcept { return filter_ != nullptr; }
    bool admits(std::uint32_t id) const
    {
        if (!filter_) {
            return true;
        }
        const std::int64_t label = graph_.labels_are_ids_ ? static_cast<std::int64_t>(id) : graph_.label_of(id);
        return listed_ ? listed_->contains(label) : filter_->accepts(label);
    }

private:
    const hnsw_graph_base& graph_;
    const filter_function* filter_;
    const pre_conditional_filter* listed_;
};

std::pair<std::uint32_t, float> hnsw_graph_base::descend_upper_levels(const float* query, int top_level,
                                                                      std::uint32_t entry, neighbour_lists& lists) const
{
    // Marked neighbours are skipped.
    const bool marks = may_hold_deleted();
    auto current = entry;
    float current_distance = distance(query, vector_of(current));
    for (int level = top_level; level > 0; --level) {
        bool changed = true;
        while (changed) {
            changed = false;
            const std::size_t count = lists.copy(current, level);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t n = lists.ids()[i];
                if (n >= capacity_) {
                    throw hnsw_error("cand error");
                }
                if (marks && deleted(n)) {
                    continue;
                }
                const float d = distance(query, vector_of(n));
                if (d < current_distance) {
                    current_distance = d;
                    current = n;
                    changed = true;
                }
            }
        }
    }
    return {current, current_distance};
}

hnsw_graph_base::scored_queue hnsw_graph_base::search_level0(const float* query, std::uint64_t ef, std::uint32_t start,
                                                             float start_distance, const search_filter& filter,
                                                             neighbour_lists& lists) const
{
    const bool marks = may_hold_deleted();
    // A filter may reject almost every row; the expansions are then bounded.
    const std::uint64_t expansion_cap =
        filter.any() ? std::min<std::uint64_t>(capacity_, 200 * ef) : std::numeric_limits<std::uint64_t>::max();

    visited_lease visited(*visited_);
    scored_queue top, frontier;
    float bound = std::numeric_limits<float>::max();
    if (!deleted(start) && filter.admits(start)) {
        top.emplace(start_distance, start);
        frontier.emplace(-start_distance, start);
        bound = start_distance;
    } else {
        frontier.emplace(-std::numeric_limits<float>::max(), start);
    }
    visited->mark(start);

    std::uint32_t* neighbours = lists.ids();
    float* scores = lists.scores();
    std::uint64_t expansions = 0;
    while (!frontier.empty()) {
        ++expansions;
        const auto [negative_distance, x] = frontier.top();
        if (-negative_distance > bound && top.size() >= ef) {
            break;
        }
        if (expansions > expansion_cap) {
            break;
        }
        frontier.pop();
        // The next expansion most likely reads the new nearest's list.
        if (!frontier.empty()) {
            __builtin_prefetch(record(frontier.top().second));
        }
        const std::size_t count = lists.copy(x, 0);
        // The unvisited neighbours first, then their distances four at a
        // time, then the candidate lists in neighbour order.
        std::size_t fresh = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t n = neighbours[i];
            if (n >= capacity_) {
                throw hnsw_error("cand error");
            }
            if (visited->visited(n)) {
                continue;
            }
            visited->mark(n);
            if (marks && deleted(n)) {
                continue;
            }
            if (n < contiguous_count_) {
                __builtin_prefetch(contiguous_ + static_cast<std::uint64_t>(n) * dimension_);
            }
            // A filtered search reads the label in the record.
            if (filter.any() && !labels_are_ids_) {
                __builtin_prefetch(record(n) + geometry_.label_position);
            }
            neighbours[fresh++] = n;
        }
        distances(query, neighbours, fresh, scores);
        for (std::size_t i = 0; i < fresh; ++i) {
            const std::uint32_t n = neighbours[i];
            const float d = scores[i];
            if (top.size() < ef || d < bound) {
                frontier.emplace(-d, n);
                if (filter.admits(n)) {
                    top.emplace(d, n);
                }
                while (top.size() > ef) {
                    top.pop();
                }
                if (!top.empty()) {
                    bound = top.top().first;
                }
            }
        }
    }
    return top;
}

result_heap hnsw_graph_base::filteredSearch(const float* query, std::int64_t k, const filter_function* filter) const
{
    result_heap result;
    if (k <= 0 || getElementCount() == 0) {
        return result;
    }
    if (const auto* listed = dynamic_cast<const pre_conditional_filter*>(filter); listed && listed->empty()) {
        return result;
    }
    const auto [top_level, entry_point] = top();
    if (entry_point < 0) {
        return result;
    }
    neighbour_lists lists(*this);
    const auto [start, start_distance] =
        descend_upper_levels(query, top_level, static_cast<std::uint32_t>(entry_point), lists);
    const std::uint64_t ef = std::max<std::uint64_t>(ef_, static_cast<std::uint64_t>(k));
    auto nearest = search_level0(query, ef, start, start_distance, search_filter(*this, filter), lists);
    while (nearest.size() > static_cast<std::uint64_t>(k)) {
        nearest.pop();
    }
    while (!nearest.empty()) {
        result.emplace(nearest.top().first, label_of(nearest.top().second));
        nearest.pop();
    }
    return result;
}

} // namespace vdb_v3::impl
