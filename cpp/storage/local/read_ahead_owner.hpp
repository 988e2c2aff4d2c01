#pragma once

#include <memory>

namespace storage {

// Ties the read ahead that the calling thread asks for while the scope lives
// to the loop that holds `owner`: ranges faulted in the background for it
// (`impl::populate_in_background`) that are still waiting when the loop lets
// `owner` go are dropped unread, so a loop left midway leaves no reads queued
// for rows it will never take. Scopes nest; the innermost one holds. Read
// ahead asked for outside any scope runs whatever happens.
class read_ahead_owner {
public:
    explicit read_ahead_owner(const std::shared_ptr<const void>& owner) noexcept;
    ~read_ahead_owner();
    read_ahead_owner(const read_ahead_owner&) = delete;
    read_ahead_owner& operator=(const read_ahead_owner&) = delete;

    // The innermost scope open on the calling thread, or null.
    static const read_ahead_owner* current() noexcept;
    [[nodiscard]] const std::weak_ptr<const void>& owner() const noexcept { return owner_; }

private:
    std::weak_ptr<const void> owner_;
    const read_ahead_owner* previous_;
};

} // namespace storage
