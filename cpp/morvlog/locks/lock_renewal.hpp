#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "async/timer_manager.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog::impl {

// Keeps a held lock object young while its holder works: every interval the
// object is written again with the same text, on the process's timer thread, each write
// conditional on the ETag of the write before, so that its last-modified
// time never falls behind by more than the interval and the ETag that the
// release deletes by is always the holder's latest.
//
// A write refused because the object is no longer the holder's (another
// writer swept it and took the lock) ends the renewals: the lock is lost,
// and its release deletes nothing. Any other failed write is logged and
// tried again at the next interval, with the same ETag. Nothing a renewal
// meets is thrown to anyone.
//
// The timer reaches the renewal through a weak reference and a write in
// flight through a shared one, so a released renewal is never written again
// and one whose write is on its way lives until that write lands. Any
// thread may call any member.
class lock_renewal : public std::enable_shared_from_this<lock_renewal> {
public:
    lock_renewal(std::shared_ptr<storage::writer> writer, std::string path, std::string etag, base::read_buffer body,
                 std::int64_t interval_ms);
    lock_renewal(const lock_renewal&) = delete;
    lock_renewal& operator=(const lock_renewal&) = delete;

    // Sets the first renewal's timer.
    void start();
    // Cancels the timer and deletes the object while it carries the latest
    // ETag (a write in flight deletes it once it lands); a lost lock deletes
    // nothing. The result fails only with the delete's storage error.
    async::promise<void> release();

    [[nodiscard]] std::string etag() const;
    // Renewals that have landed.
    [[nodiscard]] std::uint64_t renewals() const;
    // True once another writer has taken the object over.
    [[nodiscard]] bool lost() const;

private:
    struct state {
        std::string etag;
        std::optional<async::timer_manager::timer_id> timer;
        bool writing = false;
        bool released = false;
        bool lost = false;
        std::uint64_t renewals = 0;
        // Set when the release came while a write was in flight.
        std::optional<async::handle_base<void>> pending_release;
    };

    template <typename F>
    auto with_state(F&& f) const
    {
        std::lock_guard guard(mutex_);
        return f(state_);
    }

    void schedule();
    void renew();
    void renewed(async::result<storage::resource_meta>&& written);
    async::promise<void> remove_own(const std::string& etag);

    const std::shared_ptr<storage::writer> writer_;
    const std::string path_;
    const base::read_buffer body_;
    const std::int64_t interval_ms_;
    mutable std::mutex mutex_;
    // Reached only through `with_state`.
    mutable state state_;
};

} // namespace morvlog::impl
