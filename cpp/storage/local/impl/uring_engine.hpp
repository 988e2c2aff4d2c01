#pragma once

#include <liburing.h>
#include <linux/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace storage::impl {

enum request_kind : std::int32_t {
    read_request = 0,
    stat_request = 1,
    open_request = 2,
    write_request = 3,
    unlink_request = 4,
};

// One operation handed to the ring. It stays owned by the engine until its
// completion, since the kernel reads or writes its buffer and status record.
struct uring_request {
    std::uint64_t id = 0;
    std::int32_t kind = read_request;
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Destination of a read, source of a write.
    std::uint8_t* buffer = nullptr;
    int fd = -1;
    struct statx status {};
    // Bytes a read or write has already moved (the kernel may split them).
    std::uint64_t done = 0;
    // Called once: a negative value is -errno; otherwise bytes moved, the
    // descriptor of an open, or 0 for a removal; the status record for a
    // stat.
    std::function<void(std::int64_t, const struct statx&)> complete;
};

// One io_uring with its queue of requests. Requests are submitted in batches
// of at most 32 by a pump task on the storage work queue, which reaps
// completions, pauses 1 ms on the general queue while work is outstanding,
// and runs again; at most one pump of an engine runs at a time. A ring whose
// submission fails for good fails every request instead of keeping it.
class uring_engine : public std::enable_shared_from_this<uring_engine> {
public:
    uring_engine();
    uring_engine(const uring_engine&) = delete;
    uring_engine& operator=(const uring_engine&) = delete;
    ~uring_engine();

    bool ready() const noexcept { return ready_; }

    void enqueue(std::unique_ptr<uring_request> r);

private:
    void schedule_pump();
    void pump();
    void fail_everything(int error);
    void reap_completions();
    // Whether requests wait to be submitted or none is in flight.
    bool nothing_to_wait_for();

    io_uring ring_{};
    bool ready_ = false;
    bool broken_ = false;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<uring_request>> in_flight_;
    std::deque<std::unique_ptr<uring_request>> pending_;
    std::atomic<std::uint64_t> next_request_id_{1};
    std::atomic<bool> pump_scheduled_{false};
    // Entries prepared but not yet taken by the kernel (pump thread only).
    std::uint32_t unsubmitted_ = 0;
};

} // namespace storage::impl
