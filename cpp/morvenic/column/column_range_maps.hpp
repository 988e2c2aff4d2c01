#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "icm/range_map.hpp"

// Edits of icm::range_map that the column write path needs beyond `set`:
// taking the first values out into a map of their own, removing keys, and
// visiting every (key, value) in key order.
namespace morvenic::impl {

// Moves the values of the first `count` keys (in key order) out of `source`
// into a new map, splitting the run the cut falls in. Both totals follow.
template <typename K, typename V>
icm::range_map<K, V> extract_first(icm::range_map<K, V>& source, std::uint64_t count)
{
    icm::range_map<K, V> taken;
    auto run = source.runs.begin();
    while (count > 0 && run != source.runs.end()) {
        const auto length = static_cast<std::uint64_t>(run->second.size());
        if (length <= count) {
            auto next = std::next(run);
            auto node = source.runs.extract(run);
            taken.runs.insert(taken.runs.end(), std::move(node));
            source.size -= length;
            taken.size += length;
            count -= length;
            run = next;
            continue;
        }
        // Split: the first `count` values leave, the rest starts a run of its own.
        const auto cut = static_cast<std::size_t>(count);
        typename icm::range_map<K, V>::run_type front;
        typename icm::range_map<K, V>::run_type back;
        front.reserve(cut);
        back.reserve(run->second.size() - cut);
        for (std::size_t i = 0; i < run->second.size(); ++i) {
            (i < cut ? front : back).push_back(std::move(run->second[i]));
        }
        const K first = run->first;
        source.runs.erase(run);
        source.runs.emplace(first + static_cast<K>(cut), std::move(back));
        taken.runs.emplace_hint(taken.runs.end(), first, std::move(front));
        source.size -= count;
        taken.size += count;
        count = 0;
    }
    return taken;
}

// Removes the keys [first, end) from the map, splitting the runs they cut.
template <typename K, typename V>
void erase_keys(icm::range_map<K, V>& map, K first, K end)
{
    if (first >= end) {
        return;
    }
    auto run = map.runs.upper_bound(first);
    if (run != map.runs.begin()) {
        --run;
    }
    while (run != map.runs.end() && run->first < end) {
        const K start = run->first;
        const K stop = start + static_cast<K>(run->second.size());
        if (stop <= first) {
            ++run;
            continue;
        }
        const K cut_first = start < first ? first : start;
        const K cut_end = stop < end ? stop : end;
        typename icm::range_map<K, V>::run_type before;
        typename icm::range_map<K, V>::run_type after;
        for (K key = start; key < stop; ++key) {
            auto& value = run->second[static_cast<std::size_t>(key - start)];
            if (key < cut_first) {
                before.push_back(std::move(value));
            } else if (key >= cut_end) {
                after.push_back(std::move(value));
            }
        }
        map.size -= static_cast<std::uint64_t>(cut_end - cut_first);
        run = map.runs.erase(run);
        if (!before.empty()) {
            map.runs.emplace_hint(run, start, std::move(before));
        }
        if (!after.empty()) {
            run = map.runs.emplace_hint(run, cut_end, std::move(after));
            ++run;
        }
    }
}

// Calls visit(key, value) for every key in key order.
template <typename K, typename V, typename F>
void for_each_entry(const icm::range_map<K, V>& map, F&& visit)
{
    for (const auto& [first, values] : map.runs) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            visit(first + static_cast<K>(i), values[i]);
        }
    }
}

// Moves the keys (after, last] down by one, the key `after` being free;
// `last` is below the largest key of K.
template <typename K, typename V>
void shift_keys_down(icm::range_map<K, V>& map, K after, K last)
{
    if (after >= last) {
        return;
    }
    std::vector<std::pair<K, V>> moved;
    auto run = map.runs.upper_bound(after);
    if (run != map.runs.begin()) {
        --run;
    }
    for (; run != map.runs.end() && run->first <= last; ++run) {
        for (std::size_t i = 0; i < run->second.size(); ++i) {
            const K key = run->first + static_cast<K>(i);
            if (key > after && key <= last) {
                moved.emplace_back(key - 1, run->second[i]);
            }
        }
    }
    if (moved.empty()) {
        return;
    }
    erase_keys(map, static_cast<K>(after + 1), static_cast<K>(last + 1));
    for (auto& [key, value] : moved) {
        map.set(key, std::move(value));
    }
}

} // namespace morvenic::impl
