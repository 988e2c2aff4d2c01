#include "morvenic/index/inverted/posting/block_lookup.hpp"

#include <algorithm>
#include <bit>
#include <immintrin.h>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "base/assert.hpp"
#include "base/cpu_features.hpp"
#include "icm/vector.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/posting_map.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

namespace {

using op_t = query_core::relational_operator;

std::string_view bytes_of(const nd::array& a)
{
    const auto d = a.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Element 0 of a stored start or end key.
template <typename T>
T first_key(const nd::array& a)
{
    if constexpr (std::is_same_v<T, std::string>) {
        if (a.ndim() == 0) {
            return std::string(bytes_of(a));
        }
        const nd::array element = a[0];
        return std::string(bytes_of(element));
    } else {
        return a.template value<T>(0);
    }
}

// The sorted keys of a loaded part, read in place when they are laid out as
// T, otherwise converted once. Text keys are views into the loaded elements,
// which `owners` keeps alive for the search.
template <typename T>
struct part_keys {
    icm::vector<T> converted;
    std::span<const T> keys;

    explicit part_keys(const nd::array& stored)
    {
        const std::uint64_t n = stored.size();
        if (stored.dtype() == nd::dtype_of_v<T> && stored.ndim() == 1 && stored.is_contiguous() &&
            stored.data().size() == n * sizeof(T)) {
            // Read in place unless the bytes lie off T's alignment.
            keys = nd::aligned_elements(stored, converted);
            return;
        }
        converted.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            converted.push_back(stored.template value<T>(i));
        }
        keys = converted;
    }
};

template <>
struct part_keys<std::string> {
    std::vector<nd::array> owners;
    std::vector<std::string_view> views;
    std::span<const std::string_view> keys;

    explicit part_keys(const nd::array& stored)
    {
        const std::uint64_t n = stored.size();
        owners.reserve(n);
        views.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            owners.push_back(stored[i]);
            views.push_back(bytes_of(owners.back()));
        }
        keys = views;
    }
};

template <typename T>
bool any_nan(const icm::vector<T>& values, std::size_t used)
{
    for (std::size_t i = 0; i < used; ++i) {
        if (is_nan_key(values[i])) {
            return true;
        }
    }
    return false;
}

std::size_t values_used(op_t op)
{
    return op == op_t::between ? 2 : 1;
}

bool is_lookup_operator(op_t op)
{
    const auto code = static_cast<std::int32_t>(op);
    return code >= 0 && code <= 5;
}

[[noreturn]] void damaged(const std::string& what)
{
    throw morvenic::exception("The index part is damaged: " + what + ".");
}

// Block position to row id, with the common layouts (all rows of a range,
// a slice, an explicit list) read without a call per position.
class block_row_reader {
public:
    using mapping = icm::index_mapping_t<std::uint64_t>;

    explicit block_row_reader(const mapping& rows) : rows_(rows), size_(rows.size())
    {
        switch (rows.kind()) {
        case mapping::trivial_kind: step_ = 1; break;
        case mapping::slice_kind:
            start_ = rows.slice_start();
            step_ = rows.slice_step();
            break;
        case mapping::list_kind: list_ = rows.list_values().data(); break;
        default: break;
        }
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // Position below size().
    [[nodiscard]] std::uint64_t operator[](std::uint64_t position) const noexcept
    {
        if (list_ != nullptr) {
            return list_[position];
        }
        if (step_ != 0) {
            return start_ + position * step_;
        }
        return rows_[static_cast<std::size_t>(position)];
    }

private:
    const mapping& rows_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t step_ = 0;
    const std::uint64_t* list_ = nullptr;
};

// The stored position lists of keys [first, last) of a part, read once,
// and how many positions they hold.
struct key_lists {
    std::vector<nd::array> lists;
    std::uint64_t total = 0;
};

key_lists gather_lists(const nd::array& doc_ids, std::uint64_t first, std::uint64_t last)
{
    key_lists out;
    out.lists.reserve(static_cast<std::size_t>(last - first));
    for (std::uint64_t k = first; k < last; ++k) {
        const nd::array& positions = out.lists.emplace_back(doc_ids[k]);
        out.total += positions.ndim() == 0 ? 1 : positions.size();
    }
    return out;
}

// Calls `emit(position)` for every position of the lists, each checked
// against the block's row count.
template <typename Emit>
void walk_positions(const key_lists& keys, std::uint64_t block_size, Emit&& emit)
{
    const auto outside = [&](std::int32_t position) {
        damaged("row position " + std::to_string(position) + " is outside its block of " + std::to_string(block_size) +
                " rows");
    };
    icm::vector<std::int32_t> copy;
    for (const nd::array& positions : keys.lists) {
        const std::uint64_t count = positions.ndim() == 0 ? 1 : positions.size();
        // Stored lists are read in place (or from an aligned copy when they
        // lie off int32's alignment); any other layout one by one.
        if (positions.ndim() == 1 && positions.dtype() == nd::dtype::int32 && positions.is_contiguous() &&
            !positions.is_null_value() && positions.data().size() == count * sizeof(std::int32_t)) {
            for (const std::int32_t position : nd::aligned_elements(positions, copy)) {
                if (position < 0 || static_cast<std::uint64_t>(position) >= block_size) {
                    outside(position);
                }
                emit(static_cast<std::uint64_t>(position));
            }
            continue;
        }
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::int32_t position = positions.template value<std::int32_t>(j);
            if (position < 0 || static_cast<std::uint64_t>(position) >= block_size) {
                outside(position);
            }
            emit(static_cast<std::uint64_t>(position));
        }
    }
}

