#include "morvenic/index/inverted/inverted_lookup.hpp"

#include <algorithm>
#include <bit>
#include <immintrin.h>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/cpu_features.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/container/row_position_finder.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic/index/inverted/posting/query_values.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

namespace {

using op_t = query_core::relational_operator;
using row_sets = icm::vector<icm::roaring>;

async::continuation_target on_workers()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// What one search reads of the holder, taken together under the state lock
// so that the blocks and the rows after them meet exactly: no row is in
// both, none in neither, whatever is applied meanwhile. The rows the blocks
// cover whose values an update replaced are answered from their current
// values too, in place of what the blocks hold for them.
struct search_snapshot {
    std::vector<indexed_block> blocks;
    std::uint64_t first_unindexed = 0;
    std::uint64_t unindexed_count = 0;
    // Element j: the row id of unindexed row j.
    icm::index_mapping_t<std::uint64_t> unindexed_ids;
    replaced_rows replaced;
    // Element j: the row id of replaced row j.
    icm::index_mapping_t<std::uint64_t> replaced_ids;
};

search_snapshot take_snapshot(const index_holder& holder, const data_container_base& owner)
{
    return owner.with_state([&] {
        const auto& ids = owner.row_ids();
        search_snapshot s;
        s.blocks = holder.blocks();
        s.first_unindexed = covered_rows(s.blocks, ids);
        s.unindexed_count = ids.size() - s.first_unindexed;
        if (s.unindexed_count > 0) {
            s.unindexed_ids = row_ids_at_positions(ids, s.first_unindexed, s.unindexed_count);
        }
        s.replaced = holder.replaced_rows_of(s.blocks, ids);
        if (!s.replaced.empty()) {
            s.replaced_ids = icm::index_mapping_t<std::uint64_t>::list(s.replaced.ids);
        }
        return s;
    });
}

// The values of the unindexed rows, or none when every row is covered.
async::promise<std::optional<nd::array>> read_unindexed(const index_holder& holder, const search_snapshot& s)
{
    if (s.unindexed_count == 0) {
        return async::make_fulfilled_promise(std::optional<nd::array>());
    }
    const auto first = static_cast<std::int64_t>(s.first_unindexed);
    return holder.locked_column()
        ->request_range(first, first + static_cast<std::int64_t>(s.unindexed_count), {}, nullptr)
        .then([](nd::array values) { return std::optional<nd::array>(std::move(values)); },
              async::continuation_target::any_thread());
}

// The current values of the replaced rows, in their order; none without
// such rows.
async::promise<std::optional<nd::array>> read_replaced(const index_holder& holder, const search_snapshot& s)
{
    if (s.replaced.empty()) {
        return async::make_fulfilled_promise(std::optional<nd::array>());
    }
    return holder.read_replaced_rows(s.replaced)
        .then([](nd::array values) { return std::optional<nd::array>(std::move(values)); },
              async::continuation_target::any_thread());
}

// The rows after the blocks are indexed per query: a short tail is one
// task, not one per worker.
constexpr std::int64_t query_tail_chunk_rows = 8192;

// The in-memory posting map of rows read from the column, built as a
// block's is; null without values.
template <typename T>
async::promise<block_result_ptr<T>> index_read_values(async::promise<std::optional<nd::array>> read, std::int32_t kind)
{
    return std::move(read).then(
        [kind](std::optional<nd::array> values) {
            if (!values) {
                return async::make_fulfilled_promise(block_result_ptr<T>());
            }
            return build_hashmap<T>(*values, kind, false, query_tail_chunk_rows);
        },
        on_workers());
}

void append_postings(const posting_list& postings, const icm::index_mapping_t<std::uint64_t>& ids, row_ids& out)
{
    for (const posting& p : postings) {
        out.push_back(ids[static_cast<std::size_t>(p.row)]);
    }
}

template <typename It>
void append_range(It first, It last, const icm::index_mapping_t<std::uint64_t>& ids, row_ids& out)
{
    for (; first != last; ++first) {
        append_postings(first->second, ids, out);
    }
}

// The rows of the map whose keys satisfy one lookup, as the block search
// takes them.
template <typename T>
void match_unindexed(const chunk_map<T>& map, const typed_lookup<T>& lookup,
                     const icm::index_mapping_t<std::uint64_t>& ids, row_ids& out)
{
    const auto& v = lookup.values;
    for (const auto& value : v) {
        if (is_nan_key(value)) {
            return;
        }
    }
    switch (lookup.op) {
    case op_t::equal:
        for (const auto& value : v) {
            if (const auto it = map.find(value); it != map.end()) {
                append_postings(it->second, ids, out);
            }
        }
        return;
    case op_t::between:
        if (v.size() == 2 && !(v[1] < v[0])) {
            append_range(map.lower_bound(v[0]), map.upper_bound(v[1]), ids, out);
        }
        return;
    case op_t::less: append_range(map.begin(), map.lower_bound(v[0]), ids, out); return;
    case op_t::less_or_equal: append_range(map.begin(), map.upper_bound(v[0]), ids, out); return;
    case op_t::greater: append_range(map.upper_bound(v[0]), map.end(), ids, out); return;
    case op_t::greater_or_equal: append_range(map.lower_bound(v[0]), map.end(), ids, out); return;
    default: return;
    }
}

// Whether the values are one T per row laid out in memory, as the posting
// map build reads them in place.
template <typename T>
bool plain_values(const nd::array& values)
{
    return values.ndim() == 1 && values.dtype() == nd::dtype_of_v<T> && values.is_contiguous() &&
           !values.is_null_value() && values.data().size() == values.size() * sizeof(T);
}

// The rows of plain values satisfying one lookup, found by comparing each
// value as the posting map's key order would place it (only `<`, as the
// map orders keys): the same rows as building the map and walking it,
// without the map. NaN values are never keys; a NaN operand finds nothing.
template <typename T>
void match_plain(std::span<const T> values, const typed_lookup<T>& lookup,
                 const icm::index_mapping_t<std::uint64_t>& ids, row_ids& out)
{
    const auto& v = lookup.values;
    for (const auto& value : v) {
        if (is_nan_key(value)) {
            return;
        }
    }
    const auto keep = [&](auto&& matches) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!is_nan_key(values[i]) && matches(values[i])) {
                out.push_back(ids[i]);
            }
        }
    };
    switch (lookup.op) {
    case op_t::equal:
        keep([&](const T& k) {
            for (const auto& value : v) {
                if (!(k < value) && !(value < k)) {
                    return true;
                }
            }
            return false;
        });
        return;
    case op_t::between:
        if (v.size() == 2 && !(v[1] < v[0])) {
            keep([&](const T& k) { return !(k < v[0]) && !(v[1] < k); });
        }
        return;
    case op_t::less: keep([&](const T& k) { return k < v[0]; }); return;
    case op_t::less_or_equal: keep([&](const T& k) { return !(v[0] < k); }); return;
    case op_t::greater: keep([&](const T& k) { return v[0] < k; }); return;
    case op_t::greater_or_equal: keep([&](const T& k) { return !(k < v[0]); }); return;
    default: return;
    }
}

