#include "morvenic/index/inverted/posting/chunk_hashmap.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mimalloc_allocator.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/tokenize.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

// Adds one row's keys, sorted, as runs of equal keys: each distinct key of a
// row costs one map lookup however often the row holds it.
template <typename T, typename Keys>
void add_row_keys(chunk_map<T>& map, std::int32_t row, Keys& keys)
{
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && !(keys[i] < keys[j])) {
            ++j;
        }
        auto [it, inserted] = map.try_emplace(std::move(keys[i]));
        it->second.push_back(posting{row, static_cast<std::int32_t>(j - i)});
        i = j;
    }
}

bool is_null_row(const nd::array& row)
{
    return row.is_null() || row.is_null_value();
}

// A one-dimensional array of T's dtype laid out in memory: its rows are read
// in place, without a row array and a conversion per element.
template <typename T>
bool has_plain_elements(const nd::array& values)
{
    return values.ndim() == 1 && values.dtype() == nd::dtype_of_v<T> && values.is_contiguous() &&
           !values.is_null_value() && values.data().size() == values.size() * sizeof(T);
}

template <typename T>
chunk_map<T> build_plain_chunk(const chunk_task_state<T>& state)
{
    chunk_map<T> map;
    icm::vector<T> copy;
    const std::span<const T> all = nd::aligned_elements(state.values, copy);
    auto& lengths = state.result->document_lengths;
    for (std::int64_t i = state.begin_row; i < state.end_row; ++i) {
        const T v = all[static_cast<std::size_t>(i)];
        lengths[static_cast<std::size_t>(i)] = 1;
        if (is_nan_key(v)) {
            continue;
        }
        map[v].push_back(posting{static_cast<std::int32_t>(i), 1});
    }
    return map;
}

template <typename T>
chunk_map<T> build_typed_chunk(const chunk_task_state<T>& state)
{
    if (has_plain_elements<T>(state.values)) {
        return build_plain_chunk(state);
    }
    chunk_map<T> map;
    auto& lengths = state.result->document_lengths;
    icm::vector<T> keys;
    for (std::int64_t i = state.begin_row; i < state.end_row; ++i) {
        const nd::array row = nd::eval(state.values[static_cast<std::uint64_t>(i)]);
        if (is_null_row(row)) {
            continue;
        }
        // Every element of a multi-element row is a key of the row.
        const std::uint64_t count = row.volume();
        keys.clear();
        for (std::uint64_t e = 0; e < count; ++e) {
            T v = row.template value<T>(e);
            if (!is_nan_key(v)) {
                keys.push_back(v);
            }
        }
        lengths[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(count);
        add_row_keys(map, static_cast<std::int32_t>(i), keys);
    }
    return map;
}

// Texts hold many tokens from a large vocabulary: a chunk gathers them in a
// hash map, one lookup per token, and puts the keys in order once at the
// end instead of searching an ordered map with every token.
chunk_map<std::string> build_text_chunk(const chunk_task_state<std::string>& state)
{
    const bool whole = state.whole_value || state.index_kind == morvenic_core::morvenic_index_type::exact_text;
    // Its nodes come from mimalloc, as the chunk map's do.
    std::unordered_map<std::string, posting_list, std::hash<std::string>, std::equal_to<std::string>,
                       base::mimalloc_allocator<std::pair<const std::string, posting_list>>>
        found;
    auto& lengths = state.result->document_lengths;
    icm::vector<std::string> keys;
    for (std::int64_t i = state.begin_row; i < state.end_row; ++i) {
        const nd::array row = nd::eval(state.values[static_cast<std::uint64_t>(i)]);
        if (is_null_row(row)) {
            continue;
        }
        const auto bytes = row.data();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (whole) {
            keys.clear();
            keys.emplace_back(text);
        } else {
            keys = tokenize(text);
        }
        const auto position = static_cast<std::int32_t>(i);
        lengths[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(keys.size());
        // Rows come in ascending order, so a key's last posting is this
        // row's when the row held the key before.
        for (auto& key : keys) {
            auto& postings = found.try_emplace(std::move(key)).first->second;
            if (!postings.empty() && postings.back().row == position) {
                ++postings.back().frequency;
            } else {
                postings.push_back(posting{position, 1});
            }
        }
    }
    std::vector<std::pair<const std::string, posting_list>*> ordered;
    ordered.reserve(found.size());
    for (auto& entry : found) {
        ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    chunk_map<std::string> map;
    for (auto* entry : ordered) {
        map.emplace_hint(map.end(), entry->first, std::move(entry->second));
    }
    return map;
}

} // namespace

template <typename T>
chunk_map<T> build_chunk_hashmap(const chunk_task_state<T>& state)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return build_text_chunk(state);
    } else {
        return build_typed_chunk(state);
    }
}

void fill_document_statistics(const icm::vector<std::int32_t>& lengths, std::int64_t& total, double& average)
{
    std::int64_t sum = 0;
    for (const std::int32_t n : lengths) {
        sum += n;
    }
    total = sum;
    average = static_cast<double>(static_cast<float>(sum) / static_cast<float>(lengths.size()));
}

template <typename T>
void merge_later_chunk(chunk_map<T>& into, chunk_map<T>& later)
{
    // Both maps are in key order: one walk over them both places every key
    // of `later`, a key new to `into` moving over with its postings, node
    // and all, just before its successor.
    auto at = into.begin();
    for (auto next = later.begin(); next != later.end();) {
        const auto node = next++;
        while (at != into.end() && at->first < node->first) {
            ++at;
        }
        if (at != into.end() && !(node->first < at->first)) {
            auto& target = at->second;
            target.insert(target.end(), node->second.begin(), node->second.end());
        } else {
            into.insert(at, later.extract(node));
        }
    }
}

template <typename T>
block_result_ptr<T> merge_chunk_hashmaps(std::vector<chunk_map<T>> maps, block_result_ptr<T> result)
{
    auto& out = result->hashmap;
    for (auto& chunk : maps) {
        merge_later_chunk(out, chunk);
    }
    fill_document_statistics(result->document_lengths, result->total_document_length, result->average_document_length);
    return result;
}

#define MORVENIC_DEFINE_CHUNK_STAGES(T)                                                                                \
    template chunk_map<T> build_chunk_hashmap<T>(const chunk_task_state<T>&);                                          \
    template block_result_ptr<T> merge_chunk_hashmaps<T>(std::vector<chunk_map<T>>, block_result_ptr<T>);              \
    template void merge_later_chunk<T>(chunk_map<T>&, chunk_map<T>&);
MORVENIC_POSTING_KEY_TYPES(MORVENIC_DEFINE_CHUNK_STAGES)
MORVENIC_DEFINE_CHUNK_STAGES(std::string)

} // namespace morvenic::impl