// Appends the rows of the lists' positions.
void append_rows(row_ids& out, const key_lists& keys, const icm::index_mapping_t<std::uint64_t>& block_rows)
{
    const block_row_reader rows(block_rows);
    out.reserve(out.size() + static_cast<std::size_t>(keys.total));
    walk_positions(keys, rows.size(), [&](std::uint64_t position) { out.push_back(rows[position]); });
}

// The smallest and largest of `count` (at least one) positions, and
// whether each exceeds the one before it.
struct position_span {
    std::int32_t low;
    std::int32_t high;
    bool ascending;
};

position_span span_of_baseline(const std::int32_t* p, std::size_t count) noexcept
{
    position_span s{p[0], p[0], true};
    for (std::size_t i = 1; i < count; ++i) {
        s.low = std::min(s.low, p[i]);
        s.high = std::max(s.high, p[i]);
        s.ascending = s.ascending && p[i - 1] < p[i];
    }
    return s;
}

// The same, eight positions at a time, where the processor has AVX2.
__attribute__((target("avx2"))) position_span span_of_avx2(const std::int32_t* p, std::size_t count) noexcept
{
    __m256i low = _mm256_set1_epi32(p[0]);
    __m256i high = low;
    __m256i rising = _mm256_set1_epi32(-1);
    std::size_t i = 0;
    // Each step compares positions i to i + 7 with their successors.
    for (; i + 9 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        low = _mm256_min_epi32(low, v);
        high = _mm256_max_epi32(high, v);
        rising = _mm256_and_si256(rising, _mm256_cmpgt_epi32(next, v));
    }
    alignas(32) std::int32_t lows[8];
    alignas(32) std::int32_t highs[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
    position_span s{*std::min_element(lows, lows + 8), *std::max_element(highs, highs + 8),
                    _mm256_movemask_epi8(rising) == -1};
    // The rest, each with the one before it.
    for (std::size_t j = std::max<std::size_t>(i, 1); j < count; ++j) {
        s.low = std::min(s.low, p[j]);
        s.high = std::max(s.high, p[j]);
        s.ascending = s.ascending && p[j - 1] < p[j];
    }
    return s;
}

position_span span_of(const std::int32_t* p, std::size_t count) noexcept
{
    const bool has_avx2 = base::cpu_features().avx2;
    if (!has_avx2) {
        return span_of_baseline(p, count);
    }
    const position_span s = span_of_avx2(p, count);
#if defined(MORVENIC_CHECKS)
    // The wide walk gives what the plain one does.
    const position_span plain = span_of_baseline(p, count);
    MORVENIC_DEBUG_ASSERT(s.low == plain.low && s.high == plain.high && s.ascending == plain.ascending,
                          "the eight-wide span of a position list differs from the plain one");
#endif
    return s;
}

// Checks every position of the lists against the block's row count, as a
// search that keeps the lists themselves must before handing them on.
// Whether the positions, read list after list, strictly ascend.
bool check_positions(const key_lists& keys, std::uint64_t block_size)
{
    bool ascending = true;
    bool any = false;
    std::int32_t last = 0;
    icm::vector<std::int32_t> copy;
    for (const nd::array& positions : keys.lists) {
        const std::uint64_t count = positions.ndim() == 0 ? 1 : positions.size();
        if (count == 0) {
            continue;
        }
        if (positions.ndim() == 1 && positions.dtype() == nd::dtype::int32 && positions.is_contiguous() &&
            !positions.is_null_value() && positions.data().size() == count * sizeof(std::int32_t)) {
            const std::int32_t* p = nd::aligned_elements(positions, copy).data();
            const position_span s = span_of(p, static_cast<std::size_t>(count));
            if (s.low < 0 || static_cast<std::uint64_t>(s.high) >= block_size) {
                // The walk names the first position outside.
                walk_positions(key_lists{{positions}, count}, block_size, [](std::uint64_t) {});
            }
            ascending = ascending && s.ascending && (!any || last < p[0]);
            last = p[count - 1];
            any = true;
            continue;
        }
        walk_positions(key_lists{{positions}, count}, block_size, [](std::uint64_t) {});
        ascending = false;
    }
    return ascending;
}

// Sets bit p of `bits` for the lists' positions.
void mark_rows(std::vector<std::uint64_t>& bits, const key_lists& keys, std::uint64_t block_size)
{
    bits.assign(static_cast<std::size_t>((block_size + 63) / 64), 0);
    std::uint64_t* words = bits.data();
    walk_positions(keys, block_size,
                   [words](std::uint64_t position) { words[position >> 6] |= std::uint64_t{1} << (position & 63); });
}

// A rank range of a part's table: ranks are 1 + a key index and a table
// holds at most part_ranks::most_keys keys, so the keys [first, last)
// searched must fit a byte's ranks, or the range would wrap and mark other
// keys' rows.
void check_rank_range(std::pair<std::uint64_t, std::uint64_t> keys, const part_ranks& table)
{
    MORVENIC_DEBUG_ASSERT(keys.first < keys.second && keys.second <= part_ranks::most_keys,
                          "a rank search reaches past the keys a rank table holds");
    MORVENIC_DEBUG_ASSERT(table.key_starts.empty() || (keys.second < table.key_starts.size() &&
                                                       table.key_starts[keys.first] <= table.key_starts[keys.second]),
                          "a rank table's key starts do not ascend");
    static_cast<void>(keys);
    static_cast<void>(table);
}

// The words of ranked positions 64 * w on, for w in [0, words): bit i set
// when the rank at 64 * w + i lies in [first, first + count). One unsigned
// comparison per byte, sixteen bytes at a time: x - first >= count exactly
// when max(x - first, count) == x - first.
// With `Or` the words are ORed into `bits` instead of stored. Returns the
// bits set in the words given (as stored, or as ORed in).
template <bool Or>
std::uint32_t mark_ranked_sse2(std::uint64_t* bits, const std::uint8_t* r, std::size_t words, std::uint8_t first,
                               std::uint8_t count) noexcept
{
    const __m128i base = _mm_set1_epi8(static_cast<char>(first));
    const __m128i bound = _mm_set1_epi8(static_cast<char>(count));
    std::uint32_t marked = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t outside = 0;
        for (unsigned q = 0; q < 4; ++q) {
            const __m128i v =
                _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + w * 64 + q * 16)), base);
            const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, bound), v)));
            outside |= static_cast<std::uint64_t>(mask & 0xFFFFu) << (q * 16);
        }
        if constexpr (Or) {
            bits[w] |= ~outside;
        } else {
            bits[w] = ~outside;
        }
        marked += static_cast<std::uint32_t>(std::popcount(~outside));
    }
    return marked;
}