// The rows among `values` (element j being the row `ids[j]`) whose values
// satisfy each list of lookups: element i for list i.
template <typename T>
async::promise<std::vector<row_ids>>
match_read_values(std::optional<nd::array> values,
                  std::shared_ptr<const std::vector<std::vector<typed_lookup<T>>>> lookups,
                  icm::index_mapping_t<std::uint64_t> ids, std::int32_t kind)
{
    std::vector<row_ids> out(lookups->size());
    // Plain values are compared where they lie: a map of every row built per
    // query costs far more than the comparisons.
    if (!values || plain_values<T>(*values)) {
        if (values) {
            icm::vector<T> copy;
            const std::span<const T> all = nd::aligned_elements(*values, copy);
            for (std::size_t i = 0; i < lookups->size(); ++i) {
                for (const auto& lookup : (*lookups)[i]) {
                    match_plain<T>(all, lookup, ids, out[i]);
                }
            }
        }
        return async::make_fulfilled_promise(std::move(out));
    }
    return build_hashmap<T>(*values, kind, false, query_tail_chunk_rows)
        .then(
            [lookups, ids = std::move(ids), out = std::move(out)](block_result_ptr<T> map) mutable {
                for (std::size_t i = 0; map && i < lookups->size(); ++i) {
                    for (const auto& lookup : (*lookups)[i]) {
                        match_unindexed<T>(map->hashmap, lookup, ids, out[i]);
                    }
                }
                return std::move(out);
            },
            on_workers());
}

template <typename T>
async::promise<row_sets> run_value_query(const std::shared_ptr<inverted_index_holder>& holder,
                                         const std::shared_ptr<data_container_base>& owner,
                                         const query_core::inverted_index_search_info& info)
{
    auto snapshot = std::make_shared<const search_snapshot>(take_snapshot(*holder, *owner));
    const auto sources = holder->search_sources(snapshot->blocks);
    const auto& loader = sources.load;
    const auto& ranks = sources.ranks;
    const auto blocks = posting_blocks(snapshot->blocks);
    // One list of lookups per searched value list: the literals as the
    // comparison without the index reads them.
    auto lookup_lists = std::make_shared<std::vector<std::vector<typed_lookup<T>>>>();
    lookup_lists->reserve(info.values.size());
    std::vector<std::vector<part_matches_promise>> parts;
    parts.reserve(std::max<std::size_t>(info.values.size(), 1));
    for (const auto& value : info.values) {
        auto& part = parts.emplace_back();
        auto& list = lookup_lists->emplace_back(typed_lookups<T>(value, info.op));
        for (const auto& lookup : list) {
            auto found = lookup_relational_matches<T>(blocks, lookup.values, lookup.op, loader, ranks);
            std::move(found.begin(), found.end(), std::back_inserter(part));
        }
    }
    if (parts.empty()) {
        parts.emplace_back();
    }
    std::shared_ptr<const std::vector<std::vector<typed_lookup<T>>>> lookups = std::move(lookup_lists);
    const auto kind = static_cast<std::int32_t>(holder->kind());
    // Every row covered: nothing to read or hand to a worker for the tail.
    auto unindexed =
        snapshot->unindexed_count == 0
            ? async::make_fulfilled_promise(std::vector<row_ids>(lookups->size()))
            : read_unindexed(*holder, *snapshot)
                  .then(
                      [snapshot, lookups, kind](std::optional<nd::array> values) {
                          return match_read_values<T>(std::move(values), lookups, snapshot->unindexed_ids, kind);
                      },
                      on_workers());
    auto replaced =
        snapshot->replaced.empty()
            ? async::make_fulfilled_promise(replaced_matches{})
            : read_replaced(*holder, *snapshot)
                  .then(
                      [snapshot, lookups, kind](std::optional<nd::array> values) {
                          return match_read_values<T>(std::move(values), lookups, snapshot->replaced_ids, kind);
                      },
                      on_workers())
                  .then(
                      [snapshot](std::vector<row_ids> found) {
                          return replaced_matches{snapshot->replaced.ids, std::move(found)};
                      },
                      async::continuation_target::any_thread());
    return merge_part_matches(owner, std::move(parts), std::move(unindexed), std::move(replaced));
}

