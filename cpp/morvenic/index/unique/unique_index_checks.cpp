#include "morvenic/index/unique/unique_index_checks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "base/f16.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/posting/key_type.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

template <typename T>
inline constexpr bool is_16_bit_float = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// The form values of key type T are compared in: 16-bit floats as float.
template <typename T>
using compared_t = std::conditional_t<is_16_bit_float<T>, float, T>;

std::string_view bytes_of(const nd::array& a)
{
    const nd::array flat = a.is_contiguous() ? a : nd::eval(a);
    const auto d = flat.data();
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Element i of a flat array of T, in compared form. int128 elements are read
// as two 64-bit words: the array's generic conversion does not carry them.
template <typename T>
compared_t<T> element_at(const nd::array& a, std::uint64_t i)
{
    if constexpr (std::is_same_v<T, std::string>) {
        if (a.ndim() == 0) {
            return std::string(bytes_of(a));
        }
        return std::string(bytes_of(a[i]));
    } else if constexpr (std::is_same_v<T, __int128>) {
        const auto bits = (static_cast<unsigned __int128>(a.raw_u64(2 * i + 1)) << 64) | a.raw_u64(2 * i);
        return static_cast<__int128>(bits);
    } else if constexpr (is_16_bit_float<T>) {
        return static_cast<float>(a.template value<T>(i));
    } else {
        return a.template value<T>(i);
    }
}

// The key of one value (element `i` of `a`); empty for a null and for NaN,
// which equals nothing and so never collides.
template <typename T>
std::optional<compared_t<T>> key_of(const nd::array& a, std::uint64_t i, bool flat)
{
    compared_t<T> key;
    if (flat) {
        key = element_at<T>(a, i);
    } else {
        const nd::array value = a.ndim() == 0 ? a : a[i];
        if (value.is_null() || value.is_null_value()) {
            return std::nullopt;
        }
        key = element_at<T>(value, 0);
    }
    if constexpr (std::is_floating_point_v<compared_t<T>>) {
        if (std::isnan(key)) {
            return std::nullopt;
        }
    }
    return key;
}

bool is_flat(const nd::array& a) noexcept
{
    return a.ndim() == 1 && a.is_contiguous() && !a.is_dynamic() && a.dtype() != nd::dtype::str;
}

template <typename K>
std::string describe(const K& key)
{
    if constexpr (std::is_same_v<K, std::string>) {
        return key;
    } else {
        return fmt::format("{}", static_cast<double>(key));
    }
}

template <typename K>
struct key_hash {
    std::size_t operator()(const K& key) const noexcept
    {
        if constexpr (std::is_same_v<K, __int128>) {
            const auto bits = static_cast<unsigned __int128>(key);
            const auto lo = static_cast<std::uint64_t>(bits);
            const auto hi = static_cast<std::uint64_t>(bits >> 64);
            return lo ^ (hi + 0x9e3779b97f4a7c15ULL + (lo << 6) + (lo >> 2));
        } else if constexpr (std::is_floating_point_v<K>) {
            // +0 and -0 are one value and must share a bucket.
            return std::hash<K>{}(key == K(0) ? K(0) : key);
        } else {
            return std::hash<K>{}(key);
        }
    }
};

// What the lookups of one check share, read-only.
template <typename T>
struct check_context {
    using key_type = compared_t<T>;
    std::unordered_set<key_type, key_hash<key_type>> values;
    // The same values, ascending.
    std::vector<key_type> sorted;
    // Rows whose stored values do not count.
    std::unordered_set<std::uint64_t> ignored;
    // Rows the change deletes.
    morvenic::impl::row_id_set deleted;
    // Rows the blocks cover whose values an update replaced since: their
    // blocks' values do not count, their current ones do.
    replaced_rows replaced;
    std::string column_name;
    std::shared_ptr<morvenic::column_view> column;
    std::shared_ptr<data_container_base> owner;
};

template <typename T>
using context_ptr = std::shared_ptr<const check_context<T>>;

// Whether the stored row `row_id` holds its value once the change commits:
// a row that the change deletes or rewrites (ignored) does not.
template <typename T>
bool kept_by_change(const check_context<T>& context, std::uint64_t row_id)
{
    return !context.ignored.contains(row_id) && !context.deleted.contains(row_id);
}

// Whether the stored row `row_id` holds its block's value still: a row
// deleted or updated since its block was built does not, nor one the change
// deletes or rewrites.
template <typename T>
bool row_counts(const check_context<T>& context, std::uint64_t row_id)
{
    if (!kept_by_change(context, row_id) || context.replaced.holds(row_id)) {
        return false;
    }
    return context.owner->with_state([&] { return context.owner->row_ids().contains(row_id); });
}

async::promise<nd::array> read_whole(const std::shared_ptr<data_container_base>& owner,
                                     const morvenic_core::datafile& file)
{
    return owner->reader_cache()
        ->get_reader(file, owner->dataset_reader())
        .then([](datafile_reader_cache::reader_ptr reader) { return reader->all_values(); },
              async::continuation_target::any_thread());
}

[[noreturn]] void damaged(const std::string& what)
{
    throw morvenic::exception("The unique index is damaged: " + what + ".");
}

// The merge of one loaded segment (its ascending keys and, per key, the
// block positions holding it) with the change's values [first, end).
template <typename T>
void compare_segment(const check_context<T>& context, const icm::index_mapping_t<std::uint64_t>& rows,
                     const nd::array& keys, const nd::array& positions, std::size_t first, std::size_t end)
{
    const std::uint64_t count = keys.size();
    if (positions.size() != count) {
        damaged("a segment of " + std::to_string(count) + " keys has " + std::to_string(positions.size()) +
                " posting lists");
    }
    const bool flat = is_flat(keys);
    const std::uint64_t block_rows = rows.size();
    std::size_t cursor = first;
    for (std::uint64_t k = 0; k < count && cursor < end; ++k) {
        const auto stored = key_of<T>(keys, k, flat);
        if (!stored) {
            continue;
        }
        while (cursor < end && context.sorted[cursor] < *stored) {
            ++cursor;
        }
        if (cursor == end || !(context.sorted[cursor] == *stored)) {
            continue;
        }
        const nd::array holding = nd::eval(positions[k]);
        const std::uint64_t n = holding.ndim() == 0 ? 1 : holding.size();
        for (std::uint64_t j = 0; j < n; ++j) {
            const auto p = holding.template value<std::int32_t>(j);
            if (p < 0 || static_cast<std::uint64_t>(p) >= block_rows) {
                damaged("row position " + std::to_string(p) + " is outside its block of " + std::to_string(block_rows) +
                        " rows");
            }
            if (row_counts(context, rows[static_cast<std::size_t>(p)])) {
                throw uniqueness_violation_exception(context.column_name, describe(*stored));
            }
        }
    }
}

// The lookups of the covered rows: every segment whose key range holds a
// value of the change is loaded and merged with those values.
template <typename T>
async::promise<void> check_blocks(const std::vector<indexed_block>& blocks, context_ptr<T> context)
{
    using key_type = compared_t<T>;
    std::vector<async::promise<void>> checks;
    for (const auto& block : blocks) {
        const auto* data = block.payload<inverted_hmaps_t>();
        if (data == nullptr || !data->documentLengthFile || data->invertedIndexData.empty()) {
            continue;
        }
        std::shared_ptr<const icm::index_mapping_t<std::uint64_t>> rows;
        for (const auto& segment : data->invertedIndexData) {
            if (!segment.invertedTokenFile || !segment.invertedDocidsFile) {
                continue;
            }
            const key_type lo = element_at<T>(segment.startToken, 0);
            const key_type hi = element_at<T>(segment.endToken, 0);
            const auto& sorted = context->sorted;
            const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo);
            const auto last = std::upper_bound(first, sorted.end(), hi);
            if (first == last) {
                continue;
            }
            if (!rows) {
                rows = std::make_shared<const icm::index_mapping_t<std::uint64_t>>(block.rows);
            }
            const auto begin_at = static_cast<std::size_t>(first - sorted.begin());
            const auto end_at = static_cast<std::size_t>(last - sorted.begin());
            checks.push_back(async::combine(read_whole(context->owner, segment.invertedTokenFile),
                                            read_whole(context->owner, segment.invertedDocidsFile))
                                 .then(
                                     [context, rows, begin_at, end_at](std::tuple<nd::array, nd::array> loaded) {
                                         compare_segment<T>(*context, *rows, std::get<0>(loaded), std::get<1>(loaded),
                                                            begin_at, end_at);
                                     },
                                     async::continuation_target::any_thread()));
        }
    }
    return async::when_all(std::move(checks));
}