// The same, thirty-two bytes at a time, where the processor has AVX2 (every
// such processor counts bits in one instruction too).
template <bool Or>
__attribute__((target("avx2,popcnt"))) std::uint32_t mark_ranked_avx2(std::uint64_t* bits, const std::uint8_t* r,
                                                                      std::size_t words, std::uint8_t first,
                                                                      std::uint8_t count) noexcept
{
    const __m256i base = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i bound = _mm256_set1_epi8(static_cast<char>(count));
    std::uint32_t marked = 0;
    for (std::size_t w = 0; w < words; ++w) {
        const __m256i low = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + w * 64)), base);
        const __m256i high =
            _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + w * 64 + 32)), base);
        const auto low_out =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(low, bound), low)));
        const auto high_out =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(high, bound), high)));
        const std::uint64_t inside =
            ~(static_cast<std::uint64_t>(low_out) | (static_cast<std::uint64_t>(high_out) << 32));
        if constexpr (Or) {
            bits[w] |= inside;
        } else {
            bits[w] = inside;
        }
        marked += static_cast<std::uint32_t>(__builtin_popcountll(inside));
    }
    return marked;
}

// The first row id of a block whose rows are consecutive row ids.
std::optional<std::uint64_t> consecutive_first_id(const icm::index_mapping_t<std::uint64_t>& rows)
{
    using mapping = icm::index_mapping_t<std::uint64_t>;
    if (rows.size() == 0) {
        return std::nullopt;
    }
    if (rows.kind() == mapping::trivial_kind) {
        return std::uint64_t{0};
    }
    if (rows.kind() == mapping::slice_kind && rows.slice_step() == 1) {
        return static_cast<std::uint64_t>(rows.slice_start());
    }
    return std::nullopt;
}