// out[i] = base + p[i] for `count` block positions, where every sum fits.
void offset_positions_baseline(const std::int32_t* p, std::size_t count, std::uint32_t base,
                               std::uint32_t* out) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = base + static_cast<std::uint32_t>(p[i]);
    }
}

// The same, eight positions at a time, where the processor has AVX2.
__attribute__((target("avx2"))) void offset_positions_avx2(const std::int32_t* p, std::size_t count, std::uint32_t base,
                                                           std::uint32_t* out) noexcept
{
    const __m256i by = _mm256_set1_epi32(static_cast<std::int32_t>(base));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi32(v, by));
    }
    offset_positions_baseline(p + i, count - i, base, out + i);
}

void offset_positions(const std::int32_t* p, std::size_t count, std::uint32_t base, std::uint32_t* out) noexcept
{
    const bool has_avx2 = base::cpu_features().avx2;
    if (has_avx2) {
        offset_positions_avx2(p, count, base, out);
    } else {
        offset_positions_baseline(p, count, base, out);
    }
}

// Whether a stored position list is int32 laid out in memory.
bool plain_position_list(const nd::array& positions)
{
    const std::uint64_t count = positions.ndim() == 0 ? 1 : positions.size();
    return positions.ndim() == 1 && positions.dtype() == nd::dtype::int32 && positions.is_contiguous() &&
           !positions.is_null_value() && positions.data().size() == count * sizeof(std::int32_t);
}

// The positions of one row set, gathered in any order with duplicates and
// put into the set sorted: through a bitmap over their span when they are
// dense in it, else by sorting. Positions known to come in strictly
// ascending order (the lists of one key over blocks in row order) are put
// in as they are.
class position_collector {
public:
    void clear()
    {
        low_.clear();
        wide_.clear();
        ascending_ = true;
    }

    void reserve(std::size_t count) { low_.reserve(count); }

    void add(row_position_finder& finder, const row_ids& list)
    {
        if (!list.empty()) {
            ascending_ = false;
        }
        std::uint64_t position = 0;
        for (const std::uint64_t id : list) {
            if (!finder.find(id, position)) {
                continue;
            }
            if (position <= std::numeric_limits<std::uint32_t>::max()) {
                low_.push_back(static_cast<std::uint32_t>(position));
            } else {
                wide_.push_back(position);
            }
        }
    }

    // The positions `first` + p for the listed block positions p, of a block
    // whose rows hold consecutive positions from `first` on.
    void add_offsets(std::uint64_t first, const listed_matches& match)
    {
        if (first + static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) <=
            std::numeric_limits<std::uint32_t>::max()) {
            // Listed positions are checked block positions, below 2^31:
            // every sum fits.
            const auto base = static_cast<std::uint32_t>(first);
            const std::size_t start = low_.size();
            std::size_t at = start;
            // Every slot is written below, so none is zeroed first; should a
            // list fail to read, only the positions written stay.
            low_.resize(at + static_cast<std::size_t>(match.count), boost::container::default_init);
            try {
                std::uint32_t* out = low_.data();
                icm::vector<std::int32_t> copy;
                for (const nd::array& positions : match.lists) {
                    if (plain_position_list(positions)) {
                        const auto view = nd::aligned_elements(positions, copy);
                        offset_positions(view.data(), view.size(), base, out + at);
                        at += view.size();
                    } else {
                        for_each_listed_position(std::vector<nd::array>{positions},
                                                 [&](std::uint32_t p) { out[at++] = base + p; });
                    }
                }
            } catch (...) {
                low_.resize(at);
                throw;
            }
            low_.resize(at);
            // Still ascending when the lists ascend and start above what
            // came before.
            ascending_ = ascending_ && match.ascending && (start == 0 || at == start || low_[start - 1] < low_[start]);
            return;
        }
        ascending_ = false;
        for_each_listed_position(match.lists, [&](std::uint32_t p) {
            const std::uint64_t position = first + p;
            if (position <= std::numeric_limits<std::uint32_t>::max()) {
                low_.push_back(static_cast<std::uint32_t>(position));
            } else {
                wide_.push_back(position);
            }
        });
    }

    void fill(icm::roaring& set)
    {
        if (!ascending_) {
            sort_low();
        }
        set.add_sorted(0, std::span<const std::uint32_t>(low_.data(), low_.size()));
        if (wide_.empty()) {
            return;
        }
        std::sort(wide_.begin(), wide_.end());
        std::size_t first = 0;
        while (first < wide_.size()) {
            const auto high = static_cast<std::uint32_t>(wide_[first] >> 32);
            low_.clear();
            std::size_t last = first;
            for (; last < wide_.size() && static_cast<std::uint32_t>(wide_[last] >> 32) == high; ++last) {
                low_.push_back(static_cast<std::uint32_t>(wide_[last]));
            }
            set.add_sorted(high, std::span<const std::uint32_t>(low_.data(), low_.size()));
            first = last;
        }
    }

