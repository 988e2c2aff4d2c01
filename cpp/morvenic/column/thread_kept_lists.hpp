#pragma once

namespace morvenic::impl {

// The lists one read fills, kept per thread for the next read: a read of a
// row or a few costs less than their allocations. `Lists` empties itself
// with `clear()`, which runs as each read ends (exceptions included), so
// nothing a read found stays alive through the kept lists. A read that
// finds its thread's lists taken (a read inside a read) builds its own.
template <typename Lists>
class thread_kept_lists {
public:
    thread_kept_lists()
    {
        thread_local kept_slot kept;
        if (!kept.taken) {
            kept.taken = true;
            slot_ = &kept;
            lists_ = &kept.lists;
        }
    }
    ~thread_kept_lists()
    {
        lists_->clear();
        if (slot_ != nullptr) {
            slot_->taken = false;
        }
    }
    thread_kept_lists(const thread_kept_lists&) = delete;
    thread_kept_lists& operator=(const thread_kept_lists&) = delete;

    Lists& operator*() noexcept { return *lists_; }

private:
    struct kept_slot {
        Lists lists;
        bool taken = false;
    };

    Lists own_;
    kept_slot* slot_ = nullptr;
    Lists* lists_ = &own_;
};

} // namespace morvenic::impl