// Bits pay off from one match in this many rows of the block on.
constexpr std::uint64_t dense_every = 32;

template <typename T>
bool pred_equal(const icm::vector<T>& v, const T& start, const T& end)
{
    return start <= v[0] && v[0] <= end;
}
template <typename T>
bool pred_between(const icm::vector<T>& v, const T& start, const T& end)
{
    return !(v[0] > end) && !(start > v[1]);
}
template <typename T>
bool pred_less(const icm::vector<T>& v, const T& start, const T&)
{
    return start < v[0];
}
template <typename T>
bool pred_less_equal(const icm::vector<T>& v, const T& start, const T&)
{
    return start <= v[0];
}
template <typename T>
bool pred_greater(const icm::vector<T>& v, const T&, const T& end)
{
    return end > v[0];
}
template <typename T>
bool pred_greater_equal(const icm::vector<T>& v, const T&, const T& end)
{
    return end >= v[0];
}
template <typename T>
bool pred_none(const icm::vector<T>&, const T&, const T&)
{
    return false;
}

async::continuation_target search_target()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

// The keys [first, last) of a part that a search reads; none when it reads
// no key.
using key_range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

template <typename T>
key_range matching_keys(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state);
template <typename T>
row_ids lookup_in_lists(const part_search_state<T>& state, const key_lists& lists);
template <typename T>
part_matches match_in_lists(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state,
                            std::pair<std::uint64_t, std::uint64_t> keys, key_lists lists);

// The search of `keys`, the part's keys that matching_keys found for
// `state`, when they hold many positions and the part's rank table is kept
// already: it reads neither their lists nor their positions, the row set
// is marked from the table. None when the part has no table kept, its
// block's rows are not consecutive ids or the keys hold few positions.
template <typename T>
std::optional<part_matches> ranked_matches(const std::tuple<nd::array, nd::array>& loaded,
                                           const part_search_state<T>& state,
                                           std::pair<std::uint64_t, std::uint64_t> keys)
{
    if (!state.ranks || !state.part) {
        return std::nullopt;
    }
    const auto first_id = consecutive_first_id(state.block_rows);
    if (!first_id) {
        return std::nullopt;
    }
    const std::uint64_t block_size = state.block_rows.size();
    auto table = state.ranks(*state.part, std::get<1>(loaded), block_size, false);
    if (!table || table->ranks.size() != block_size || table->key_starts.size() <= keys.second) {
        return std::nullopt;
    }
    check_rank_range(keys, *table);
    const std::uint64_t total = table->key_starts[keys.second] - table->key_starts[keys.first];
    if (total * dense_every < block_size) {
        return std::nullopt;
    }
    // Ranks are 1 + the key index, below 256 by construction.
    return part_matches(rank_matches{*first_id, block_size, std::move(table), static_cast<std::uint8_t>(keys.first + 1),
                                     static_cast<std::uint8_t>(keys.second - keys.first)});
}

