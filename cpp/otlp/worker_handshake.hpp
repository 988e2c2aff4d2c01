#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The hand-shake between an exporting worker thread and the threads that ask
// it to flush or to stop. Its mutex also guards whatever the owner queues for
// the worker. Flushes are tickets: a flush returns once the worker has
// finished a pass that began after the ticket was drawn.
namespace otlp {

class worker_handshake {
public:
    // Any thread but the worker's. Returns at once when the worker has
    // stopped.
    void force_flush()
    {
        std::unique_lock lock(mutex);
        if (stopped_) {
            return;
        }
        const auto ticket = ++flush_requested_;
        wake.notify_one();
        done_.wait(lock, [&] { return flush_done_ >= ticket || stopped_; });
    }

    // Asks the worker to stop and joins it. Idempotent; any thread but the
    // worker's.
    void stop_and_join(std::thread& worker)
    {
        {
            std::lock_guard lock(mutex);
            stopping_ = true;
        }
        wake.notify_one();
        std::lock_guard join_lock(join_mutex_);
        if (worker.joinable()) {
            worker.join();
        }
    }

    // The worker's side; each is called with `mutex` held.
    bool stopping() const noexcept { return stopping_; }
    bool flush_pending() const noexcept { return flush_requested_ > flush_done_; }
    std::uint64_t flush_ticket() const noexcept { return flush_requested_; }
    void flush_done(std::uint64_t ticket)
    {
        if (ticket > flush_done_) {
            flush_done_ = ticket;
            done_.notify_all();
        }
    }
    void mark_stopped()
    {
        stopped_ = true;
        done_.notify_all();
    }

    std::mutex mutex;
    std::condition_variable wake;

private:
    std::condition_variable done_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    std::mutex join_mutex_;
};

} // namespace otlp