private:
    void sort_low()
    {
        if (std::is_sorted(low_.begin(), low_.end())) {
            return;
        }
        const auto [lo, hi] = std::minmax_element(low_.begin(), low_.end());
        const std::uint32_t base = *lo;
        const std::uint64_t span = static_cast<std::uint64_t>(*hi) - base + 1;
        // A bitmap costs a pass over span / 64 words; a sort n log n steps.
        if (span / 64 > low_.size() * 4) {
            std::sort(low_.begin(), low_.end());
            return;
        }
        words_.assign(static_cast<std::size_t>((span + 63) / 64), 0);
        for (const std::uint32_t v : low_) {
            const std::uint32_t bit = v - base;
            words_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
        low_.clear();
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
                low_.push_back(base +
                               static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
            }
        }
    }

    icm::vector<std::uint32_t> low_;
    std::vector<std::uint64_t> wide_;
    std::vector<std::uint64_t> words_;
    bool ascending_ = true;
};

// The row ids and listed positions of a part search: what it adds to a
// row set one by one.
std::uint64_t listed_entries(const part_matches& match)
{
    if (const auto* ids = std::get_if<id_matches>(&match)) {
        return ids->ids.size();
    }
    if (const auto* listed = std::get_if<listed_matches>(&match)) {
        return listed->count;
    }
    return 0;
}

// What making row sets of a part search reads: its row ids, listed
// positions or words of bits (a rank range is read as bits).
std::uint64_t merge_entries(const part_matches& match)
{
    if (const auto* marked = std::get_if<bit_matches>(&match)) {
        return marked->bits.size();
    }
    if (const auto* ranked = std::get_if<rank_matches>(&match)) {
        return ranked->ranks ? ranked->block_rows / 64 : 0;
    }
    return listed_entries(match);
}

// The matches of one part search over a live block whose rows hold
// consecutive positions from `first_position` on, as bits over its rows or
// as a rank range of its part's rank table.
struct dense_part {
    std::uint64_t first_position = 0;
    std::uint64_t rows = 0;
    const std::vector<std::uint64_t>* bits = nullptr;
    const part_ranks* ranks = nullptr;
    std::uint8_t rank_first = 0;
    std::uint8_t rank_count = 0;
};

// Positions per window of a row set: the values a roaring_window holds.
constexpr unsigned window_shift = 16;
constexpr std::uint64_t window_positions = std::uint64_t{1} << window_shift;
constexpr std::size_t window_words = icm::roaring_window::words;
static_assert(window_words * 64 == window_positions);

// The row sets with every match but the dense parts' added, and the dense
// parts of each row set.
struct row_set_plan {
    icm::vector<icm::roaring> sets;
    std::vector<std::vector<dense_part>> dense;
};

// The 64 bits of the part's rows from `at` on (bits of rows outside the
// part read 0).
std::uint64_t part_word(const dense_part& d, std::int64_t at) noexcept
{
    const auto rows = static_cast<std::int64_t>(d.rows);
    if (at <= -64 || at >= rows) {
        return 0;
    }
    std::uint64_t word = 0;
    if (d.ranks != nullptr) {
        const std::uint8_t* r = d.ranks->ranks.data();
        const std::int64_t from = std::max<std::int64_t>(at, 0);
        const std::int64_t to = std::min<std::int64_t>(at + 64, rows);
        for (std::int64_t p = from; p < to; ++p) {
            if (static_cast<std::uint8_t>(r[p] - d.rank_first) < d.rank_count) {
                word |= std::uint64_t{1} << static_cast<unsigned>(p - at);
            }
        }
        return word;
    }
    const std::vector<std::uint64_t>& bits = *d.bits;
    const auto total = static_cast<std::int64_t>(bits.size()) * 64;
    if (at < 0) {
        word = bits.empty() ? 0 : bits[0] << static_cast<unsigned>(-at);
    } else if (at < total) {
        const auto w = static_cast<std::size_t>(at / 64);
        const auto shift = static_cast<unsigned>(at % 64);
        word = bits[w] >> shift;
        if (shift != 0 && w + 1 < bits.size()) {
            word |= bits[w + 1] << (64 - shift);
        }
    }
    // Bits past the part's rows are not its rows' matches.
    if (at + 64 > rows) {
        word &= (std::uint64_t{1} << static_cast<unsigned>(rows - at)) - 1;
    }
    return word;
}

// The words [first, end) of window `window` that hold rows of the part;
// first == end when it has none there.
std::pair<std::size_t, std::size_t> part_window_words(std::uint64_t window, const dense_part& d) noexcept
{
    const std::uint64_t start = window << window_shift;
    const std::uint64_t lo = std::max(start, d.first_position);
    const std::uint64_t hi = std::min(start + window_positions, d.first_position + d.rows);
    if (lo >= hi) {
        return {0, 0};
    }
    return {static_cast<std::size_t>((lo - start) / 64), static_cast<std::size_t>((hi - start + 63) / 64)};
}

// The bits set in `count` words.
std::uint32_t count_set_bits(const std::uint64_t* words, std::size_t count) noexcept
{
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < count; ++w) {
        total += static_cast<std::uint32_t>(std::popcount(words[w]));
    }
    return total;
}