// The search of `keys`, the part's keys matching_keys found for `state`,
// whose lists are `lists`.
template <typename T, bool Matches>
auto search_lists(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state,
                  std::pair<std::uint64_t, std::uint64_t> keys, key_lists lists)
{
    if constexpr (Matches) {
        return match_in_lists<T>(loaded, state, keys, std::move(lists));
    } else {
        return lookup_in_lists<T>(state, lists);
    }
}

// The search of the part's keys matching `state`, none when no key does.
template <typename T, bool Matches>
auto search_keys(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state)
{
    using found_t = decltype(search_lists<T, Matches>(loaded, state, {}, key_lists{}));
    const auto keys = matching_keys<T>(loaded, state);
    if (!keys) {
        return found_t{};
    }
    if constexpr (Matches) {
        if (auto ranked = ranked_matches<T>(loaded, state, *keys)) {
            return std::move(*ranked);
        }
    }
    return search_lists<T, Matches>(loaded, state, *keys, gather_lists(std::get<1>(loaded), keys->first, keys->second));
}

// A search of postings already in memory that reads at most this many keys
// and positions runs on the calling thread: handing it to a worker and
// waking the caller again costs more than the search itself.
constexpr std::uint64_t inline_search_keys = 256;
constexpr std::uint64_t inline_search_positions = std::uint64_t{1} << 16;

// Loads `part` and chains its search: at once when the part is in memory
// and the search is small, else on a worker.
template <typename T, bool Matches>
auto search_part(const inverted_data_t& part, part_search_state<T> state, const part_loader& fetch)
{
    using found_t = decltype(search_keys<T, Matches>(std::declval<const std::tuple<nd::array, nd::array>&>(), state));
    auto fetched = fetch(part);
    if (fetched.is_ready() && !fetched.has_exception()) {
        auto loaded = fetched.get();
        try {
            // The keys and lists read to size the search serve it as well.
            const auto keys = matching_keys<T>(loaded, state);
            if (!keys) {
                return async::make_fulfilled_promise(found_t{});
            }
            if constexpr (Matches) {
                if (auto ranked = ranked_matches<T>(loaded, state, *keys)) {
                    return async::make_fulfilled_promise(std::move(*ranked));
                }
            }
            if (keys->second - keys->first <= inline_search_keys) {
                auto lists = gather_lists(std::get<1>(loaded), keys->first, keys->second);
                if (lists.total <= inline_search_positions) {
                    return async::make_fulfilled_promise(
                        search_lists<T, Matches>(loaded, state, *keys, std::move(lists)));
                }
            }
        } catch (...) {
            return async::make_error_promise<found_t>(std::current_exception());
        }
        fetched = async::make_fulfilled_promise(std::move(loaded));
    }
    return std::move(fetched).then(
        [state = std::move(state)](std::tuple<nd::array, nd::array>&& loaded) {
            return search_keys<T, Matches>(loaded, state);
        },
        search_target());
}

} // namespace

namespace {

// The keys [first, last) of the loaded part that satisfy the state's
// operator; none for an operator outside 0 to 5, too few or NaN values.
template <typename T>
key_range matching_keys(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state)
{
    const op_t op = state.op;
    if (!is_lookup_operator(op) || state.values.size() < values_used(op) || any_nan(state.values, values_used(op))) {
        return std::nullopt;
    }
    const auto& [stored_keys, doc_ids] = loaded;
    const part_keys<T> part(stored_keys);
    const auto keys = part.keys;
    const std::uint64_t n = keys.size();
    if (n == 0) {
        return std::nullopt;
    }
    if (doc_ids.size() < n) {
        damaged(std::to_string(n) + " keys but postings for " + std::to_string(doc_ids.size()));
    }

    using key_view = typename decltype(part.keys)::value_type;
    const key_view x(state.values[0]);
    const auto begin = keys.begin();
    const auto lower = std::lower_bound(begin, keys.end(), x);
    const std::uint64_t l = static_cast<std::uint64_t>(lower - begin);
    if (l == n) {
        if (op == op_t::less || op == op_t::less_or_equal) {
            return std::pair<std::uint64_t, std::uint64_t>{0, n};
        }
        return std::nullopt;
    }
    const std::uint64_t h = static_cast<std::uint64_t>(std::upper_bound(lower, keys.end(), x) - begin);
    MORVENIC_DEBUG_ASSERT(l <= h && h <= n, "the keys equal to a value lie outside the part's keys");
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    switch (op) {
    case op_t::equal: first = l, last = h; break;
    case op_t::between: {
        const key_view y(state.values[1]);
        first = l;
        last = static_cast<std::uint64_t>(std::upper_bound(lower, keys.end(), y) - begin);
        break;
    }
    case op_t::less: first = 0, last = l; break;
    case op_t::less_or_equal: first = 0, last = h; break;
    case op_t::greater: first = h, last = n; break;
    case op_t::greater_or_equal: first = l, last = n; break;
    default: break;
    }
    if (first < last) {
        MORVENIC_DEBUG_ASSERT(last <= n, "a key range reaches past the part's keys");
        return std::pair<std::uint64_t, std::uint64_t>{first, last};
    }
    return std::nullopt;
}

} // namespace

