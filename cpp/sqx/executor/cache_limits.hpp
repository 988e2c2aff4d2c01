#pragma once

// A statement that reads at least as many rows as a dataset's read cache
// holds gains nothing from the cache: the setting is lowered to 0 while the
// statement runs and set back afterwards. The datasets are shared with other
// queries, so every change and every restore happens under one process-wide
// lock; a query that finds a setting already at 0 leaves it to the query
// that lowered it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "sqx/compile/table.hpp"
#include "storage/dispatch/cacheable.hpp"

namespace sqx::impl {

// One cacheable under a view, with the reference that keeps it alive.
struct cacheable_source {
    storage::cacheable* object = nullptr;
    std::shared_ptr<const void> keep_alive;
};

// The cacheables under a view, in visiting order: a multiple-chained view
// gives those under each of its sources; a chain of chained views is followed
// to its bottom, which counts when it is a cacheable.
void collect_cacheable_sources(const std::shared_ptr<heimdall::dataset_view>& view, std::vector<cacheable_source>& out);

// The settings one statement lowered. Restores them, in the order they were
// lowered, when `restore` is called or at the latest when the last copy is
// destroyed, so a statement that fails on the way gives its caches back as
// well. Copies share one record; restoring twice restores once.
class cache_limits {
public:
    cache_limits() = default;

    // Lowers to 0 the setting of every cacheable under the table's views
    // whose setting is neither 0, nor unlimited, nor at least `total_rows`.
    static cache_limits limit(const table& t, std::uint64_t total_rows);

    void restore() const;
    // How many settings are held for restoring.
    [[nodiscard]] std::size_t size() const;

private:
    struct record {
        std::shared_ptr<const void> keep_alive;
        storage::cacheable* object = nullptr;
        std::uint64_t previous = 0;
    };
    struct state {
        ~state();
        std::vector<record> records;
        bool restored = false;
    };
    std::shared_ptr<state> state_;
};

// The rows a statement over the table reads: the sum of every view's row
// count.
std::uint64_t total_row_count(const table& t);

} // namespace sqx::impl
