/*
 * Carries out reads, writes, stats and unlinks of local files through one io_uring ring. enqueue
 * puts a request in pending_ and starts a pump unless one is already scheduled. A pump moves a
 * batch to in_flight_, submits it, reaps completions, and schedules its own successor while either
 * container holds anything. pump_scheduled_ keeps this to one chain of pumps, which is why the
 * ring, unsubmitted_ and broken_ are used without a lock; mutex_ guards the two containers, which
 * enqueue shares with the pump.
 */
#include "storage/local/impl/uring_engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "storage/local/local_files.hpp"

namespace storage {

namespace impl {

namespace {

constexpr std::uint32_t queue_depth = 256;
constexpr std::uint32_t max_batch = 32;
// One reaping pass finishes at most twice this many requests, 128, before the pump goes back to
// submitting.
constexpr std::uint32_t completion_batch = 64;
// 10 ms, the longest a single wait for a completion holds the storage worker.
constexpr long long completion_wait_ns = 10000000;
// One ring read or write moves at most this much (it must fit the 32-bit
// length of an entry); longer transfers continue in steps.
constexpr std::uint64_t max_transfer_step = std::uint64_t{1} << 30;
constexpr auto logger = base::logger_names::storage_local;

} // namespace

uring_engine::uring_engine()
{
    io_uring_params params{};
    const int ret = io_uring_queue_init_params(queue_depth, &ring_, &params);
    if (ret < 0) {
        base::log_error(logger, "Failed to initialize io_uring: {}", error_text(-ret));
        return;
    }
    // Set only once the ring exists, so the destructor does not tear down a ring that was never
    // set up.
    ready_ = true;
    if ((params.features & IORING_FEAT_FAST_POLL) == 0) {
        base::log_warning(logger, "io_uring fast poll not available");
    }
}

uring_engine::~uring_engine()
{
    if (ready_) {
        io_uring_queue_exit(&ring_);
    }
}

void uring_engine::enqueue(std::unique_ptr<uring_request> r)
{
    // The id is the request's key in in_flight_, by which its completion finds it again.
    r->id = next_request_id_.fetch_add(1);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(r));
    }
    // Only the caller that turns the flag from false to true schedules a pump. The push comes
    // first, so a pump that is still running either sees the request or has cleared the flag by
    // the time it is tested here.
    if (!pump_scheduled_.exchange(true)) {
        schedule_pump();
    }
}

// The queued call holds a shared_ptr to the engine, so the engine outlives its pumps; it must
// therefore itself be owned by a shared_ptr.
void uring_engine::schedule_pump()
{
    (void)async::run_on_bg_queue(
        storage_work_queue(), [self = shared_from_this()] { self->pump(); }, fetch_options::no_preference);
}

void uring_engine::pump()
{
    std::vector<std::unique_ptr<uring_request>> batch;
    {
        std::lock_guard lock(mutex_);
        while (!pending_.empty() && batch.size() < max_batch) {
            batch.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
    }
    std::vector<std::unique_ptr<uring_request>> no_entry;
    for (auto& r : batch) {
        // Null when the submission queue is full, as it can be while entries of an earlier failed
        // submit still sit in it.
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
            base::log_warning(logger, "Failed to get SQE");
            // Tried again by the next pump, in the same order.
            no_entry.push_back(std::move(r));
            continue;
        }
        switch (r->kind) {
        case read_request:
            // Starts where the last step stopped: a read of 2.5 GiB at offset 0 asks for 1 GiB at
            // 0, then 1 GiB at 1 GiB, then the last 0.5 GiB at 2 GiB, if each step moves all it
            // asked for.
            io_uring_prep_read(sqe, r->fd, r->buffer + r->done,
                               static_cast<unsigned>(std::min(r->length - r->done, max_transfer_step)),
                               r->offset + r->done);
            break;
        case stat_request: io_uring_prep_statx(sqe, AT_FDCWD, r->path.c_str(), 0, 0xfff, &r->status); break;
        case write_request:
            io_uring_prep_write(sqe, r->fd, r->buffer + r->done,
                                static_cast<unsigned>(std::min(r->length - r->done, max_transfer_step)),
                                r->offset + r->done);
            break;
        case unlink_request: io_uring_prep_unlinkat(sqe, AT_FDCWD, r->path.c_str(), 0); break;
        default: io_uring_prep_openat(sqe, AT_FDCWD, r->path.c_str(), 0, 0); break;
        }
        // The raw pointer stays good after the move into in_flight_ below, because only the owning
        // pointer moves, not the request. The request must stay there until its completion, as the
        // kernel works with its buffer and status.
        io_uring_sqe_set_data(sqe, r.get());
        ++unsubmitted_;
        std::lock_guard lock(mutex_);
        const auto id = r->id;
        in_flight_.emplace(id, std::move(r));
    }
    if (!no_entry.empty()) {
        std::lock_guard lock(mutex_);
        // Walked backwards because each push_front goes ahead of the last: for a, b the pushes are
        // b, then a, which leaves a in front.
        for (auto it = no_entry.rbegin(); it != no_entry.rend(); ++it) {
            pending_.push_front(std::move(*it));
        }
    }
    // Counts entries prepared but not yet taken by the kernel. It carries over between pumps, so
    // leftovers are submitted again even when the new batch is empty.
    if (unsubmitted_ != 0) {
        const int ret = io_uring_submit(&ring_);
        if (ret < 0) {
            base::log_error(logger, "Failed to submit io_uring batch: {}", error_text(-ret));
            // These three errors pass: the entries stay in the ring and the next pump submits them
            // again.
            if (ret != -EAGAIN && ret != -EBUSY && ret != -EINTR) {
                fail_everything(-ret);
            }
        } else {
            // The result is the number of entries taken: with 32 waiting and 20 taken, 12 remain.
            // The min keeps the unsigned count from wrapping below zero.
            unsubmitted_ -= std::min<std::uint32_t>(unsubmitted_, static_cast<std::uint32_t>(ret));
        }
    }
    reap_completions();

    // Held from this check until the flag is cleared, so no request can slip in between and be
    // left without a pump.
    std::unique_lock lock(mutex_);
    if (!pending_.empty() || !in_flight_.empty()) {
        lock.unlock();
        // The pause runs on the general queue so that no storage worker
        // sleeps; the successor inherits the scheduled flag.
        (void)async::run_on_bg_queue(
            general_work_queue(),
            [self = shared_from_this()] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                self->schedule_pump();
            },
            fetch_options::no_preference);
        return;
    }
    pump_scheduled_.store(false);
}