namespace {

template <typename T>
row_ids lookup_in_lists(const part_search_state<T>& state, const key_lists& lists)
{
    row_ids out;
    append_rows(out, lists, state.block_rows);
    return out;
}

template <typename T>
part_matches match_in_lists(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state,
                            std::pair<std::uint64_t, std::uint64_t> keys, key_lists lists)
{
    const std::uint64_t block_size = state.block_rows.size();
    const auto first_id = consecutive_first_id(state.block_rows);
    if (first_id) {
        if (lists.total * dense_every >= block_size) {
            auto ranks =
                state.ranks && state.part ? state.ranks(*state.part, std::get<1>(loaded), block_size, true) : nullptr;
            if (ranks && ranks->ranks.size() == block_size) {
                // Ranks are 1 + the key index, below 256 by construction;
                // the rows are marked when the row set is made.
                check_rank_range(keys, *ranks);
                return part_matches(rank_matches{*first_id, block_size, std::move(ranks),
                                                 static_cast<std::uint8_t>(keys.first + 1),
                                                 static_cast<std::uint8_t>(keys.second - keys.first)});
            }
            bit_matches out{*first_id, block_size, {}};
            mark_rows(out.bits, lists, block_size);
            return part_matches(std::move(out));
        }
        listed_matches out{*first_id, block_size, {}, lists.total, check_positions(lists, block_size)};
        out.lists = std::move(lists.lists);
        return part_matches(std::move(out));
    }
    id_matches out;
    append_rows(out.ids, lists, state.block_rows);
    return part_matches(std::move(out));
}

} // namespace

template <typename T>
row_ids lookup_in_part(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state)
{
    return search_keys<T, false>(loaded, state);
}

template <typename T>
part_matches match_in_part(const std::tuple<nd::array, nd::array>& loaded, const part_search_state<T>& state)
{
    return search_keys<T, true>(loaded, state);
}

part_ranks make_part_ranks(const nd::array& doc_ids, std::uint64_t block_rows)
{
    part_ranks out;
    const std::uint64_t n = doc_ids.ndim() == 0 ? 0 : doc_ids.size();
    if (n == 0 || n > part_ranks::most_keys) {
        return out;
    }
    std::vector<std::uint8_t> ranks(static_cast<std::size_t>(block_rows), 0);
    std::vector<std::uint64_t> starts;
    starts.reserve(static_cast<std::size_t>(n + 1));
    starts.push_back(0);
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto rank = static_cast<std::uint8_t>(k + 1);
        bool shared = false;
        const key_lists lists = gather_lists(doc_ids, k, k + 1);
        walk_positions(lists, block_rows, [&](std::uint64_t position) {
            std::uint8_t& at = ranks[static_cast<std::size_t>(position)];
            shared = shared || (at != 0 && at != rank);
            at = rank;
        });
        if (shared) {
            return out;
        }
        starts.push_back(starts.back() + lists.total);
    }
    // One start per key and one past them; ranks name keys only.
    MORVENIC_DEBUG_ASSERT(starts.size() == n + 1, "a rank table's key starts do not match its keys");
    MORVENIC_DEBUG_ASSERT(std::all_of(ranks.begin(), ranks.end(), [n](std::uint8_t r) { return r <= n; }),
                          "a rank table names a key the part does not hold");
    out.ranks = std::move(ranks);
    out.key_starts = std::move(starts);
    return out;
}