// Writes the part's matches within window `window`, its words [first, end),
// into the window's words: words below `written` hold other parts' matches
// already and are ORed into, the others are stored whole (bits outside the
// part's rows read 0). Returns how many bits the window gained, so that the
// window is counted as it is written rather than read again.
std::uint32_t render_part(std::uint64_t* words, std::uint64_t window, const dense_part& d, std::size_t first,
                          std::size_t end, std::size_t written) noexcept
{
    const std::uint64_t start = window << window_shift;
    // Word w of the window starts at part row `start + 64 w - first_position`.
    const auto offset = [&](std::size_t w) {
        return static_cast<std::int64_t>(start + 64 * w) - static_cast<std::int64_t>(d.first_position);
    };
    std::uint32_t gained = 0;
    const auto put = [&](std::size_t w, std::uint64_t word) {
        if (w < written) {
            const std::uint64_t before = words[w];
            words[w] = before | word;
            gained += static_cast<std::uint32_t>(std::popcount(words[w]) - std::popcount(before));
        } else {
            words[w] = word;
            gained += static_cast<std::uint32_t>(std::popcount(word));
        }
    };
    std::size_t w = first;
    if (d.ranks != nullptr) {
        // Words wholly inside the part are compared 64 ranks at a time;
        // the part's first and last word, bit by bit.
        for (; w < end && offset(w) < 0; ++w) {
            put(w, part_word(d, offset(w)));
        }
        // Word v lies wholly inside when offset(v) + 64 <= rows, that is
        // for v < (rows + first_position - start) / 64.
        const std::int64_t inside_end =
            static_cast<std::int64_t>(d.rows + d.first_position) - static_cast<std::int64_t>(start);
        const std::size_t whole = inside_end <= 0 ? w : std::clamp(static_cast<std::size_t>(inside_end / 64), w, end);
        const std::size_t split = std::clamp(written, w, whole);
        const std::uint8_t* ranks = d.ranks->ranks.data();
        if (split > w) {
            const std::uint32_t before = count_set_bits(words + w, split - w);
            or_ranked_words(words + w, ranks + offset(w), split - w, d.rank_first, d.rank_count);
            gained += count_set_bits(words + w, split - w) - before;
        }
        if (whole > split) {
            gained += set_ranked_words(words + split, ranks + offset(split), whole - split, d.rank_first, d.rank_count);
        }
        w = whole;
    }
    for (; w < end; ++w) {
        put(w, part_word(d, offset(w)));
    }
    return gained;
}

// The windows that a row set's dense parts reach into, ascending, each
// with the parts that do.
struct window_list {
    std::vector<std::uint64_t> index;
    // Parts of window i: part[first[i]] to part[first[i + 1] - 1].
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> part;
};

window_list list_windows(const std::vector<dense_part>& dense)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reach;
    for (std::size_t k = 0; k < dense.size(); ++k) {
        const dense_part& d = dense[k];
        if (d.rows == 0) {
            continue;
        }
        const std::uint64_t last = (d.first_position + d.rows - 1) >> window_shift;
        for (std::uint64_t w = d.first_position >> window_shift; w <= last; ++w) {
            reach.emplace_back(w, static_cast<std::uint32_t>(k));
        }
    }
    std::sort(reach.begin(), reach.end());
    window_list out;
    out.part.reserve(reach.size());
    for (const auto& [w, k] : reach) {
        if (out.index.empty() || out.index.back() != w) {
            out.index.push_back(w);
            out.first.push_back(static_cast<std::uint32_t>(out.part.size()));
        }
        out.part.push_back(k);
    }
    out.first.push_back(static_cast<std::uint32_t>(out.part.size()));
    return out;
}

// Adds the dense parts of the plan to its row sets: window by window, each
// window's words laid out once, in place (from every part that reaches into
// it; words no part reaches are zeroed, the rest written once), and taken
// into the set as they are.
void add_dense_parts(row_set_plan& plan)
{
    icm::roaring_window_words buffer;
    std::vector<icm::roaring_window> made;
    for (std::size_t p = 0; p < plan.dense.size(); ++p) {
        const std::vector<dense_part>& dense = plan.dense[p];
        if (dense.empty()) {
            continue;
        }
        const window_list l = list_windows(dense);
        made.clear();
        made.reserve(l.index.size());
        for (std::size_t i = 0; i < l.index.size(); ++i) {
            std::uint64_t* words = buffer.data();
            // Words [0, written) hold their final bits or those of the
            // parts rendered so far; the rest are unwritten.
            std::size_t written = 0;
            std::uint32_t count = 0;
            for (std::uint32_t k = l.first[i]; k < l.first[i + 1]; ++k) {
                const dense_part& d = dense[l.part[k]];
                const auto [first, end] = part_window_words(l.index[i], d);
                if (first == end) {
                    continue;
                }
                if (first > written) {
                    std::fill(words + written, words + first, std::uint64_t{0});
                    written = first;
                }
                count += render_part(words, l.index[i], d, first, end, written);
                written = std::max(written, end);
            }
            std::fill(words + written, words + window_words, std::uint64_t{0});
            if (icm::roaring_window w = buffer.take(l.index[i], count); !w.empty()) {
                made.push_back(std::move(w));
            }
        }
        plan.sets[p].add_windows(made);
    }
}

