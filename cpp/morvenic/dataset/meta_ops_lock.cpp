#include "morvenic/dataset/meta_ops_lock.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/retryable_promise.hpp"
#include "async/timer_manager.hpp"
#include "base/logger.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

// The id of the branch without a base: the one branch that can be neither
// renamed nor deleted, so every writer of the dataset finds the same
// directory, and one that the data-file cleanup keeps as live.
std::string main_branch_directory(const dataset& ds)
{
    const auto table = ds.branches();
    for (const auto& [id, b] : table->live) {
        if (!b->is_deleted() && !b->base()) {
            return id;
        }
    }
    throw branch_not_found_exception("main");
}

} // namespace

// The shared state of a lease: its renewals reach it through weak
// references, so a dropped lease is never renewed again.
struct meta_ops_lease::state : std::enable_shared_from_this<meta_ops_lease::state> {
    std::shared_ptr<storage::writer> writer;
    std::string path;
    std::int64_t interval_ms = 0;

    mutable std::mutex mutex;
    // Guarded by `mutex`.
    std::string etag;
    std::optional<async::timer_manager::timer_id> timer;
    bool renewing = false;
    bool released = false;
    bool lost = false;
    std::uint64_t renewals = 0;

    void schedule_renewal()
    {
        std::weak_ptr<state> weak = weak_from_this();
        std::lock_guard guard(mutex);
        if (released || lost) {
            return;
        }
        timer = async::timer_manager::schedule(interval_ms, [weak] {
            if (auto self = weak.lock()) {
                self->renew();
            }
        });
    }

    void renew()
    {
        std::string current;
        {
            std::lock_guard guard(mutex);
            timer.reset();
            if (released || lost) {
                return;
            }
            renewing = true;
            current = etag;
        }
        auto self = shared_from_this();
        writer->write_if_match(path, base::read_buffer{}, current)
            .then([self](async::result<storage::resource_meta>&& written) { self->renewed(std::move(written)); },
                  async::continuation_target::any_thread());
    }

    void renewed(async::result<storage::resource_meta>&& written)
    {
        bool release_now = false;
        {
            std::lock_guard guard(mutex);
            renewing = false;
            if (written.has_value()) {
                etag = written.value().etag;
                ++renewals;
            } else {
                lost = true;
            }
            release_now = released && !lost;
        }
        if (!written.has_value()) {
            base::log_warning("morvenic", "The lease of lock {} could not be renewed; another writer may hold it",
                              path);
            return;
        }
        if (release_now) {
            // Released while the renewal was on its way: delete what it wrote.
            remove_own();
        } else {
            schedule_renewal();
        }
    }

    void remove_own()
    {
        std::string current;
        {
            std::lock_guard guard(mutex);
            current = etag;
        }
        async::detach(
            writer->remove_if_match(path, current).then([](bool) {}, async::continuation_target::any_thread()));
    }

    void release()
    {
        std::optional<async::timer_manager::timer_id> pending;
        bool remove_now = false;
        {
            std::lock_guard guard(mutex);
            released = true;
            pending = timer;
            timer.reset();
            // A renewal in flight deletes the object once its write lands.
            remove_now = !renewing && !lost;
        }
        if (pending) {
            async::timer_manager::cancel(*pending);
        }
        if (remove_now) {
            remove_own();
        }
    }
};

meta_ops_lease::meta_ops_lease(std::shared_ptr<state> held) : state_(std::move(held))
{
    state_->schedule_renewal();
}

meta_ops_lease::~meta_ops_lease()
{
    try {
        state_->release();
    } catch (...) {
        base::log_warning("morvenic", "The release of lock {} could not be started", state_->path);
    }
}

const std::string& meta_ops_lease::path() const noexcept
{
    return state_->path;
}

std::string meta_ops_lease::etag() const
{
    std::lock_guard guard(state_->mutex);
    return state_->etag;
}

std::uint64_t meta_ops_lease::renewals() const
{
    std::lock_guard guard(state_->mutex);
    return state_->renewals;
}

std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset>& weak)
{
    auto ds = weak.lock();
    if (!ds) {
        throw dataset_unavailable_exception();
    }
    if (!ds->log || ds->log->is_read_only()) {
        throw read_only_dataset_modification_exception();
    }
    return ds;
}

std::shared_ptr<dataset> lock_dataset_for_write(const std::weak_ptr<dataset_view>& weak)
{
    auto view = weak.lock();
    if (!view) {
        throw dataset_unavailable_exception();
    }
    auto ds = std::dynamic_pointer_cast<dataset>(view);
    if (!ds) {
        throw read_only_dataset_modification_exception();
    }
    return lock_dataset_for_write(std::weak_ptr<dataset>(ds));
}

async::retry_policy meta_ops_retry_policy(const meta_ops_lock_wait& wait)
{
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = wait.deadline_ms;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = wait.initial_delay_ms;
    policy.max_delay_ms = wait.max_delay_ms;
    policy.jitter = 1.0;
    // Contention and storage errors alike: a storage failure while the lock
    // object is made or checked may pass, and the deadline bounds the wait.
    policy.is_retryable = [](const std::exception_ptr&) { return true; };
    return policy;
}

async::promise<std::shared_ptr<meta_ops_lease>> acquire_meta_ops_lock(const std::shared_ptr<dataset>& ds,
                                                                      meta_ops_lock_wait wait)
{
    auto writer = ds->log->manager()->writer;
    if (!writer) {
        throw read_only_dataset_modification_exception();
    }
    auto directory = main_branch_directory(*ds);
    return async::make_retryable_promise(
        [writer = std::move(writer), directory = std::move(directory), interval = wait.renew_interval_ms]() {
            return morvlog::lock::acquire(writer, directory, "meta_ops", meta_ops_lock_ttl_seconds)
                .then(
                    [interval](morvlog::lock held) {
                        if (!held.held()) {
                            // Another writer holds a fresh lock object.
                            throw std::runtime_error("meta_ops lock contended");
                        }
                        // The lease takes the lock over: its object is
                        // deleted by the lease, with the ETag of its latest
                        // renewal, not by the lock.
                        auto lease = std::make_shared<meta_ops_lease::state>();
                        lease->path = held.path();
                        lease->etag = held.etag();
                        lease->interval_ms = std::max<std::int64_t>(1, interval);
                        lease->writer = morvlog::lock::disown(std::move(held));
                        return std::make_shared<meta_ops_lease>(std::move(lease));
                    },
                    async::continuation_target::any_thread());
        },
        meta_ops_retry_policy(wait));
}

} // namespace morvenic::impl