void mark_ranked(std::vector<std::uint64_t>& bits, const std::vector<std::uint8_t>& ranks, std::uint8_t first,
                 std::uint8_t count, rank_compare how)
{
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    const std::size_t n = ranks.size();
    bits.assign((n + 63) / 64, 0);
    const std::uint8_t* r = ranks.data();
    const std::size_t whole = n / 64;
    if (has_avx2 && how == rank_compare::widest) {
        mark_ranked_avx2<false>(bits.data(), r, whole, first, count);
    } else {
        mark_ranked_sse2<false>(bits.data(), r, whole, first, count);
    }
    for (std::size_t p = whole * 64; p < n; ++p) {
        if (static_cast<std::uint8_t>(r[p] - first) < count) {
            bits[p >> 6] |= std::uint64_t{1} << (p & 63);
        }
    }
}

void or_ranked_words(std::uint64_t* words, const std::uint8_t* r, std::size_t count, std::uint8_t first, std::uint8_t n,
                     rank_compare how) noexcept
{
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    if (has_avx2 && how == rank_compare::widest) {
        mark_ranked_avx2<true>(words, r, count, first, n);
    } else {
        mark_ranked_sse2<true>(words, r, count, first, n);
    }
}

std::uint32_t set_ranked_words(std::uint64_t* words, const std::uint8_t* r, std::size_t count, std::uint8_t first,
                               std::uint8_t n, rank_compare how) noexcept
{
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    if (has_avx2 && how == rank_compare::widest) {
        return mark_ranked_avx2<false>(words, r, count, first, n);
    }
    return mark_ranked_sse2<false>(words, r, count, first, n);
}

std::vector<std::uint64_t> match_bits(const part_matches& m)
{
    if (const auto* ranked = std::get_if<rank_matches>(&m); ranked != nullptr && ranked->ranks) {
        std::vector<std::uint64_t> bits;
        mark_ranked(bits, ranked->ranks->ranks, ranked->first, ranked->count);
        return bits;
    }
    if (const auto* marked = std::get_if<bit_matches>(&m)) {
        return marked->bits;
    }
    return {};
}

template <typename T>
relevance_predicate<T> generate_relevance_predicate(op_t op)
{
    switch (op) {
    case op_t::equal: return &pred_equal<T>;
    case op_t::between: return &pred_between<T>;
    case op_t::less: return &pred_less<T>;
    case op_t::less_or_equal: return &pred_less_equal<T>;
    case op_t::greater: return &pred_greater<T>;
    case op_t::greater_or_equal: return &pred_greater_equal<T>;
    default: return &pred_none<T>;
    }
}