row_set_plan plan_row_sets(const row_id_index& ids, const std::vector<std::size_t>& counts,
                           std::vector<part_matches>& found, std::vector<row_ids>& unindexed)
{
    row_set_plan plan;
    plan.sets.resize(counts.size());
    plan.dense.resize(counts.size());
    row_position_finder finder(ids);
    position_collector positions;
    // Matches given as bits or ranks whose block no longer holds
    // consecutive positions (rows were deleted) go through their row ids.
    row_ids scattered;
    std::size_t next = 0;
    for (std::size_t p = 0; p < counts.size(); ++p) {
        positions.clear();
        std::vector<dense_part>& dense = plan.dense[p];
        std::size_t total = p < unindexed.size() ? unindexed[p].size() : 0;
        for (std::size_t k = 0; k < counts[p]; ++k) {
            total += listed_entries(found[next + k]);
        }
        positions.reserve(total);
        for (std::size_t k = 0; k < counts[p]; ++k) {
            part_matches& match = found[next++];
            std::uint64_t first = 0;
            if (const auto* listed = std::get_if<id_matches>(&match)) {
                positions.add(finder, listed->ids);
                continue;
            }
            if (const auto* listed = std::get_if<listed_matches>(&match)) {
                if (listed->count == 0) {
                    continue;
                }
                // Positions follow from the block's first one while its rows
                // are all live; else each goes through its row id.
                if (finder.find_consecutive(listed->first_id, listed->block_rows, first)) {
                    positions.add_offsets(first, *listed);
                } else {
                    scattered.clear();
                    for_each_listed_position(listed->lists,
                                             [&](std::uint32_t p) { scattered.push_back(listed->first_id + p); });
                    positions.add(finder, scattered);
                }
                continue;
            }
            const auto* ranked = std::get_if<rank_matches>(&match);
            const auto* marked = std::get_if<bit_matches>(&match);
            if (ranked != nullptr && (!ranked->ranks || ranked->ranks->ranks.size() != ranked->block_rows)) {
                continue;
            }
            if (marked != nullptr && marked->bits.empty()) {
                continue;
            }
            const std::uint64_t first_id = ranked != nullptr ? ranked->first_id : marked->first_id;
            const std::uint64_t block_rows = ranked != nullptr ? ranked->block_rows : marked->block_rows;
            if (finder.find_consecutive(first_id, block_rows, first)) {
                dense_part d;
                d.first_position = first;
                if (ranked != nullptr) {
                    d.rows = block_rows;
                    d.ranks = ranked->ranks.get();
                    d.rank_first = ranked->first;
                    d.rank_count = ranked->count;
                } else {
                    d.rows = std::min<std::uint64_t>(block_rows, 64 * marked->bits.size());
                    d.bits = &marked->bits;
                }
                dense.push_back(d);
                continue;
            }
            const std::vector<std::uint64_t> bits =
                ranked != nullptr ? match_bits(match) : std::vector<std::uint64_t>();
            const std::vector<std::uint64_t>& set = ranked != nullptr ? bits : marked->bits;
            scattered.clear();
            for (std::size_t w = 0; w < set.size(); ++w) {
                for (std::uint64_t word = set[w]; word != 0; word &= word - 1) {
                    scattered.push_back(first_id + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
                }
            }
            positions.add(finder, scattered);
        }
        if (p < unindexed.size()) {
            positions.add(finder, unindexed[p]);
        }
        positions.fill(plan.sets[p]);
    }
    return plan;
}

} // namespace

icm::vector<icm::roaring> part_matches_to_row_sets(const row_id_index& ids, const std::vector<std::size_t>& counts,
                                                   std::vector<part_matches>& found, std::vector<row_ids>& unindexed)
{
    row_set_plan plan = plan_row_sets(ids, counts, found, unindexed);
    add_dense_parts(plan);
    return std::move(plan.sets);
}

icm::vector<icm::roaring> row_ids_to_row_sets(const row_id_index& ids, const std::vector<std::size_t>& counts,
                                              std::vector<row_ids>& found, std::vector<row_ids>& unindexed)
{
    std::vector<part_matches> matches;
    matches.reserve(found.size());
    for (row_ids& ids : found) {
        matches.emplace_back(id_matches{std::move(ids)});
    }
    return part_matches_to_row_sets(ids, counts, matches, unindexed);
}

namespace {

// Row ids (or words of position bits) up to which found matches become row
// sets on the calling thread.
constexpr std::uint64_t inline_merge_entries = std::uint64_t{1} << 17;

// Replaces, in each row set, the blocks' matches of the replaced rows with
// the matches of their current values. The caller holds the state lock
// for the positions; the sets are changed after, when `apply` runs.
class replaced_overlay {
public:
    replaced_overlay(const row_id_index& ids, const replaced_matches& replaced)
    {
        if (replaced.ids.empty()) {
            return;
        }
        row_position_finder finder(ids);
        std::uint64_t position = 0;
        dropped_.reserve(replaced.ids.size());
        for (const std::uint64_t id : replaced.ids) {
            if (finder.find(id, position)) {
                dropped_.push_back(position);
            }
        }
        added_.resize(replaced.found.size());
        for (std::size_t p = 0; p < replaced.found.size(); ++p) {
            for (const std::uint64_t id : replaced.found[p]) {
                if (finder.find(id, position)) {
                    added_[p].push_back(position);
                }
            }
        }
    }