// The lookup of the rows from position `first` to `end`, read from the
// column.
template <typename T>
async::promise<void> check_unindexed_rows(std::uint64_t first, std::uint64_t end, context_ptr<T> context)
{
    if (first >= end) {
        return async::make_fulfilled_void();
    }
    return context->column->request_range(static_cast<std::int64_t>(first), static_cast<std::int64_t>(end), {}, nullptr)
        .then(
            [context, first = first](nd::array stored) {
                const bool flat = is_flat(stored);
                const std::uint64_t n = stored.size();
                for (std::uint64_t i = 0; i < n; ++i) {
                    const auto key = key_of<T>(stored, i, flat);
                    if (!key || !context->values.contains(*key)) {
                        continue;
                    }
                    const auto row_id =
                        context->owner->with_state([&] { return context->owner->row_ids().row_id_at(first + i); });
                    if (kept_by_change(*context, row_id)) {
                        throw uniqueness_violation_exception(context->column_name, describe(*key));
                    }
                }
            },
            async::continuation_target::any_thread());
}

template <typename T>
void add_values(check_context<T>& context, const nd::array& values)
{
    if (values.is_null() || values.is_null_value()) {
        return;
    }
    const bool flat = is_flat(values);
    const std::uint64_t n = values.ndim() == 0 ? 1 : values.size();
    context.values.reserve(context.values.size() + n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (auto key = key_of<T>(values, i, flat)) {
            context.values.insert(std::move(*key));
        }
    }
}

