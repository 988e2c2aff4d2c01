#include "heimdall_common/deferred_rows.hpp"

#include <string>
#include <utility>

#include "heimdall_common/exceptions.hpp"

namespace heimdall_common {

deferred_rows::deferred_rows(std::size_t count, std::function<mapping()> make) : count_(count), make_(std::move(make))
{
}

const deferred_rows::mapping& deferred_rows::get() const
{
    if (made_.load(std::memory_order_acquire)) {
        return rows_;
    }
    // A make that throws leaves nothing made, so the next caller tries again.
    std::lock_guard lock(make_mutex_);
    if (!made_.load(std::memory_order_relaxed)) {
        mapping made = make_();
        if (made.size() != count_) {
            throw exception("The selection lists " + std::to_string(made.size()) + " rows for " +
                            std::to_string(count_) + ".");
        }
        rows_ = std::move(made);
        // What the list was made from is no longer needed.
        make_ = nullptr;
        made_.store(true, std::memory_order_release);
    }
    return rows_;
}

} // namespace heimdall_common
