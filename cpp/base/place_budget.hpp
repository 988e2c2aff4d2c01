#pragma once

#include <atomic>
#include <memory>

namespace base {

// A bound on how many of something the process holds at once (open files
// kept by views, mappings kept by an index, ...). `take` hands out a token
// that holds one place until its last copy is gone, or nothing when every
// place is held. The budget must outlive its tokens: keep it static.
class place_budget {
public:
    explicit constexpr place_budget(long most) noexcept : most_(most) {}
    place_budget(const place_budget&) = delete;
    place_budget& operator=(const place_budget&) = delete;

    [[nodiscard]] std::shared_ptr<const void> take()
    {
        if (held_.fetch_add(1, std::memory_order_acq_rel) >= most_) {
            give_back();
            return nullptr;
        }
        // Should the token's own allocation fail, the deleter still runs and
        // gives the place back.
        return std::shared_ptr<const void>(this, [](const place_budget* budget) { budget->give_back(); });
    }

private:
    void give_back() const noexcept { held_.fetch_sub(1, std::memory_order_acq_rel); }

    mutable std::atomic<long> held_{0};
    const long most_;
};

} // namespace base