// The lookup of the rows of the blocks an update replaced, by their current
// values read from the column.
template <typename T>
async::promise<void> check_replaced_rows(const index_holder& holder, context_ptr<T> context)
{
    if (context->replaced.empty()) {
        return async::make_fulfilled_void();
    }
    return holder.read_replaced_rows(context->replaced)
        .then(
            [context](nd::array current) {
                const bool flat = is_flat(current);
                const std::uint64_t n = current.ndim() == 0 ? 1 : current.size();
                for (std::uint64_t i = 0; i < n && i < context->replaced.ids.size(); ++i) {
                    const auto key = key_of<T>(current, i, flat);
                    if (!key || !context->values.contains(*key)) {
                        continue;
                    }
                    const auto row_id = context->replaced.ids[i];
                    const bool live =
                        context->owner->with_state([&] { return context->owner->row_ids().contains(row_id); });
                    if (live && kept_by_change(*context, row_id)) {
                        throw uniqueness_violation_exception(context->column_name, describe(*key));
                    }
                }
            },
            async::continuation_target::any_thread());
}

template <typename T>
async::promise<void> check_values(const std::shared_ptr<morvenic::column_view>& column,
                                  const std::shared_ptr<index_holder>& holder,
                                  std::shared_ptr<check_context<T>> context)
{
    if (context->values.empty()) {
        return async::make_fulfilled_void();
    }
    context->sorted.assign(context->values.begin(), context->values.end());
    std::sort(context->sorted.begin(), context->sorted.end());
    context->column_name = column->name();
    context->column = column;
    context->owner = column->container();
    // The blocks searched, the rows after them and the rows of the blocks an
    // update replaced, taken together: an updated row is looked up by its
    // current value, not its block's.
    struct searched {
        std::vector<indexed_block> blocks;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
    };
    auto taken = context->owner->with_state([&] {
        const auto& ids = context->owner->row_ids();
        searched s;
        s.blocks = holder->blocks();
        s.first = covered_rows(s.blocks, ids);
        s.end = ids.size();
        context->replaced = holder->replaced_rows_of(s.blocks, ids);
        return s;
    });
    context_ptr<T> shared = std::move(context);
    std::vector<async::promise<void>> lookups;
    lookups.push_back(check_blocks<T>(taken.blocks, shared));
    lookups.push_back(check_unindexed_rows<T>(taken.first, taken.end, shared));
    lookups.push_back(check_replaced_rows<T>(*holder, shared));
    return async::when_all(std::move(lookups));
}

template <typename T>
async::promise<void> check_change(const std::shared_ptr<morvenic::column_view>& column,
                                  const std::shared_ptr<index_holder>& holder, const unique_change& change)
{
    std::vector<async::promise<void>> checks;
    // Appended values may match no stored row at all.
    auto appended = std::make_shared<check_context<T>>();
    appended->deleted = change.deleted;
    add_values(*appended, change.appended);
    checks.push_back(check_values<T>(column, holder, std::move(appended)));
    if (!change.updates.empty()) {
        auto updated = std::make_shared<check_context<T>>();
        updated->deleted = change.deleted;
        updated->ignored.reserve(change.updates.size());
        for (const auto& [row_id, value] : change.updates) {
            updated->ignored.insert(row_id);
            add_values(*updated, value);
        }
        checks.push_back(check_values<T>(column, holder, std::move(updated)));
    }
    return async::when_all(std::move(checks));
}

} // namespace

async::promise<void> check_stored_duplicates(std::shared_ptr<morvenic::column_view> column, const unique_change& change)
{
    auto holder = std::dynamic_pointer_cast<unique_index_holder>(column->holder());
    if (!holder) {
        return async::make_fulfilled_void();
    }
    const auto dtype = holder->value_dtype();
    if (dtype == nd::dtype::object || dtype == nd::dtype::bytes || dtype == nd::dtype::unknown) {
        return async::make_fulfilled_void();
    }
    return visit_key_type(dtype, [&]<typename T>(T) { return check_change<T>(column, holder, change); });
}

} // namespace morvenic::impl