    void apply(icm::vector<icm::roaring>& sets) const
    {
        if (dropped_.empty()) {
            return;
        }
        for (std::size_t p = 0; p < sets.size(); ++p) {
            for (const std::uint64_t position : dropped_) {
                sets[p].remove(position);
            }
            if (p < added_.size()) {
                for (const std::uint64_t position : added_[p]) {
                    sets[p].add(position);
                }
            }
        }
    }

private:
    std::vector<std::uint64_t> dropped_;
    std::vector<std::vector<std::uint64_t>> added_;
};

// The row sets of what the searches found. The row-id index is read under
// the container's state lock; the rows of dense parts, resolved to
// positions there, are marked once it is released.
template <typename Found>
icm::vector<icm::roaring> convert_found(const data_container_base& owner, const std::vector<std::size_t>& counts,
                                        std::vector<Found>& found, std::vector<row_ids>& tail,
                                        const replaced_matches& replaced)
{
    if constexpr (std::is_same_v<Found, part_matches>) {
        auto [plan, overlay] = owner.with_state([&] {
            const auto& ids = owner.row_ids();
            auto made = plan_row_sets(ids, counts, found, tail);
            return std::make_pair(std::move(made), replaced_overlay(ids, replaced));
        });
        add_dense_parts(plan);
        overlay.apply(plan.sets);
        return std::move(plan.sets);
    } else {
        return owner.with_state([&] {
            const auto& ids = owner.row_ids();
            auto sets = row_ids_to_row_sets(ids, counts, found, tail);
            replaced_overlay(ids, replaced).apply(sets);
            return sets;
        });
    }
}

template <typename Found>
async::promise<icm::vector<icm::roaring>>
merge_parts(std::shared_ptr<data_container_base> owner, std::vector<std::vector<async::promise<Found>>> parts,
            async::promise<std::vector<row_ids>> unindexed, async::promise<replaced_matches> replaced)
{
    std::vector<std::size_t> counts;
    counts.reserve(parts.size());
    std::vector<async::promise<Found>> all;
    const auto done = [](const auto& p) { return p.is_ready() && !p.has_exception(); };
    bool ready = done(unindexed) && done(replaced);
    for (auto& part : parts) {
        counts.push_back(part.size());
        for (auto& found : part) {
            ready = ready && done(found);
            all.push_back(std::move(found));
        }
    }
    // Every search done already (postings in memory, small results): the
    // row sets are made here, without a hop to a worker and back.
    if (ready) {
        std::vector<Found> found;
        found.reserve(all.size());
        std::uint64_t total = 0;
        for (auto& p : all) {
            found.push_back(p.get());
            if constexpr (std::is_same_v<Found, part_matches>) {
                total += merge_entries(found.back());
            } else {
                total += found.back().size();
            }
        }
        auto tail = unindexed.get();
        for (const auto& t : tail) {
            total += t.size();
        }
        auto over = replaced.get();
        total += over.ids.size();
        if (total <= inline_merge_entries) {
            return async::make_fulfilled_promise(convert_found(*owner, counts, found, tail, over));
        }
        all.clear();
        for (auto& f : found) {
            all.push_back(async::make_fulfilled_promise(std::move(f)));
        }
        unindexed = async::make_fulfilled_promise(std::move(tail));
        replaced = async::make_fulfilled_promise(std::move(over));
    }
    return async::when_all(std::move(all))
        .then(
            [owner, counts, unindexed = std::move(unindexed),
             replaced = std::move(replaced)](std::vector<Found> found) mutable {
                return std::move(unindexed).then(
                    [owner, counts, found = std::move(found),
                     replaced = std::move(replaced)](std::vector<row_ids> tail) mutable {
                        return std::move(replaced).then(
                            [owner, counts, found = std::move(found),
                             tail = std::move(tail)](replaced_matches over) mutable {
                                return convert_found(*owner, counts, found, tail, over);
                            },
                            on_workers());
                    },
                    async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

} // namespace

async::promise<icm::vector<icm::roaring>> merge_row_id_parts(std::shared_ptr<data_container_base> owner,
                                                             std::vector<std::vector<row_ids_promise>> parts,
                                                             async::promise<std::vector<row_ids>> unindexed,
                                                             async::promise<replaced_matches> replaced)
{
    return merge_parts<row_ids>(std::move(owner), std::move(parts), std::move(unindexed), std::move(replaced));
}

async::promise<icm::vector<icm::roaring>> merge_part_matches(std::shared_ptr<data_container_base> owner,
                                                             std::vector<std::vector<part_matches_promise>> parts,
                                                             async::promise<std::vector<row_ids>> unindexed,
                                                             async::promise<replaced_matches> replaced)
{
    return merge_parts<part_matches>(std::move(owner), std::move(parts), std::move(unindexed), std::move(replaced));
}

async::promise<row_sets> inverted_index_holder::run_query(const query_core::inverted_index_search_info& info)
{
    const nd::dtype dtype = column_dtype();
    if (dtype == nd::dtype::str || dtype == nd::dtype::object || dtype == nd::dtype::bytes) {
        throw nd::non_numeric_dtype(std::string(nd::dtype_name(dtype)));
    }
    if (target_ != target::numeric) {
        throw std::bad_variant_access();
    }
    auto holder = self();
    auto owner = owner_state();
    return visit_key_type(dtype, [&](auto key) -> async::promise<row_sets> {
        using T = decltype(key);
        if constexpr (std::is_same_v<T, std::string>) {
            throw nd::non_numeric_dtype("str");
        } else {
            return run_value_query<T>(holder, owner, info);
        }
    });
}

namespace {

// The rows of each query list holding one of its texts as a key: a whole
// text of an exact-text holder, a token of the others (the rows read from
// the column are indexed with the holder's own rules).
async::promise<row_sets> search_keys(inverted_index_holder& holder, const query_core::text_search_info& info)
{
    auto owner = holder.owner_state();
    auto snapshot = std::make_shared<const search_snapshot>(take_snapshot(holder, *owner));
    const auto loader = holder.postings_loader(snapshot->blocks);
    const auto kind = static_cast<std::int32_t>(holder.kind());
    auto parts = lookup_tokens(posting_blocks(snapshot->blocks), info, kind, loader, true);
    // The keys of each query list, for the rows read from the column.
    auto terms =
        std::make_shared<std::vector<std::vector<std::string>>>(info.query_texts.begin(), info.query_texts.end());
    parts.resize(info.query_texts.size());
    // The rows each query list's terms find among rows read from the column.
    const auto match_terms = [terms](const icm::index_mapping_t<std::uint64_t>& ids,
                                     const block_result_ptr<std::string>& map) {
        std::vector<row_ids> out(terms->size());
        if (!map) {
            return out;
        }
        for (std::size_t i = 0; i < terms->size(); ++i) {
            for (const auto& term : (*terms)[i]) {
                if (const auto it = map->hashmap.find(term); it != map->hashmap.end()) {
                    append_postings(it->second, ids, out[i]);
                }
            }
        }
        return out;
    };
    auto unindexed =
        snapshot->unindexed_count == 0
            ? async::make_fulfilled_promise(std::vector<row_ids>(terms->size()))
            : index_read_values<std::string>(read_unindexed(holder, *snapshot), kind)
                  .then([snapshot, match_terms](
                            block_result_ptr<std::string> map) { return match_terms(snapshot->unindexed_ids, map); },
                        on_workers());
    auto replaced =
        snapshot->replaced.empty()
            ? async::make_fulfilled_promise(replaced_matches{})
            : index_read_values<std::string>(read_replaced(holder, *snapshot), kind)
                  .then(
                      [snapshot, match_terms](block_result_ptr<std::string> map) {
                          return replaced_matches{snapshot->replaced.ids, match_terms(snapshot->replaced_ids, map)};
                      },
                      on_workers());
    return merge_row_id_parts(std::move(owner), std::move(parts), std::move(unindexed), std::move(replaced));
}

// The distinct tokens of every query text, each searched once, and for each
// text the tokens it needs.
struct word_query {
    // One list per distinct token, holding that token alone.
    query_core::text_search_info tokens;
    // Per query list, per text: the positions of its tokens in `tokens`,
    // ascending; empty for a text without a token, which matches no row.
    std::vector<std::vector<std::vector<std::size_t>>> needed;
};

word_query words_of(const query_core::text_search_info& info)
{
    word_query q;
    q.tokens.column_name = info.column_name;
    q.tokens.mode = info.mode;
    std::map<std::string, std::size_t> slot;
    q.needed.reserve(info.query_texts.size());
    for (const auto& texts : info.query_texts) {
        auto& list = q.needed.emplace_back();
        list.reserve(texts.size());
        for (const auto& text : texts) {
            auto& needs = list.emplace_back();
            for (auto& token : tokenize(text)) {
                const auto [at, fresh] = slot.try_emplace(token, q.tokens.query_texts.size());
                if (fresh) {
                    q.tokens.query_texts.push_back({std::move(token)});
                }
                needs.push_back(at->second);
            }
            std::sort(needs.begin(), needs.end());
            needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
        }
    }
    return q;
}

// Per query list, the rows holding every token of one of its texts.
row_sets rows_with_every_word(const std::vector<std::vector<std::vector<std::size_t>>>& needed,
                              const row_sets& per_token)
{
    row_sets out;
    out.reserve(needed.size());
    for (const auto& list : needed) {
        icm::roaring rows;
        for (const auto& needs : list) {
            if (needs.empty()) {
                continue;
            }
            icm::roaring all = per_token.at(needs.front());
            for (std::size_t k = 1; k < needs.size() && !all.empty(); ++k) {
                all &= per_token.at(needs[k]);
            }
            rows |= all;
        }
        out.push_back(std::move(rows));
    }
    return out;
}

} // namespace

async::promise<row_sets> inverted_index_holder::run_query(const query_core::text_search_info& info)
{
    if (target_ != target::text) {
        throw std::bad_variant_access();
    }
    if (kind_ == morvenic_core::morvenic_index_type::exact_text) {
        return search_keys(*this, info);
    }
    // A text matches the rows holding every one of its tokens, in any order.
    auto query = std::make_shared<const word_query>(words_of(info));
    if (query->tokens.query_texts.empty()) {
        return async::make_fulfilled_promise(rows_with_every_word(query->needed, {}));
    }
    return search_keys(*this, query->tokens)
        .then([query](row_sets per_token) { return rows_with_every_word(query->needed, per_token); }, on_workers());
}

} // namespace morvenic::impl