namespace {

template <typename T, bool Matches>
auto lookup_parts(const indexed_block_list& blocks, const icm::vector<T>& values, op_t op, const part_loader& fetch,
                  const part_rank_source& ranks)
{
    std::vector<std::conditional_t<Matches, part_matches_promise, row_ids_promise>> out;
    // Reading past the list is never done: too few values, a reversed
    // between, or an unexpected pair find nothing. A NaN value equals,
    // bounds and orders nothing, as in the query language's comparisons.
    if (!is_lookup_operator(op) || values.size() < values_used(op)) {
        return out;
    }
    if (values.size() == 2 && (op != op_t::between || values[1] < values[0])) {
        return out;
    }
    if (any_nan(values, values_used(op))) {
        return out;
    }
    const relevance_predicate<T> relevant = generate_relevance_predicate<T>(op);
    const T& x = values[0];
    for (const posting_block& block : blocks) {
        if (!block.data) {
            continue;
        }
        const inverted_hmaps_t& data = *block.data;
        const T block_end = first_key<T>(data.endToken);
        if (!relevant(values, first_key<T>(data.startToken), block_end)) {
            continue;
        }
        const auto& parts = data.invertedIndexData;
        const std::size_t n = parts.size();
        icm::vector<T> part_start(n);
        icm::vector<T> part_end(n);
        for (std::size_t p = 0; p < n; ++p) {
            part_start[p] = first_key<T>(parts[p].startToken);
            part_end[p] = first_key<T>(parts[p].endToken);
        }
        // The first part that does not end below x.
        const std::size_t lb = static_cast<std::size_t>(
            std::partition_point(part_end.begin(), part_end.end(), [&](const T& e) { return e < x; }) -
            part_end.begin());
        std::size_t first = 0;
        std::size_t last = 0;
        if (lb == n) {
            if ((op == op_t::less || op == op_t::less_or_equal) && x > block_end) {
                last = n;
            }
        } else {
            switch (op) {
            case op_t::equal: first = lb, last = lb + 1; break;
            case op_t::less:
            case op_t::less_or_equal: first = 0, last = lb + 1; break;
            case op_t::greater:
            case op_t::greater_or_equal: first = lb, last = n; break;
            case op_t::between:
                first = lb;
                last = static_cast<std::size_t>(
                    std::partition_point(part_start.begin() + static_cast<std::ptrdiff_t>(lb), part_start.end(),
                                         [&](const T& s) { return !(s > values[1]); }) -
                    part_start.begin());
                break;
            default: break;
            }
        }
        // The parts searched are a range of the block's parts.
        MORVENIC_DEBUG_ASSERT(first <= last && last <= n, "a part range reaches past the block's parts");
        for (std::size_t p = first; p < last; ++p) {
            if (!relevant(values, part_start[p], part_end[p])) {
                continue;
            }
            // The search holds the part through its block's data, which
            // the caller's list may release before the search is done.
            part_search_state<T> state{block.rows, values, op,
                                       std::shared_ptr<const inverted_data_t>(block.data, &parts[p]), ranks};
            out.push_back(search_part<T, Matches>(parts[p], std::move(state), fetch));
        }
    }
    return out;
}

} // namespace

template <typename T>
std::vector<row_ids_promise> lookup_relational(const indexed_block_list& blocks, const icm::vector<T>& values, op_t op,
                                               const part_loader& fetch)
{
    return lookup_parts<T, false>(blocks, values, op, fetch, {});
}

template <typename T>
std::vector<part_matches_promise> lookup_relational_matches(const indexed_block_list& blocks,
                                                            const icm::vector<T>& values, op_t op,
                                                            const part_loader& fetch, const part_rank_source& ranks)
{
    return lookup_parts<T, true>(blocks, values, op, fetch, ranks);
}

#define MORVENIC_DEFINE_TYPED_LOOKUPS(T)                                                                               \
    template row_ids lookup_in_part<T>(const std::tuple<nd::array, nd::array>&, const part_search_state<T>&);          \
    template part_matches match_in_part<T>(const std::tuple<nd::array, nd::array>&, const part_search_state<T>&);      \
    template std::vector<part_matches_promise> lookup_relational_matches<T>(                                           \
        const indexed_block_list&, const icm::vector<T>&, op_t, const part_loader&, const part_rank_source&);          \
    template relevance_predicate<T> generate_relevance_predicate<T>(op_t);                                             \
    template std::vector<row_ids_promise> lookup_relational<T>(const indexed_block_list&, const icm::vector<T>&, op_t, \
                                                               const part_loader&);
MORVENIC_DEFINE_TYPED_LOOKUPS(bool)
MORVENIC_DEFINE_TYPED_LOOKUPS(unsigned char)
MORVENIC_DEFINE_TYPED_LOOKUPS(unsigned short)
MORVENIC_DEFINE_TYPED_LOOKUPS(unsigned int)
MORVENIC_DEFINE_TYPED_LOOKUPS(unsigned long)
MORVENIC_DEFINE_TYPED_LOOKUPS(signed char)
MORVENIC_DEFINE_TYPED_LOOKUPS(short)
MORVENIC_DEFINE_TYPED_LOOKUPS(int)
MORVENIC_DEFINE_TYPED_LOOKUPS(long)
MORVENIC_DEFINE_TYPED_LOOKUPS(__int128)
MORVENIC_DEFINE_TYPED_LOOKUPS(float)
MORVENIC_DEFINE_TYPED_LOOKUPS(double)
MORVENIC_DEFINE_TYPED_LOOKUPS(base::half)
MORVENIC_DEFINE_TYPED_LOOKUPS(base::bfloat16)
template row_ids lookup_in_part<std::string>(const std::tuple<nd::array, nd::array>&,
                                             const part_search_state<std::string>&);

} // namespace morvenic::impl