// A ring whose submission fails for good is never submitted to again:
// its requests fail instead of waiting forever.
void uring_engine::fail_everything(int error)
{
    // Requests are gathered under the lock and completed after it is released, so completion code
    // does not run with mutex_ held.
    std::vector<std::unique_ptr<uring_request>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, r] : in_flight_) {
            all.push_back(std::move(r));
        }
        in_flight_.clear();
        for (auto& r : pending_) {
            all.push_back(std::move(r));
        }
        pending_.clear();
    }
    unsubmitted_ = 0;
    broken_ = true;
    for (auto& r : all) {
        // Negated again to match the ring's own results, where a failure is a negative errno.
        r->complete(-error, r->status);
    }
}

// Also true when requests are pending, even with others in flight: the caller should then return
// and submit those instead of sleeping.
bool uring_engine::nothing_to_wait_for()
{
    std::lock_guard lock(mutex_);
    return !pending_.empty() || in_flight_.empty();
}

void uring_engine::reap_completions()
{
    {
        std::lock_guard lock(mutex_);
        if (in_flight_.empty()) {
            return;
        }
    }
    std::uint32_t completed = 0;
    // A transfer put back for its next step does not count towards the limit; only finished
    // requests do.
    while (completed < 2 * completion_batch) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_peek_cqe(&ring_, &cqe) != 0 || cqe == nullptr) {
            // Requests that arrived meanwhile are submitted first rather than
            // waiting behind the time-out, and with nothing left in flight
            // there is nothing to wait for.
            if (nothing_to_wait_for()) {
                return;
            }
            __kernel_timespec timeout{0, completion_wait_ns};
            if (io_uring_wait_cqe_timeout(&ring_, &cqe, &timeout) < 0 || cqe == nullptr) {
                return;
            }
        }
        auto* data = static_cast<uring_request*>(io_uring_cqe_get_data(cqe));
        // Read before the entry is marked as seen, since the kernel may reuse its slot after that.
        const std::int64_t res = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (data == nullptr) {
            continue;
        }
        std::unique_ptr<uring_request> r;
        {
            std::lock_guard lock(mutex_);
            const auto it = in_flight_.find(data->id);
            if (it == in_flight_.end()) {
                continue;
            }
            r = std::move(it->second);
            in_flight_.erase(it);
        }
        if (r->kind == read_request && res > 0) {
            r->done += static_cast<std::uint64_t>(res);
            if (r->done < r->length && !broken_) {
                // A short transfer before the end: read the rest.
                std::lock_guard lock(mutex_);
                // Goes to the back of the queue, so one long transfer takes turns with the other
                // requests.
                pending_.push_back(std::move(r));
                continue;
            }
            r->complete(static_cast<std::int64_t>(r->done), r->status);
        } else if (r->kind == read_request && res == 0) {
            // End of file: what was read so far is the answer.
            r->complete(static_cast<std::int64_t>(r->done), r->status);
        } else if (r->kind == write_request && res >= 0) {
            r->done += static_cast<std::uint64_t>(res);
            // A write of length 0 also gets a result of 0, but completes with 0 rather than an
            // error, as done already equals length.
            if (r->done < r->length && res > 0 && !broken_) {
                std::lock_guard lock(mutex_);
                pending_.push_back(std::move(r));
                continue;
            }
            // A write that moves nothing would never finish: an error, not
            // a shorter object.
            r->complete(r->done == r->length ? static_cast<std::int64_t>(r->done) : -EIO, r->status);
        } else {
            // Stats, unlinks and failed transfers pass the ring's result on as it is. A read that
            // fails in a later step reports the error, not the bytes already read.
            r->complete(res, r->status);
        }
        ++completed;
    }
}

} // namespace impl

} // namespace storage
