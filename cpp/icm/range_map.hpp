#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "icm/vector.hpp"

namespace icm {

// Values of a sparse set of integer keys held as runs of consecutive keys: an
// ordered map from a run's first key to the vector of its values (entry i is
// the value of key first + i). Runs never overlap and are never empty.
template <typename K, typename V>
class range_map {
public:
    using key_type = K;
    using value_type = V;
    using run_type = icm::vector<V>;
    using run_map = std::map<K, run_type>;
    using run_iterator = typename run_map::iterator;
    using const_run_iterator = typename run_map::const_iterator;
    // A run and an offset within it.
    using position = std::pair<run_iterator, std::size_t>;

    run_map runs;
    // Number of keys holding a value; `set` keeps it current, `insert_run`
    // leaves it to its caller.
    std::uint64_t size = 0;

    // The value of key, or null when no run holds it.
    [[nodiscard]] const V* find(K key) const noexcept
    {
        auto next = runs.upper_bound(key);
        if (next == runs.begin()) {
            return nullptr;
        }
        const auto& [first, run] = *std::prev(next);
        const auto offset = static_cast<std::size_t>(key - first);
        return key - first < static_cast<K>(run.size()) ? &run[offset] : nullptr;
    }
    [[nodiscard]] V* find(K key) noexcept { return const_cast<V*>(std::as_const(*this).find(key)); }
    [[nodiscard]] bool contains(K key) const noexcept { return find(key) != nullptr; }

    // Gives key the value; returns the position now holding key and whether
    // key held no value before.
    std::pair<position, bool> set(K key, V value)
    {
        auto next = runs.upper_bound(key);
        if (next != runs.begin()) {
            auto prev = std::prev(next);
            const K end = prev->first + static_cast<K>(prev->second.size());
            if (key < end) {
                const auto offset = static_cast<std::size_t>(key - prev->first);
                prev->second[offset] = std::move(value);
                return {{prev, offset}, false};
            }
            if (key == end) {
                prev->second.push_back(std::move(value));
                ++size;
                merge_with_next(prev);
                return {{prev, static_cast<std::size_t>(key - prev->first)}, true};
            }
        }
        auto run = insert_or_prepend(next, key, std::move(value));
        ++size;
        return {{run, static_cast<std::size_t>(key - run->first)}, true};
    }

    // Places a key that no run holds and that does not end the run before it:
    // prepended to `next` when key is just before it, otherwise a run of one.
    run_iterator insert_or_prepend(run_iterator next, K key, V value)
    {
        if (next == runs.end() || key + 1 != next->first) {
            run_type entries;
            entries.push_back(std::move(value));
            return insert_run(next, key, std::move(entries));
        }
        auto after = std::next(next);
        auto node = runs.extract(next);
        node.key() = key;
        node.mapped().insert(node.mapped().begin(), std::move(value));
        return runs.insert(after, std::move(node));
    }

    // Joins the run with the run after it when they touch.
    void merge_with_next(run_iterator run)
    {
        auto next = std::next(run);
        if (next == runs.end() || run->first + static_cast<K>(run->second.size()) != next->first) {
            return;
        }
        auto& target = run->second;
        target.reserve(target.size() + next->second.size());
        for (auto& entry : next->second) {
            target.push_back(std::move(entry));
        }
        runs.erase(next);
    }

    // Inserts a whole run under first near the hint; when a run with that
    // first key is present the new entries are dropped and it is returned.
    run_iterator insert_run(const_run_iterator hint, K first, run_type entries)
    {
        return runs.emplace_hint(hint, first, std::move(entries));
    }
};

} // namespace icm
