// The search of a clustered index: the clusters whose centres are nearest to
// the query are scanned, their candidates mapped to the rows they are now,
// L2 and quantised candidates scored again with the column's own values, and
// the rows no block covers yet scored exactly. An MMR ordering keeps more
// candidates than asked and picks among them by relevance and diversity.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/bus_fault.hpp"
#include "base/map_file.hpp"
#include "distance/distance_kernels.hpp"
#include "icm/roaring.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/clustered/binary_code_scores.hpp"
#include "morvenic/index/clustered/bit_range.hpp"
#include "morvenic/index/clustered/cluster_candidates.hpp"
#include "morvenic/index/clustered/clustered_index.hpp"
#include "morvenic/index/clustered/mmr_rerank.hpp"
#include "morvenic/index/clustered/probe_shares.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "query_core/order_similarity.hpp"

namespace morvenic::impl {

namespace {

using cache_ptr = std::shared_ptr<const clustered_index_holder::cluster_cache>;
using metric = clustered_index_holder::metric;

async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// A double truncated to 32 bits; what cannot be represented is INT32_MIN.
std::int32_t trunc32(double v)
{
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

// The clusters a query visits among `candidates` clusters: grows with the
// logarithm of the count, about a fortieth of small indexes, never below k.
// A filtered search visits at most 1000 (more for the quantised kind, whose
// scores are coarser).
std::int64_t probe_budget(std::int64_t candidates, std::int32_t k, double factor, bool filtered, bool quantized)
{
    const auto n = static_cast<double>(candidates);
    const auto a = trunc32(std::log(n) * 52.4 * factor);
    // The fortieth in double precision, so that a factor above 1 also
    // widens the search of an index (or a filter) with fewer than 40
    // clusters.
    const auto b = trunc32(n / 40.0 * factor);
    std::int64_t p = std::max(std::min(a, b), k);
    if (filtered) {
        p = std::min<std::int64_t>(p, 1000);
        if (quantized) {
            const auto m = trunc32(std::floor(10.0 * (std::log(std::log(n)) - 2.0)));
            if (m > 1) {
                p *= m;
            }
        }
    }
    return p;
}

// k × factor in 64 bits, saturating at the signed 32-bit limit of a top-k
// size; a factor below 1 counts as 1.
std::int32_t candidate_count(std::int32_t k, std::int32_t factor)
{
    const auto wanted = static_cast<std::int64_t>(k) * std::max<std::int64_t>(factor, 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(wanted, int32_max));
}

// Better first: the larger score for cosine, the smaller for L2; equal
// scores by position.
struct scored_row {
    float score = 0.0f;
    std::int64_t position = 0;
};
bool better(metric m, const scored_row& a, const scored_row& b)
{
    if (a.score != b.score) {
        return m == metric::cosine ? a.score > b.score : a.score < b.score;
    }
    return a.position < b.position;
}

// A cluster member scored in the normalised space: its score and where the
// scan met it (the probe, the member index in its cluster).
struct member_hit {
    float score = 0.0f;
    std::uint32_t probe = 0;
    std::uint32_t member = 0;
};
// The higher score first; equal scores in the order the scan meets them, so
// that the rows kept do not depend on how the scan is split.
bool better_hit(const member_hit& a, const member_hit& b)
{
    if (a.score != b.score) {
        return a.score > b.score;
    }
    return a.probe != b.probe ? a.probe < b.probe : a.member < b.member;
}

// The best hits offered, at most `capacity`, in a heap whose top is the
// worst kept. NaN scores are never kept.
class bounded_best {
public:
    explicit bounded_best(std::size_t capacity) : capacity_(capacity) {}

    void offer(const member_hit& hit)
    {
        if (std::isnan(hit.score) || capacity_ == 0) {
            return;
        }
        if (hits_.size() < capacity_) {
            hits_.push_back(hit);
            std::push_heap(hits_.begin(), hits_.end(), better_hit);
        } else if (better_hit(hit, hits_.front())) {
            std::pop_heap(hits_.begin(), hits_.end(), better_hit);
            hits_.back() = hit;
            std::push_heap(hits_.begin(), hits_.end(), better_hit);
        }
    }
    [[nodiscard]] const std::vector<member_hit>& hits() const noexcept { return hits_; }
    // Whether `capacity` hits are kept, so that a hit scoring below the
    // worst of them (its score below) is never kept.
    [[nodiscard]] bool full() const noexcept { return capacity_ != 0 && hits_.size() == capacity_; }
    [[nodiscard]] float worst_score() const noexcept { return hits_.front().score; }

private:
    std::size_t capacity_;
    std::vector<member_hit> hits_;
};

// The best hits of a scan: one bounded set for the clustered kind, whose
// exact scores compare across blocks, and one per block for the quantised
// kind. A code's score depends on how far the query lies from its
// cluster's centre, so the members of a block with few wide clusters (the
// rows appended since the last build, in one cluster) would rank below
// those of a block with many tight ones and never be read again; each
// block hands on its own best, which the column's values then rank.
class scan_best {
public:
    scan_best(std::size_t blocks, std::size_t capacity, bool per_block)
        : sets_(per_block ? std::max<std::size_t>(blocks, 1) : 1, bounded_best(capacity))
    {
    }

    [[nodiscard]] bounded_best& of(std::size_t block) noexcept { return sets_.size() == 1 ? sets_[0] : sets_[block]; }
    // Keeps what `other`, a scan of other probes of the same blocks, kept.
    void merge(const scan_best& other)
    {
        for (std::size_t b = 0; b < sets_.size(); ++b) {
            for (const auto& hit : other.sets_[b].hits()) {
                sets_[b].offer(hit);
            }
        }
    }
    [[nodiscard]] std::vector<member_hit> hits() const
    {
        std::vector<member_hit> out;
        for (const auto& set : sets_) {
            out.insert(out.end(), set.hits().begin(), set.hits().end());
        }
        return out;
    }

private:
    std::vector<bounded_best> sets_;
};

// What the cluster scan hands to the column reads.
struct scan_result {
    std::vector<scored_row> candidates;
    // The row id of each candidate: deletes move positions, so the rows are
    // found again by row id when they are read or returned.
    std::vector<std::uint64_t> candidate_ids;
    std::uint64_t covered = 0;
    std::uint64_t rows = 0;
    // The row ids of the rows the blocks do not answer (within the filter):
    // the covered rows an update replaced since their block was built, then
    // the rows after the blocks. They are scored from their current values.
    std::vector<std::uint64_t> unanswered_ids;
    std::int32_t dims = 0;
};

std::vector<float> float_values(const nd::array& a)
{
    const auto e = nd::eval(nd::cast(a, nd::dtype::float32));
    const auto data = e.typed_data<float>();
    return {data.begin(), data.end()};
}

void normalise(std::vector<float>& v)
{
    double s = 0;
    for (const float x : v) {
        s += static_cast<double>(x) * x;
    }
    const auto norm = static_cast<float>(std::sqrt(s));
    if (norm > 0.0f && std::isfinite(norm)) {
        for (auto& x : v) {
            x /= norm;
        }
    }
}

// The rows of a column read, dims floats each, and whether each could be
// read as such (a missing row, or one of another length, cannot).
struct row_vectors {
    std::vector<float> values;
    std::vector<std::uint8_t> valid;
};
row_vectors vectors_of(const nd::array& rows, std::uint64_t count, std::int32_t dims)
{
    row_vectors out;
    const auto d = static_cast<std::uint64_t>(dims);
    out.values.assign(count * d, 0.0f);
    out.valid.assign(count, 0);
    if (rows.is_null() || count == 0) {
        return out;
    }
    auto [whole, ok] = nd::try_eval(rows);
    if (ok && whole.ndim() == 2 && static_cast<std::uint64_t>(whole.shape()[0]) == count &&
        static_cast<std::uint64_t>(whole.shape()[1]) == d) {
        const auto values = nd::eval(nd::cast(whole, nd::dtype::float32)).typed_data<float>();
        std::copy(values.begin(), values.end(), out.values.begin());
        std::fill(out.valid.begin(), out.valid.end(), 1);
        return out;
    }
    for (std::uint64_t i = 0; i < count && i < rows.size(); ++i) {
        const auto row = rows[i];
        if (row.is_null() || row.is_null_value() || row.volume() != d) {
            continue;
        }
        const auto values = float_values(row);
        std::copy(values.begin(), values.end(), out.values.begin() + static_cast<std::ptrdiff_t>(i * d));
        out.valid[i] = 1;
    }
    return out;
}

// The exact scores of raw rows against the raw query: the cosine kernel's
// value (computed with the query's norm taken once), or the L2 distance.
class exact_scorer {
public:
    exact_scorer(metric m, const float* query, std::int32_t dims)
        : m_(m)
        , query_(query)
        , dims_(dims)
        , dot_(vdb_v3::select_inner_product(dims))
        , norm_(vdb_v3::select_cosine_norm(dims))
        , l2_(vdb_v3::select_l2_squared(dims))
    {
        if (m_ == metric::cosine && dims_ > 0) {
            query_norm_ = norm_(query_, dims_);
        }
    }

    [[nodiscard]] float operator()(const float* row) const
    {
        if (m_ == metric::l2) {
            return std::sqrt(l2_(row, query_, dims_));
        }
        if (dims_ <= 0) {
            return 0.0f;
        }
        return dot_(row, query_, dims_) / norm_(row, dims_) / query_norm_;
    }

private:
    metric m_;
    const float* query_;
    std::int32_t dims_;
    vdb_v3::distance_kernel dot_;
    vdb_v3::norm_kernel norm_;
    vdb_v3::distance_kernel l2_;
    float query_norm_ = 1.0f;
};

// A probed cluster: its block and its number there.
struct probe_ref {
    std::uint32_t block = 0;
    std::uint32_t cluster = 0;
};

// What one query's cluster scan reads, fixed before any member is scored:
// the clusters to scan in probe order and the query in both forms.
struct scan_plan {
    scan_result out;
    // When not every member may be returned (deleted rows, a filter, rows
    // an update replaced): per block, one bit per position for the rows that
    // may; per block and cluster, how many members may, and for the probed
    // clusters which.
    bool filtered = false;
    replaced_rows replaced;
    std::vector<std::vector<std::uint64_t>> passing_bits;
    std::vector<std::vector<std::uint32_t>> passing_counts;
    std::vector<std::vector<std::vector<std::uint32_t>>> passing;
    std::vector<float> query;
    std::vector<float> unit;
    double query_square = 0;
    bool zero_query = false;
    // The clustered kind scores L2 exactly from the members' lengths; the
    // quantised kind's codes only rank candidates for the column's values.
    bool l2_from_norms = false;
    bool quantized = false;
    std::size_t kept = 0;
    std::vector<probe_ref> probes;
    // The members each probe scores.
    std::vector<std::size_t> scored;
};

// The current position of each row of a block, or -1 for a row gone. Rows
// of consecutive ids in one segment (what the build writes) are placed by
// one walk over their run's intervals; others one by one.
std::vector<std::int64_t> positions_of_rows(const icm::index_mapping_t<std::uint64_t>& rows, const row_id_index& ids)
{
    const auto n = rows.size();
    std::vector<std::int64_t> out(n, -1);
    if (n == 0) {
        return out;
    }
    const std::uint64_t first = rows[0];
    const std::uint64_t last = rows[n - 1];
    const bool consecutive = rows.kind() == icm::index_mapping_t<std::uint64_t>::trivial_kind ||
                             (rows.kind() == icm::index_mapping_t<std::uint64_t>::slice_kind && rows.slice_step() == 1);
    const auto* run = consecutive ? ids.lower_bound(first) : nullptr;
    if (run != nullptr && last - first == n - 1 && row_id_index::segment_of(first) == row_id_index::segment_of(last)) {
        const std::uint64_t begin = row_id_index::offset_of(first);
        const std::uint64_t end = begin + n;
        // Live offsets of the run before the interval at hand.
        std::uint64_t before = 0;
        for (const auto& [start, length] : run->intervals) {
            const std::uint64_t from = start;
            const std::uint64_t to = from + length;
            if (from >= end) {
                break;
            }
            for (std::uint64_t o = std::max(from, begin); o < std::min(to, end); ++o) {
                out[o - begin] = static_cast<std::int64_t>(run->first_position + before + (o - from));
            }
            before += length;
        }
        return out;
    }
    for (std::size_t p = 0; p < n; ++p) {
        const auto id = rows[p];
        if (ids.contains(id)) {
            out[p] = static_cast<std::int64_t>(ids.position_of(id));
        }
    }
    return out;
}

// The position of a block's first row when its rows are now the positions
// base, base + 1, … in block order: consecutive ids of one segment, none of
// them deleted. Nothing otherwise.
std::optional<std::uint64_t> unbroken_base(const icm::index_mapping_t<std::uint64_t>& rows, const row_id_index& ids)
{
    const auto n = rows.size();
    if (n == 0) {
        return std::nullopt;
    }
    const std::uint64_t first = rows[0];
    const std::uint64_t last = rows[n - 1];
    const bool consecutive = rows.kind() == icm::index_mapping_t<std::uint64_t>::trivial_kind ||
                             (rows.kind() == icm::index_mapping_t<std::uint64_t>::slice_kind && rows.slice_step() == 1);
    const auto* run = consecutive ? ids.lower_bound(first) : nullptr;
    if (run == nullptr || last - first != n - 1 || row_id_index::segment_of(first) != row_id_index::segment_of(last)) {
        return std::nullopt;
    }
    const std::uint64_t begin = row_id_index::offset_of(first);
    const std::uint64_t end = begin + n;
    std::uint64_t before = 0;
    for (const auto& [start, length] : run->intervals) {
        const std::uint64_t from = start;
        const std::uint64_t to = from + length;
        if (from > begin) {
            break;
        }
        if (begin < to) {
            return end <= to ? std::optional<std::uint64_t>(run->first_position + before + (begin - from))
                             : std::nullopt;
        }
        before += length;
    }
    return std::nullopt;
}

// The positions a filter allows, as one bit per position below `rows`,
// read a whole bitmap at a time.
std::vector<std::uint64_t> allowed_bits(const icm::roaring& allowed, std::uint64_t rows)
{
    struct target {
        std::vector<std::uint64_t> bits;
        std::uint64_t high = 0;
        std::uint64_t rows = 0;
    } t{std::vector<std::uint64_t>((rows + 63) / 64, 0), 0, rows};
    for (const auto& [high, bucket] : allowed.buckets()) {
        t.high = static_cast<std::uint64_t>(high) << 32;
        if (t.high >= rows) {
            break;
        }
        roaring_iterate(
            bucket.get(),
            [](std::uint32_t low, void* param) {
                auto& into = *static_cast<target*>(param);
                const auto position = into.high + low;
                if (position >= into.rows) {
                    return false;
                }
                into.bits[position / 64] |= std::uint64_t{1} << (position % 64);
                return true;
            },
            &t);
    }
    return std::move(t.bits);
}

// Per cluster of `block`, how many of its members have their bit set in
// `bits`: through the members' own clusters when fewer bits are set than the
// block has members, else through each cluster's list.
void count_passing(const clustered_index_holder::loaded_block& block, const std::vector<std::uint64_t>& bits,
                   std::vector<std::uint32_t>& counts)
{
    const auto& positions = block.positions;
    counts.assign(positions.size(), 0);
    std::size_t members = 0;
    for (const auto& list : positions) {
        members += list.size();
    }
    std::size_t set = 0;
    for (const auto word : bits) {
        set += static_cast<std::size_t>(std::popcount(word));
    }
    if (!block.cluster_of.empty() && set < members) {
        const auto& cluster_of = block.cluster_of;
        for (std::size_t w = 0; w < bits.size(); ++w) {
            for (auto word = bits[w]; word != 0; word &= word - 1) {
                const auto p = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
                if (p < cluster_of.size() && cluster_of[p] != clustered_index_holder::loaded_block::no_cluster) {
                    ++counts[cluster_of[p]];
                }
            }
        }
        return;
    }
    for (std::size_t c = 0; c < positions.size(); ++c) {
        std::uint32_t count = 0;
        for (const auto position : positions[c]) {
            count += position / 64 < bits.size() ? (bits[position / 64] >> (position % 64)) & 1U : 0U;
        }
        counts[c] = count;
    }
}

// The dimension of the blocks' vectors, which the query must have.
std::int32_t checked_dimensions(const clustered_index_holder::cluster_cache& cache, const std::vector<float>& query)
{
    const auto dims = cache.blocks.empty() ? static_cast<std::int32_t>(query.size()) : cache.blocks.front().dims;
    for (const auto& block : cache.blocks) {
        if (block.dims != dims) {
            throw morvenic::exception("The clustered index blocks hold vectors of different dimensions");
        }
    }
    if (query.size() != static_cast<std::size_t>(dims)) {
        throw morvenic::exception(fmt::format(
            "The query vector has {} values, the vectors of the clustered index have {}", query.size(), dims));
    }
    return dims;
}

// Whether every member of the blocks may be returned. `filtered`: a filter
// or rows gone leave some out, and the clusters are chosen by the members
// that are left; `masked`: those or rows an update replaced set members
// aside. Replaced rows alone only set members aside: the clusters are chosen
// as without them.
struct member_mask {
    bool filtered = false;
    bool masked = false;
};

// The bits of the members of `block` that may be returned, one per block
// row: those still in the container, not replaced, and with a filter
// (`allowed`, its positions as `bits`) among its positions.
void block_passing_bits(const indexed_block& block, const row_id_index& ids, bool allowed,
                        const std::vector<std::uint64_t>& bits, const icm::vector<std::int64_t>& replaced_positions,
                        std::vector<std::uint64_t>& block_bits)
{
    const auto n = block.rows.size();
    block_bits.assign((n + 63) / 64, 0);
    if (const auto base = unbroken_base(block.rows, ids)) {
        // The block's rows are one unbroken range of positions: its bits are
        // the filter's over that range.
        if (allowed) {
            copy_bit_range(bits, *base, n, block_bits);
        } else {
            std::fill(block_bits.begin(), block_bits.end(), ~std::uint64_t{0});
            if (n % 64 != 0) {
                block_bits.back() = (std::uint64_t{1} << (n % 64)) - 1;
            }
        }
        const auto from = static_cast<std::int64_t>(*base);
        for (auto it = std::lower_bound(replaced_positions.begin(), replaced_positions.end(), from);
             it != replaced_positions.end() && *it < from + static_cast<std::int64_t>(n); ++it) {
            const auto p = static_cast<std::uint64_t>(*it - from);
            block_bits[p / 64] &= ~(std::uint64_t{1} << (p % 64));
        }
        return;
    }
    const auto passes = [&](std::int64_t position) {
        if (position < 0 || std::binary_search(replaced_positions.begin(), replaced_positions.end(), position)) {
            return false;
        }
        const auto at = static_cast<std::uint64_t>(position);
        return !allowed || (at / 64 < bits.size() && ((bits[at / 64] >> (at % 64)) & 1U) != 0);
    };
    const auto now = positions_of_rows(block.rows, ids);
    for (std::size_t p = 0; p < now.size(); ++p) {
        if (passes(now[p])) {
            block_bits[p / 64] |= std::uint64_t{1} << (p % 64);
        }
    }
}

// Finds which members may be returned, when not all: those still in the
// container and, with a filter, among its positions. Row ids decide, never
// the place of a member, since deletes move positions. Sets the plan's row
// counts, replaced rows and, when masked, its passing bits and counts.
member_mask mark_passing_members(scan_plan& plan, const clustered_index_holder& holder,
                                 const clustered_index_holder::cluster_cache& cache,
                                 const std::vector<indexed_block>& blocks,
                                 const std::shared_ptr<const icm::roaring>& allowed)
{
    auto& out = plan.out;
    member_mask mask{static_cast<bool>(allowed), false};
    // The filter's positions as bits, read before the state is locked.
    const auto bits =
        allowed && !allowed->empty() ? allowed_bits(*allowed, allowed->maximum() + 1) : std::vector<std::uint64_t>();
    // The row ids as the container holds them now, copied under its lock
    // (their runs, not one entry per row); the bits are built from the
    // copy once the lock is released.
    std::optional<row_id_index> ids_now;
    const auto owner = holder.owner_state();
    owner->with_state([&] {
        const auto& ids = owner->row_ids();
        out.rows = ids.size();
        out.covered = covered_rows(blocks, ids);
        std::uint64_t stored = 0;
        for (const auto& b : blocks) {
            stored += b.rows.size();
        }
        mask.filtered = mask.filtered || stored != out.covered;
        plan.replaced = holder.replaced_rows_of(blocks, ids);
        mask.masked = mask.filtered || !plan.replaced.empty();
        if (mask.masked) {
            ids_now.emplace(ids);
        }
    });
    if (!mask.masked) {
        return mask;
    }
    // One walk over the block's positions in order gives the bits; the
    // clusters then only count bits, and list their members once probed.
    plan.passing.resize(cache.blocks.size());
    plan.passing_bits.resize(cache.blocks.size());
    plan.passing_counts.resize(cache.blocks.size());
    for (std::size_t b = 0; b < cache.blocks.size(); ++b) {
        block_passing_bits(blocks[b], *ids_now, static_cast<bool>(allowed), bits, plan.replaced.positions,
                           plan.passing_bits[b]);
        plan.passing[b].resize(cache.blocks[b].positions.size());
        count_passing(cache.blocks[b], plan.passing_bits[b], plan.passing_counts[b]);
    }
    return mask;
}

// The query in both forms, its square and how the members are scored.
void set_query(scan_plan& plan, const clustered_index_holder& holder, const std::vector<float>& query,
               std::int32_t kept, metric m)
{
    plan.query = query;
    plan.unit = query;
    normalise(plan.unit);
    plan.quantized = holder.quantized();
    plan.l2_from_norms = !plan.quantized && m == metric::l2;
    for (const float x : query) {
        plan.query_square += static_cast<double>(x) * x;
    }
    plan.zero_query = std::all_of(plan.unit.begin(), plan.unit.end(), [](float x) { return x == 0.0f; });
    plan.kept = static_cast<std::size_t>(std::max(kept, 0));
}

// A cluster's centre scored against the query.
struct centre_hit {
    float score;
    std::uint32_t block;
    std::uint32_t cluster;
};

// A total order (no two hits share a cluster), so that the clusters sorted
// in parts come in the order of a sort of them all.
bool nearer_centre(const centre_hit& a, const centre_hit& b)
{
    if (a.score != b.score) {
        return a.score > b.score;
    }
    return a.block != b.block ? a.block < b.block : a.cluster < b.cluster;
}

// Centre scores, grouped by block in block order; a NaN score never ranks,
// and when `filtered`, a cluster with no member to return is left out. The
// centres' norms are kept with the block, so one pass of inner products,
// four centres at a time, gives the cosine of each.
std::vector<centre_hit> centre_hits(const scan_plan& plan, const clustered_index_holder::cluster_cache& cache,
                                    bool filtered)
{
    const auto dims = plan.out.dims;
    const auto dot4 = vdb_v3::select_inner_product4(dims);
    const auto dot = vdb_v3::select_inner_product(dims);
    const float query_norm = vdb_v3::select_cosine_norm(dims)(plan.unit.data(), dims);
    const auto d = static_cast<std::size_t>(dims);
    std::vector<centre_hit> centres;
    std::vector<float> dots;
    for (std::size_t b = 0; b < cache.blocks.size(); ++b) {
        const auto& block = cache.blocks[b];
        const auto clusters = block.positions.size();
        dots.assign(clusters, 0.0f);
        std::size_t c = 0;
        for (; c + 4 <= clusters; c += 4) {
            const float* four[4] = {block.centres.data() + c * d, block.centres.data() + (c + 1) * d,
                                    block.centres.data() + (c + 2) * d, block.centres.data() + (c + 3) * d};
            dot4(plan.unit.data(), four, dims, dots.data() + c);
        }
        for (; c < clusters; ++c) {
            dots[c] = dot(plan.unit.data(), block.centres.data() + c * d, dims);
        }
        for (c = 0; c < clusters; ++c) {
            float s = dots[c] / block.centre_norms[c] / query_norm;
            if (filtered) {
                const auto members = static_cast<float>(plan.passing_counts[b][c]);
                if (members == 0.0f) {
                    continue;
                }
                // Among clusters equally near, the one with more rows to
                // return first.
                s += 0.1f * members / (members + 1.0f);
            }
            if (!std::isnan(s)) {
                centres.push_back({s, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
            }
        }
    }
    return centres;
}

// Puts the centres (grouped by block, in block order) in probe order and
// gives how many the budget probes. The budget is shared out over the
// blocks by their candidate clusters, at least one each: each block's
// nearest clusters of its share come first, best first, then the others,
// sorted only when reached.
std::size_t order_centres(std::vector<centre_hit>& centres, std::size_t blocks, std::int64_t budget)
{
    std::vector<std::uint64_t> candidates(blocks, 0);
    for (const auto& hit : centres) {
        ++candidates[hit.block];
    }
    const auto shares = probe_shares(candidates, budget);
    std::vector<centre_hit> ordered;
    ordered.reserve(centres.size());
    for (std::size_t from = 0, b = 0; b < blocks; from += candidates[b], ++b) {
        const auto first = centres.begin() + static_cast<std::ptrdiff_t>(from);
        const auto share = first + static_cast<std::ptrdiff_t>(shares[b]);
        std::partial_sort(first, share, first + static_cast<std::ptrdiff_t>(candidates[b]), nearer_centre);
        ordered.insert(ordered.end(), first, share);
    }
    const auto probes = ordered.size();
    std::sort(ordered.begin(), ordered.end(), nearer_centre);
    for (std::size_t from = 0, b = 0; b < blocks; from += candidates[b], ++b) {
        const auto first = centres.begin() + static_cast<std::ptrdiff_t>(from);
        ordered.insert(ordered.end(), first + static_cast<std::ptrdiff_t>(shares[b]),
                       first + static_cast<std::ptrdiff_t>(candidates[b]));
    }
    centres = std::move(ordered);
    return probes;
}

// The probes: the budget's clusters, then more while fewer rows than the
// candidates wanted have been scored, so that a filter that leaves few rows
// in the nearest clusters still finds its rows. When `masked`, each probed
// cluster lists its members that may be returned.
void choose_probes(scan_plan& plan, const clustered_index_holder::cluster_cache& cache,
                   std::vector<centre_hit>& centres, std::size_t probes, bool masked)
{
    std::size_t scored = 0;
    for (std::size_t p = 0; p < centres.size() && plan.kept > 0 && (p < probes || scored < plan.kept); ++p) {
        if (p == probes) {
            std::sort(centres.begin() + static_cast<std::ptrdiff_t>(p), centres.end(), nearer_centre);
        }
        const auto b = centres[p].block;
        const auto c = centres[p].cluster;
        const auto& positions = cache.blocks[b].positions[c];
        std::size_t members = positions.size();
        if (masked) {
            const auto& block_bits = plan.passing_bits[b];
            auto& listed = plan.passing[b][c];
            listed.reserve(plan.passing_counts[b][c]);
            for (std::uint32_t j = 0; j < positions.size(); ++j) {
                const auto position = positions[j];
                if (position / 64 < block_bits.size() && ((block_bits[position / 64] >> (position % 64)) & 1U) != 0) {
                    listed.push_back(j);
                }
            }
            members = listed.size();
        }
        scored += members;
        plan.probes.push_back({b, c});
        plan.scored.push_back(members);
    }
}

// Checks the query against the blocks, finds the members that may be
// returned and the clusters to probe, best centre first.
scan_plan plan_scan(const clustered_index_holder& holder, const clustered_index_holder::cluster_cache& cache,
                    const std::vector<indexed_block>& blocks, const std::vector<float>& query, std::int32_t k,
                    std::int32_t kept, metric m, const std::shared_ptr<const icm::roaring>& allowed,
                    const query_core::search_config& config)
{
    scan_plan plan;
    plan.out.dims = checked_dimensions(cache, query);
    const auto mask = mark_passing_members(plan, holder, cache, blocks, allowed);
    plan.filtered = mask.masked;
    set_query(plan, holder, query, kept, m);
    auto centres = centre_hits(plan, cache, mask.filtered);
    const auto budget = probe_budget(static_cast<std::int64_t>(centres.size()), k,
                                     config.cluster_search_accuracy_factor, mask.filtered, plan.quantized);
    const auto probes = order_centres(centres, cache.blocks.size(), budget);
    choose_probes(plan, cache, centres, probes, mask.masked);
    return plan;
}

// The inner products of `against` with the members a scan scores, member i
// of the scan (listed[i] of the cluster, or i when nothing is listed) in
// out[i], each bit for bit select_inner_product(dims)(member, against).
// Where the dimension is a multiple of 8, runs of at least eight
// consecutive members go through the eight-rows kernel; the other members
// four at a time through the four-at-once kernel, fetched from memory a few
// groups ahead: a scan reads each member once, from memory rather than a
// cache, and would otherwise wait on every line.
void member_products(const float* vectors, std::int32_t dims, const std::uint32_t* listed, std::size_t count,
                     const float* against, float* out, std::vector<std::uint32_t>& scattered)
{
    const auto d = static_cast<std::size_t>(dims);
    const bool rows_kernel = dims > 0 && dims % 8 == 0;
    constexpr std::size_t least_run = 8;
    scattered.clear();
    if (rows_kernel && listed == nullptr) {
        vdb_v3::inner_product_rows(vectors, count, against, dims, out, nullptr);
        return;
    }
    if (rows_kernel) {
        for (std::size_t i = 0; i < count;) {
            std::size_t end = i + 1;
            while (end < count && listed[end] == listed[end - 1] + 1) {
                ++end;
            }
            if (end - i >= least_run) {
                vdb_v3::inner_product_rows(vectors + listed[i] * d, end - i, against, dims, out + i, nullptr);
            } else {
                for (std::size_t t = i; t < end; ++t) {
                    scattered.push_back(static_cast<std::uint32_t>(t));
                }
            }
            i = end;
        }
    } else {
        scattered.resize(count);
        std::iota(scattered.begin(), scattered.end(), 0U);
    }
    const auto dot4 = vdb_v3::select_inner_product4(dims);
    const auto dot = vdb_v3::select_inner_product(dims);
    const auto member_at = [&](std::size_t i) { return listed != nullptr ? listed[i] : static_cast<std::uint32_t>(i); };
    const auto n = scattered.size();
    const auto fetch_ahead = [&](std::size_t i) {
        for (std::size_t t = i; t < std::min(i + 4, n); ++t) {
            const auto* at = reinterpret_cast<const char*>(vectors + member_at(scattered[t]) * d);
            for (std::size_t byte = 0; byte < d * sizeof(float); byte += 64) {
                __builtin_prefetch(at + byte);
            }
        }
    };
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < std::min(ahead, n); i += 4) {
        fetch_ahead(i);
    }
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        fetch_ahead(i + ahead);
        const float* four[4] = {vectors + member_at(scattered[i]) * d, vectors + member_at(scattered[i + 1]) * d,
                                vectors + member_at(scattered[i + 2]) * d, vectors + member_at(scattered[i + 3]) * d};
        float products[4];
        dot4(against, four, dims, products);
        for (std::size_t t = 0; t < 4; ++t) {
            out[scattered[i + t]] = products[t];
        }
    }
    for (; i < n; ++i) {
        out[scattered[i]] = dot(against, vectors + member_at(scattered[i]) * d, dims);
    }
}

// Scores the members of probes [first, last): through the inner-product
// kernels (the clustered kind), or the sign codes of a whole cluster (the
// quantised kind), into the best hits of their blocks. Each probe offers
// those only its own best kept + 1 members and those tied with the last of
// them, or once they are full (clustered kind) those scoring at least their
// worst: no member it leaves out could be among the kept best of all probes.
using loaded_clusters = std::vector<clustered_index_holder::cluster_members>;

void scan_probes(const scan_plan& plan, const clustered_index_holder::cluster_cache& cache,
                 const loaded_clusters& loaded, std::size_t first, std::size_t last, scan_best& kept_hits)
{
    static const std::vector<float> no_norms;
    const auto dims = plan.out.dims;
    const auto d = static_cast<std::size_t>(dims);
    const float* against = plan.l2_from_norms ? plan.query.data() : plan.unit.data();
    // The working room of the scan, kept by each thread from one scan to
    // the next: a search would otherwise allocate it again per query.
    thread_local std::vector<float> residual;
    thread_local std::vector<cluster_candidate> scored;
    thread_local std::vector<float> inner;
    thread_local std::vector<std::uint32_t> scattered;
    thread_local std::vector<float> largest;
    residual.resize(plan.quantized ? d : 0);
    const auto offer_best = [&](bounded_best& best, std::uint32_t probe) {
        const auto taken = take_cluster_best(scored, static_cast<std::int64_t>(plan.kept));
        for (std::size_t i = 0; i < taken; ++i) {
            best.offer({scored[i].score, probe, scored[i].member});
        }
    };
    for (std::size_t p = first; p < last; ++p) {
        const auto b = plan.probes[p].block;
        const auto c = plan.probes[p].cluster;
        const auto& block = cache.blocks[b];
        auto& best = kept_hits.of(b);
        const auto members = static_cast<std::uint32_t>(block.positions[c].size());
        const std::uint32_t* listed = plan.filtered ? plan.passing[b][c].data() : nullptr;
        const auto count = plan.filtered ? plan.passing[b][c].size() : static_cast<std::size_t>(members);
        const auto member_at = [&](std::size_t i) {
            return listed != nullptr ? listed[i] : static_cast<std::uint32_t>(i);
        };
        const auto probe = static_cast<std::uint32_t>(p);
        if (count == 0) {
            continue;
        }
        scored.clear();
        if (plan.quantized) {
            scored.reserve(count);
            const auto codes = loaded[p].values.typed_data<std::uint8_t>();
            // The codes are the signs of each member's difference to the
            // centre, so they rank against the query's own difference to
            // it. A query at the centre (or a zero query) is as near to
            // every member: its codes cannot rank them.
            const float* centre = block.centres.data() + static_cast<std::size_t>(c) * d;
            for (std::size_t j = 0; j < d; ++j) {
                residual[j] = plan.unit[j] - centre[j];
            }
            const bool level =
                plan.zero_query || std::all_of(residual.begin(), residual.end(), [](float x) { return x == 0.0f; });
            const icm::vector<float> scores =
                level ? icm::vector<float>(members, 0.0f)
                      : binary_code_scores(residual.data(), dims, codes.data(), codes.size());
            for (std::size_t i = 0; i < count; ++i) {
                const auto j = member_at(i);
                scored.push_back({j < scores.size() ? -scores[j] : NAN, j});
            }
            offer_best(best, probe);
            continue;
        }
        const float* vectors = loaded[p].values.typed_data<float>().data();
        const auto& norms = loaded[p].norms ? *loaded[p].norms : no_norms;
        // Larger is better in the heap: for L2 the negated squared distance.
        const auto score_of = [&](std::uint32_t j, float along) -> float {
            if (!plan.l2_from_norms) {
                return along;
            }
            const double r = j < norms.size() ? norms[j] : NAN;
            return static_cast<float>(-(r * r - 2.0 * r * static_cast<double>(along) + plan.query_square));
        };
        // The inner product of each member scored with the query, member i
        // of the scan (member_at(i) of the cluster) in inner[i].
        inner.resize(count);
        member_products(vectors, dims, listed, count, against, inner.data(), scattered);
        if (plan.l2_from_norms) {
            for (std::size_t i = 0; i < count; ++i) {
                inner[i] = score_of(member_at(i), inner[i]);
            }
        }
        // Only the members the cluster hands on are listed as candidates:
        // those scoring at least its bound, as take_cluster_best takes them.
        // Once `best` is full, those scoring at least its worst instead,
        // with no bound sought: a member below the worst is never kept, and
        // one listed below the cluster's bound is beaten by the cluster's
        // kept + 1 best, all listed too, so that the hits kept are the same.
        const float least = best.full() ? best.worst_score()
                                        : cluster_best_bound(
                                              count, static_cast<std::int64_t>(plan.kept),
                                              [&](std::size_t i) { return inner[i]; }, largest);
        for (std::size_t i = 0; i < count; ++i) {
            if (inner[i] >= least) {
                scored.push_back({inner[i], member_at(i)});
            }
        }
        std::sort(scored.begin(), scored.end(), better_candidate);
        for (const auto& taken : scored) {
            best.offer({taken.score, probe, taken.member});
        }
    }
}

// The members kept as the rows they are now; a row deleted meanwhile drops
// out.
void map_hits(const clustered_index_holder& holder, const clustered_index_holder::cluster_cache& cache,
              const std::vector<indexed_block>& blocks, const std::shared_ptr<const icm::roaring>& allowed,
              scan_plan& plan, const std::vector<member_hit>& hits)
{
    auto& out = plan.out;
    const auto owner = holder.owner_state();
    owner->with_state([&] {
        const auto& ids = owner->row_ids();
        for (const auto& hit : hits) {
            const auto& where = plan.probes[hit.probe];
            const auto id = blocks[where.block].rows[cache.blocks[where.block].positions[where.cluster][hit.member]];
            if (!ids.contains(id) || plan.replaced.holds(id)) {
                continue;
            }
            const auto position = static_cast<std::int64_t>(ids.position_of(id));
            if (allowed && !allowed->contains(static_cast<std::uint64_t>(position))) {
                continue;
            }
            const float score = plan.l2_from_norms ? std::sqrt(std::max(-hit.score, 0.0f)) : hit.score;
            out.candidates.push_back({score, position});
            out.candidate_ids.push_back(id);
        }
        for (const auto id : plan.replaced.ids) {
            if (!ids.contains(id)) {
                continue;
            }
            const auto position = ids.position_of(id);
            if (!allowed || allowed->contains(position)) {
                out.unanswered_ids.push_back(id);
            }
        }
        // Rows appended since the blocks were built; the covered prefix as
        // it stands now, so that rows deleted since the plan leave no
        // covered row in the tail.
        out.rows = ids.size();
        out.covered = covered_rows(blocks, ids);
        for (std::uint64_t p = out.covered; p < out.rows; ++p) {
            if (!allowed || allowed->contains(p)) {
                out.unanswered_ids.push_back(ids.row_id_at(p));
            }
        }
    });
}

// A scan of fewer members than this runs on the calling thread alone; a
// larger one is split between workers in parts of about `members_per_part`
// members (8 MB of 128-value vectors, a millisecond or more of reading from
// memory). A scan is bound by memory, not by arithmetic: parts running side
// by side share the memory's bandwidth, so each costs more CPU time than it
// would alone, and every part costs a worker's wake-up. Parts this large
// keep that cost small next to the scan, and shorten only the scans long
// enough for the wait to matter.
constexpr std::size_t members_split_from = 32768;
constexpr std::size_t members_per_part = 16384;

// The probe boundaries of the parts of a scan: contiguous runs of probes of
// about equal member counts, at most one part per worker.
std::vector<std::size_t> part_bounds(const scan_plan& plan)
{
    std::size_t total = 0;
    for (const auto n : plan.scored) {
        total += n;
    }
    if (plan.probes.empty()) {
        return {0, 0};
    }
    const auto workers = static_cast<std::size_t>(std::max(async::general_bg_queue().thread_count(), 1));
    const auto parts = total < members_split_from ? std::size_t{1}
                                                  : std::clamp<std::size_t>(total / members_per_part, 1,
                                                                            std::min(workers, plan.probes.size()));
    std::vector<std::size_t> bounds{0};
    std::size_t done = 0;
    for (std::size_t p = 0; p < plan.probes.size(); ++p) {
        done += plan.scored[p];
        // Part i ends once it holds its share (i + 1) × total / parts.
        if (bounds.size() < parts && done * parts >= bounds.size() * total && p + 1 < plan.probes.size()) {
            bounds.push_back(p + 1);
        }
    }
    bounds.push_back(plan.probes.size());
    return bounds;
}

// A scan of one part runs on the thread its members are ready on, which is
// the searching thread itself once its clusters are kept from an earlier
// search: handing it to a worker costs two thread wake-ups and a switch
// either way, more processor time than a scan of 5,000 members of 128
// values takes, and still about a tenth of one of 24,000. The main queue is
// the exception while tasks wait there: it then keeps only scans of up to
// `members_scanned_before_queued_work` members, about a tenth of a
// millisecond, and hands larger ones to a worker.
constexpr std::size_t members_scanned_before_queued_work = 8192;

bool scans_in_place(std::size_t members)
{
    if (members >= members_split_from) {
        return false;
    }
    if (members > members_scanned_before_queued_work) {
        const auto main = async::current_main_queue();
        if (main && main.is_current_thread() && main.pending_count() > 0) {
            return false;
        }
    }
    return true;
}

// Members read from mapped files are scanned where they lie, so a file cut
// under the scan reads as zeros there (base/bus_fault.hpp): the handler
// that turns the fault into zeros is put back in front of any installed
// since, before the scan.
void expect_mapped_reads(const loaded_clusters& loaded)
{
    for (const auto& members : loaded) {
        if (members.mapping.size() != 0) {
            base::ensure_bus_fault_handler();
            return;
        }
    }
}

// A scan holds only if no file it read through a mapping changed while it
// read (another program cut or wrote it): a changed file fails the search,
// naming the first such file, and every changed cluster is read again by the
// next search that probes it.
void require_mappings_unchanged(const scan_plan& plan, const clustered_index_holder::cluster_cache& cache,
                                const loaded_clusters& loaded)
{
    const base::read_buffer* changed = nullptr;
    for (std::size_t p = 0; p < loaded.size(); ++p) {
        const auto& mapping = loaded[p].mapping;
        if (mapping.size() == 0 || base::mapping_unchanged(mapping)) {
            continue;
        }
        cache.forget_changed(plan.probes[p].block, plan.probes[p].cluster);
        changed = changed != nullptr ? changed : &mapping;
    }
    if (changed != nullptr) {
        base::require_unchanged(*changed);
    }
}

// The scan of the loaded clusters, split between workers when large: each
// part keeps its own bounded best, and the parts are merged in one pass,
// giving the rows a single scan would keep.
async::promise<std::shared_ptr<scan_result>> scan_loaded(std::shared_ptr<const clustered_index_holder> holder,
                                                         cache_ptr cache, std::vector<indexed_block> blocks,
                                                         std::shared_ptr<const icm::roaring> allowed,
                                                         std::shared_ptr<scan_plan> plan,
                                                         std::shared_ptr<const loaded_clusters> loaded)
{
    const auto bounds = part_bounds(*plan);
    expect_mapped_reads(*loaded);
    const auto finish = [holder, cache, blocks = std::move(blocks), allowed, plan,
                         loaded](const std::vector<member_hit>& hits) {
        require_mappings_unchanged(*plan, *cache, *loaded);
        map_hits(*holder, *cache, blocks, allowed, *plan, hits);
        return std::make_shared<scan_result>(std::move(plan->out));
    };
    const auto blocks_scanned = cache->blocks.size();
    const auto fresh = [plan, blocks_scanned] { return scan_best(blocks_scanned, plan->kept, plan->quantized); };
    if (bounds.size() <= 2) {
        auto best = fresh();
        scan_probes(*plan, *cache, *loaded, 0, plan->probes.size(), best);
        return async::make_fulfilled_promise(finish(best.hits()));
    }
    // A worker scans the first part itself while the others run; any other
    // thread (the main queue's, a caller's) hands every part to the workers.
    const bool on_worker = async::general_bg_queue().is_current_thread();
    std::vector<async::promise<scan_best>> parts;
    for (std::size_t i = on_worker ? 1 : 0; i + 1 < bounds.size(); ++i) {
        parts.push_back(async::run_on_bg_queue(
            async::general_bg_queue(),
            [plan, cache, loaded, fresh, first = bounds[i], last = bounds[i + 1]] {
                auto best = fresh();
                scan_probes(*plan, *cache, *loaded, first, last, best);
                return best;
            },
            async::urgent_priority));
    }
    auto own = std::make_shared<scan_best>(fresh());
    if (on_worker) {
        scan_probes(*plan, *cache, *loaded, 0, bounds[1], *own);
    }
    return async::when_all(std::move(parts))
        .then(
            [own, plan, finish](std::vector<scan_best> others) {
                scan_best merged = std::move(*own);
                for (const auto& part : others) {
                    merged.merge(part);
                }
                return finish(merged.hits());
            },
            on_workers());
}

// The cluster scan of one query over the cached blocks: the plan, then the
// probed clusters' members read, then their scan.
async::promise<std::shared_ptr<scan_result>>
scan_clusters(std::shared_ptr<const clustered_index_holder> holder, cache_ptr cache, std::vector<indexed_block> blocks,
              const std::vector<float>& query, std::int32_t k, std::int32_t kept, metric m,
              std::shared_ptr<const icm::roaring> allowed, const query_core::search_config& config)
{
    auto plan = std::make_shared<scan_plan>(plan_scan(*holder, *cache, blocks, query, k, kept, m, allowed, config));
    const bool in_place = scans_in_place(std::accumulate(plan->scored.begin(), plan->scored.end(), std::size_t{0}));
    // Clusters probed before are kept with the cache: when every probe's
    // members are, a scan run here needs no promise per probe.
    if (in_place) {
        auto members = std::make_shared<loaded_clusters>(plan->probes.size());
        bool kept_all = true;
        for (std::size_t p = 0; p < plan->probes.size() && kept_all; ++p) {
            if (plan->scored[p] == 0) {
                continue;
            }
            auto known = cache->probed(plan->probes[p].block, plan->probes[p].cluster);
            kept_all = !known.values.is_null() && (!plan->l2_from_norms || known.norms);
            (*members)[p] = {std::move(known.values), std::move(known.norms), std::move(known.mapping),
                             std::move(known.mapping_place)};
        }
        if (kept_all) {
            return scan_loaded(holder, cache, std::move(blocks), allowed, plan, std::move(members));
        }
    }
    // The members of the probed clusters are read now, each cluster's file
    // through the reader cache; a probe with no member to score reads none.
    std::vector<async::promise<clustered_index_holder::cluster_members>> loads;
    loads.reserve(plan->probes.size());
    for (std::size_t p = 0; p < plan->probes.size(); ++p) {
        if (plan->scored[p] == 0) {
            loads.push_back(async::make_fulfilled_promise(clustered_index_holder::cluster_members{}));
            continue;
        }
        loads.push_back(
            holder->load_cluster(cache, blocks, plan->probes[p].block, plan->probes[p].cluster, plan->l2_from_norms));
    }
    return async::when_all(std::move(loads))
        .then(
            [holder, cache, blocks = std::move(blocks), allowed,
             plan](std::vector<clustered_index_holder::cluster_members> members) {
                return scan_loaded(holder, cache, blocks, allowed, plan,
                                   std::make_shared<const loaded_clusters>(std::move(members)));
            },
            in_place ? async::continuation_target::any_thread() : on_workers());
}

// A filtered search over up to this many indexed rows is planned on the
// thread that has the cache.
constexpr std::uint64_t filter_rows_matched_in_place = 262144;

// Rows read from the column up to this many are scored exactly on the
// thread that delivers them: a hop to a worker costs more.
constexpr std::size_t rows_scored_in_place = 2048;

query_core::query_result result_of(std::vector<scored_row> rows, std::int32_t k, metric m)
{
    std::sort(rows.begin(), rows.end(), [m](const scored_row& a, const scored_row& b) { return better(m, a, b); });
    rows.resize(std::min(rows.size(), static_cast<std::size_t>(std::max(k, 0))));
    icm::vector<float> scores;
    icm::vector<long> positions;
    for (const auto& r : rows) {
        scores.push_back(r.score);
        positions.push_back(static_cast<long>(r.position));
    }
    query_core::query_result result;
    result.scores = nd::impl::make_vector_array(std::move(scores));
    if (!positions.empty()) {
        result.rows = icm::index_mapping_t<long>::list(std::move(positions));
    }
    return result;
}

// A row scored exactly from its own values, which an MMR selection reads
// again: `values` points into the read that scored it.
struct exact_row {
    scored_row row;
    const float* values = nullptr;
};

void add_exact_rows(std::vector<exact_row>& out, const row_vectors& read, const std::vector<std::int64_t>& positions,
                    metric m, const float* query, std::int32_t dims)
{
    const auto d = static_cast<std::size_t>(dims);
    const exact_scorer score_of(m, query, dims);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (read.valid[i] == 0) {
            continue;
        }
        const float* values = read.values.data() + i * d;
        const float score = score_of(values);
        // A NaN score has no place in an order.
        if (!std::isnan(score)) {
            out.push_back({{score, positions[i]}, values});
        }
    }
}

// The MMR picks among the `kept` rows most similar to the query, in pick
// order, each with the score it was picked with.
query_core::query_result mmr_result_of(std::vector<exact_row> rows, std::int32_t kept, std::int32_t k,
                                       const std::vector<float>& query, std::int32_t dims)
{
    std::sort(rows.begin(), rows.end(),
              [](const exact_row& a, const exact_row& b) { return better(metric::cosine, a.row, b.row); });
    rows.resize(std::min(rows.size(), static_cast<std::size_t>(std::max(kept, 0))));
    const auto d = static_cast<std::size_t>(dims);
    icm::vector<icm::vector<float>> candidates;
    candidates.reserve(rows.size());
    for (const auto& r : rows) {
        candidates.emplace_back(r.values, r.values + d);
    }
    std::vector<float> unit = query;
    normalise(unit);
    auto picks = mmr_rerank(unit.data(), candidates, dims, std::max(k, 0));
    icm::vector<long> positions;
    positions.reserve(picks.positions.size());
    for (const auto p : picks.positions) {
        positions.push_back(static_cast<long>(rows[static_cast<std::size_t>(p)].row.position));
    }
    query_core::query_result result;
    result.scores = nd::impl::make_vector_array(std::move(picks.scores));
    if (!positions.empty()) {
        result.rows = icm::index_mapping_t<long>::list(std::move(positions));
    }
    return result;
}

} // namespace

async::promise<query_core::query_result> clustered_index_holder::search(nd::array query, std::int32_t k, metric m,
                                                                        std::shared_ptr<const icm::roaring> allowed,
                                                                        query_core::search_config config, ranking order)
{
    if (k <= 0) {
        return async::make_fulfilled_promise(result_of({}, 0, m));
    }
    if (query.is_null()) {
        throw morvenic::exception("The query vector of a clustered index search is missing");
    }
    // MMR weighs cosine similarities only.
    const bool mmr = order == ranking::mmr && m == metric::cosine;
    // Quantised codes only rank candidates, and an MMR selection needs more
    // candidates than it picks: both keep k × accuracy_factor and read their
    // values from the column.
    const bool rerank = quantized() || mmr;
    const auto kept = rerank ? candidate_count(k, config.accuracy_factor) : k;
    auto q = std::make_shared<const std::vector<float>>(float_values(query));
    auto self = this->self();
    // Rows updated since their block was built are set aside from the
    // blocks' members and scored by their current vectors, as the rows
    // after the blocks are.
    auto blocks = this->blocks();
    // The scan starts on the thread that has the cache: a hop to a worker
    // and back costs more than a scan of a few thousand members, and a
    // larger scan is handed to the workers in parts anyway. A filter is
    // matched against every indexed row first, a word of rows at a time:
    // over many rows that belongs on a worker.
    std::uint64_t indexed = 0;
    for (const auto& b : blocks) {
        indexed += b.rows.size();
    }
    const auto scan_on =
        allowed && indexed > filter_rows_matched_in_place ? on_workers() : async::continuation_target::any_thread();
    return cache_for(blocks)
        .then(
            [self, blocks, q, k, kept, m, allowed, config](cache_ptr cache) {
                return scan_clusters(self, std::move(cache), blocks, *q, k, kept, m, allowed, config);
            },
            scan_on)
        .then(
            [self, q, k, kept, m, mmr, rerank](std::shared_ptr<scan_result> scan) {
                // The rows read from the column, by row id: the candidates
                // when their values rank them, then the rows the blocks do
                // not answer.
                auto wanted = std::make_shared<std::vector<std::uint64_t>>();
                if (rerank) {
                    *wanted = scan->candidate_ids;
                }
                wanted->insert(wanted->end(), scan->unanswered_ids.begin(), scan->unanswered_ids.end());
                // The positions of the rows read, as they stood when the read
                // was requested.
                auto read_at = std::make_shared<std::vector<std::int64_t>>();
                // The exact scores of the rows read from the column, with
                // the scan's own where it scored exactly.
                const auto rank = [scan, q, k, kept, m, mmr, rerank, read_at](const nd::array& read) {
                    const auto dims = scan->dims;
                    const auto fresh = vectors_of(read, read_at->size(), dims);
                    std::vector<exact_row> exact;
                    add_exact_rows(exact, fresh, *read_at, m, q->data(), dims);
                    if (mmr) {
                        return mmr_result_of(std::move(exact), kept, k, *q, dims);
                    }
                    std::vector<scored_row> rows;
                    if (!rerank) {
                        rows = std::move(scan->candidates);
                        std::erase_if(rows, [](const scored_row& r) { return std::isnan(r.score); });
                    }
                    for (const auto& e : exact) {
                        rows.push_back(e.row);
                    }
                    return result_of(std::move(rows), k, m);
                };
                // Nothing to read: the scan's scores are the answer, with no
                // hop to the column's queue.
                if (wanted->empty()) {
                    return async::make_fulfilled_promise(rank(nd::array()));
                }
                return async::make_fulfilled_promise(true)
                    .then(
                        [self, scan, rerank, wanted, read_at](bool) {
                            // The rows still held are found and requested in
                            // one step under the container's lock, and the
                            // scan's candidates given their positions of that
                            // step: a delete committed meanwhile drops its
                            // rows and shifts none onto another's values.
                            return self->locked_column()->request_rows_by_id(
                                [&](const row_id_index& ids) {
                                    std::vector<std::uint64_t> live;
                                    live.reserve(wanted->size());
                                    for (const auto id : *wanted) {
                                        if (ids.contains(id)) {
                                            live.push_back(id);
                                            read_at->push_back(static_cast<std::int64_t>(ids.position_of(id)));
                                        }
                                    }
                                    if (!rerank) {
                                        auto& rows = scan->candidates;
                                        std::size_t kept_rows = 0;
                                        for (std::size_t i = 0; i < rows.size(); ++i) {
                                            const auto id = scan->candidate_ids[i];
                                            if (ids.contains(id)) {
                                                rows[kept_rows] = {rows[i].score,
                                                                   static_cast<std::int64_t>(ids.position_of(id))};
                                                ++kept_rows;
                                            }
                                        }
                                        rows.resize(kept_rows);
                                    }
                                    return live;
                                },
                                read_kind::value);
                        },
                        async::continuation_target::main())
                    .then([rank](nd::array read) { return rank(read); },
                          // A few hundred rows are scored where they arrive.
                          wanted->size() <= rows_scored_in_place ? async::continuation_target::any_thread()
                                                                 : on_workers());
            },
            async::continuation_target::any_thread());
}

async::promise<icm::vector<query_core::query_result>>
clustered_index_holder::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                              std::shared_ptr<const icm::roaring> allowed_rows)
{
    const auto order = sqx::parse_order_similarity(request);
    const auto m = order.function_name == "L2_NORM" ? metric::l2 : metric::cosine;
    const auto ranked = order.function_name == "MMR_SIMILARITY" ? ranking::mmr : ranking::by_score;
    const std::uint64_t queries = request.parameters.is_null() ? 1 : request.parameters.size();
    std::vector<async::promise<query_core::query_result>> searches;
    searches.reserve(queries);
    for (std::uint64_t j = 0; j < queries; ++j) {
        searches.push_back(search(order.query_value(values, static_cast<std::int64_t>(j)), order.limit, m, allowed_rows,
                                  order.search_config, ranked));
    }
    return join_query_results(std::move(searches));
}

} // namespace morvenic::impl
