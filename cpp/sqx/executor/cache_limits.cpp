/*
 * Switches off the read caches that are too small for a statement and puts their sizes back later.
 * The cacheables are first collected from beneath the table's views, then lowered and recorded in
 * a state shared by all copies. Either restore or the state's destructor writes the old sizes
 * back, under the same lock.
 */
#include "sqx/executor/cache_limits.hpp"

#include <limits>

#include "base/fork_safe_mutex.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"

namespace sqx::impl {
namespace {

// Guards every cache setting the executor reads or writes, so two queries
// over one dataset never interleave a lowering and a restore.
base::fork_safe_mutex& settings_mutex()
{
    static base::fork_safe_mutex m;
    return m;
}

} // namespace

void collect_cacheable_sources(const std::shared_ptr<heimdall::dataset_view>& view, std::vector<cacheable_source>& out)
{
    if (!view) {
        return;
    }
    if (const auto* multiple = dynamic_cast<const heimdall_common::multiple_chained_dataset*>(view.get())) {
        for (const auto& source : multiple->sources()) {
            collect_cacheable_sources(source, out);
        }
        return;
    }
    std::shared_ptr<heimdall::dataset_view> current = view;
    while (const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(current.get())) {
        current = chained->source();
        if (!current) {
            return;
        }
    }
    // The raw pointer is valid only while the view lives, so the two are stored together.
    if (auto* object = dynamic_cast<storage::cacheable*>(current.get())) {
        out.push_back({object, current});
    }
}

std::uint64_t total_row_count(const table& t)
{
    std::uint64_t total = 0;
    for (const auto& [alias, view] : t.datasets) {
        if (view) {
            const std::int64_t n = view->size();
            // A negative size counts as 0; cast directly, -1 would become a huge unsigned number.
            total += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
    }
    return total;
}

cache_limits cache_limits::limit(const table& t, std::uint64_t total_rows)
{
    cache_limits out;
    out.state_ = std::make_shared<state>();
    std::vector<cacheable_source> found;
    for (const auto& [alias, view] : t.datasets) {
        collect_cacheable_sources(view, found);
    }
    std::lock_guard guard(settings_mutex());
    for (auto& source : found) {
        const std::uint64_t d = source.object->cache_size();
        // For 1000 rows, a setting of 200 is lowered, while 0, 1000 and 5000 stay. A dataset
        // reached through two views reads 0 the second time, so it is recorded once, with its true
        // size.
        if (d == 0 || d == std::numeric_limits<std::uint64_t>::max() || d >= total_rows) {
            continue;
        }
        source.object->set_cache_size(0);
        out.state_->records.push_back({std::move(source.keep_alive), source.object, d});
    }
    return out;
}

void cache_limits::restore() const
{
    if (!state_) {
        return;
    }
    std::lock_guard guard(settings_mutex());
    if (state_->restored) {
        return;
    }
    // Set under the lock, so copies restoring at the same time write the sizes once and the
    // destructor then does nothing.
    state_->restored = true;
    for (const auto& r : state_->records) {
        r.object->set_cache_size(r.previous);
    }
}

std::size_t cache_limits::size() const
{
    return state_ ? state_->records.size() : 0;
}

cache_limits::state::~state()
{
    // The last owner is gone, so the state needs no lock here; the settings below do.
    if (restored || records.empty()) {
        return;
    }
    std::lock_guard guard(settings_mutex());
    for (const auto& r : records) {
        r.object->set_cache_size(r.previous);
    }
}

} // namespace sqx::impl
