/*
 * Reads local files through Linux io_uring, and through a plain filesystem reader when the ring
 * cannot be set up or the process is a forked child. A read or stat becomes a request with a
 * completion callback, is queued in the engine and is answered through a promise. Pump tasks on
 * the storage queue, one at a time, move queued requests into the ring, submit them and reap
 * completions, and schedule a successor while work remains. The mutex guards the two request
 * containers; the ring has no lock and relies on the single pump. Listing goes straight to the
 * plain reader.
 */
#include "storage/io_uring_reader.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/exceptions.hpp"
#include "storage/filesystem_writer.hpp"
#include "storage/local_files.hpp"
#include "storage/paths.hpp"
#include "storage/work_queues.hpp"

namespace storage {

namespace impl {

namespace {

// A pump adds at most max_batch entries, so the submission queue can fill up only when entries of
// earlier rounds are still waiting to be submitted.
constexpr std::uint32_t queue_depth = 256;
constexpr std::uint32_t max_batch = 32;
// Half the number of answers one pump gives: reap_completions stops at 2 * 64 = 128 and leaves the
// rest to the next pump.
constexpr std::uint32_t completion_batch = 64;
// 10 ms, the longest single wait for a completion when none is ready.
constexpr long long completion_wait_ns = 10000000;
// One ring read moves at most this much; longer reads continue in steps.
constexpr std::uint64_t max_read_step = std::uint64_t{1} << 30;
constexpr auto logger = base::logger_names::storage_local;

// Selects the ring operation that pump prepares and how reap_completions treats the result: only a
// read is continued after a partial one.
enum request_kind : std::int32_t { read_request = 0, stat_request = 1, open_request = 2 };

} // namespace

// One operation handed to the ring. It stays owned by the engine until its
// completion, since the kernel writes into its buffer and status record.
struct uring_request {
    // Key in in_flight_, given by enqueue.
    std::uint64_t id = 0;
    std::int32_t kind = read_request;
    std::string path;
    // The range as asked for. It stays unchanged while done grows, and the next step starts at
    // offset + done.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Borrowed: whoever builds the request must keep the destination valid until complete has run.
    std::uint8_t* buffer = nullptr;
    // Borrowed too; ring_read keeps it open by storing the fd_guard in the completion callback.
    int fd = -1;
    // Filled by the kernel for a stat, so its address must not change while the request is in
    // flight.
    struct statx status {};
    // Bytes a read has already moved (a read may be split by the kernel).
    std::uint64_t done = 0;
    // Called once: a negative value is -errno; otherwise bytes read, or the
    // descriptor of an open; the status record for a stat.
    std::function<void(std::int64_t, const struct statx&)> complete;
};

// Must be owned by a shared_ptr: scheduled pumps hold shared_from_this(), so the engine can
// outlive its reader until the requests it holds have been answered.
class uring_engine : public std::enable_shared_from_this<uring_engine> {
public:
    // A setup failure is logged, not thrown: ready_ stays false, and the owner must check ready()
    // before it enqueues anything.
    uring_engine()
    {
        io_uring_params params{};
        const int ret = io_uring_queue_init_params(queue_depth, &ring_, &params);
        if (ret < 0) {
            base::log_error(logger, "Failed to initialize io_uring: {}", error_text(-ret));
            return;
        }
        ready_ = true;
        // Only a warning, since no later step here depends on the feature.
        if ((params.features & IORING_FEAT_FAST_POLL) == 0) {
            base::log_warning(logger, "io_uring fast poll not available");
        }
    }
    // A copy would lead two destructors to tear down the same ring.
    uring_engine(const uring_engine&) = delete;
    uring_engine& operator=(const uring_engine&) = delete;

    ~uring_engine()
    {
        if (ready_) {
            io_uring_queue_exit(&ring_);
        }
    }

    bool ready() const noexcept { return ready_; }

    // Callable from several threads. The request is queued before the flag is tested, so either
    // this call schedules a pump or the one already scheduled sees the request before it clears
    // the flag.
    void enqueue(std::unique_ptr<uring_request> r)
    {
        r->id = next_request_id_.fetch_add(1);
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(r));
        }
        if (!pump_scheduled_.exchange(true)) {
            schedule_pump();
        }
    }

private:
    // The caller must own the scheduled flag; two pumps at once would use the unlocked ring
    // together.
    void schedule_pump()
    {
        (void)async::run_on_bg_queue(
            storage_work_queue(), [self = shared_from_this()] { self->pump(); }, fetch_options::no_preference);
    }

    // One round: take a batch, prepare entries, submit, reap, then arrange a successor if anything
    // is left. ring_ and unsubmitted_ are used without a lock because the scheduled flag admits
    // one pump at a time.
    void pump()
    {
        // The lock covers only the move out of pending_. With 40 requests waiting, this round
        // takes 32 and leaves 8 for the next.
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
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) {
                base::log_warning(logger, "Failed to get SQE");
                // Tried again by the next pump, in the same order.
                no_entry.push_back(std::move(r));
                continue;
            }
            switch (r->kind) {
            case read_request:
                // A continued read starts where the last transfer stopped. A 2.5 GiB read goes as
                // 1 GiB, 1 GiB and 0.5 GiB if each step is filled, and the cap keeps the length
                // within the unsigned parameter.
                io_uring_prep_read(sqe, r->fd, r->buffer + r->done,
                                   static_cast<unsigned>(std::min(r->length - r->done, max_read_step)),
                                   r->offset + r->done);
                break;
            case stat_request:
                // The path and the status record live in the heap-allocated request, so these
                // pointers stay valid when its ownership moves into in_flight_.
                io_uring_prep_statx(sqe, AT_FDCWD, r->path.c_str(), 0, 0xfff, &r->status);
                break;
            default:
                io_uring_prep_openat(sqe, AT_FDCWD, r->path.c_str(), 0, 0);
                break;
            }
            // The raw pointer comes back with the completion, which is how reap_completions finds
            // the request's id.
            io_uring_sqe_set_data(sqe, r.get());
            ++unsubmitted_;
            // The request enters in_flight_ before the submit below, so that its completion finds
            // it there.
            std::lock_guard lock(mutex_);
            const auto id = r->id;
            in_flight_.emplace(id, std::move(r));
        }
        if (!no_entry.empty()) {
            std::lock_guard lock(mutex_);
            // Walked backwards: pushing c, then b, then a to the front leaves a, b, c ahead of
            // anything queued in the meantime.
            for (auto it = no_entry.rbegin(); it != no_entry.rend(); ++it) {
                pending_.push_front(std::move(*it));
            }
        }
        // This does not depend on the new batch alone: entries left over from an earlier round are
        // submitted here even when nothing new was taken.
        if (unsubmitted_ != 0) {
            const int ret = io_uring_submit(&ring_);
            if (ret < 0) {
                base::log_error(logger, "Failed to submit io_uring batch: {}", error_text(-ret));
                // These three errors can pass, so the prepared entries stay in the ring and the
                // next pump submits them again.
                if (ret != -EAGAIN && ret != -EBUSY && ret != -EINTR) {
                    fail_everything(-ret);
                }
            } else {
                // The kernel may take only some entries: with 5 prepared and 3 taken, 2 stay
                // counted for the next round. The min keeps the unsigned counter from wrapping.
                unsubmitted_ -= std::min<std::uint32_t>(unsubmitted_, static_cast<std::uint32_t>(ret));
            }
        }
        reap_completions();

        // The check and the clearing of the flag happen under one lock. Otherwise a request queued
        // between them would find the flag still set, schedule nothing and be left waiting.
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
    void fail_everything(int error)
    {
        // Requests are gathered under the lock and answered after its release, so a callback that
        // leads to enqueue does not meet a mutex its own thread already holds.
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
            r->complete(-error, r->status);
        }
    }

    // Takes finished requests out of in_flight_ and runs their callbacks without holding the lock.
    // It ends at the answer limit or when a timed wait brings no completion.
    void reap_completions()
    {
        {
            // With nothing in flight, the timed wait below would only hold up a storage worker.
            std::lock_guard lock(mutex_);
            if (in_flight_.empty()) {
                return;
            }
        }
        std::uint32_t completed = 0;
        while (completed < 2 * completion_batch) {
            io_uring_cqe* cqe = nullptr;
            // Completions that are already there are taken without waiting; the timed wait is used
            // only when the queue looks empty.
            if (io_uring_peek_cqe(&ring_, &cqe) != 0 || cqe == nullptr) {
                __kernel_timespec timeout{0, completion_wait_ns};
                if (io_uring_wait_cqe_timeout(&ring_, &cqe, &timeout) < 0 || cqe == nullptr) {
                    return;
                }
            }
            auto* data = static_cast<uring_request*>(io_uring_cqe_get_data(cqe));
            // The result and the request pointer are copied out before io_uring_cqe_seen, which
            // gives the slot back to the kernel for reuse.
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
            // A read may take several rounds. For 100 bytes, a result of 60 sets done to 60 and
            // queues the request again; a further 40 completes it with 100.
            if (r->kind == read_request && res > 0) {
                r->done += static_cast<std::uint64_t>(res);
                if (r->done < r->length && !broken_) {
                    // A short transfer before the end: read the rest.
                    std::lock_guard lock(mutex_);
                    pending_.push_back(std::move(r));
                    continue;
                }
                r->complete(static_cast<std::int64_t>(r->done), r->status);
            } else if (r->kind == read_request && res == 0) {
                // End of file: what was read so far is the answer.
                r->complete(static_cast<std::int64_t>(r->done), r->status);
            } else {
                // Errors, and the successful results of a stat or an open, are passed on as the
                // kernel gave them. A read that fails partway reports the error, not the bytes
                // already moved.
                r->complete(res, r->status);
            }
            // Reads that were queued again do not get this far, so they do not count towards the
            // limit.
            ++completed;
        }
    }

    // Used by the constructor, the destructor and the current pump; mutex_ does not cover it.
    io_uring ring_{};
    bool ready_ = false;
    bool broken_ = false;
    // Guards in_flight_ and pending_, and is not held while a callback runs.
    std::mutex mutex_;
    // Owns the requests whose entries are prepared, whether or not the kernel has taken them yet.
    std::unordered_map<std::uint64_t, std::unique_ptr<uring_request>> in_flight_;
    // A deque, because requests that got no entry return to the front while new and continued ones
    // join at the back.
    std::deque<std::unique_ptr<uring_request>> pending_;
    std::atomic<std::uint64_t> next_request_id_{1};
    // True from the enqueue that schedules a pump until a pump finds both containers empty.
    std::atomic<bool> pump_scheduled_{false};
    // Entries prepared but not yet taken by the kernel (pump thread only).
    std::uint32_t unsubmitted_ = 0;
};

} // namespace impl

namespace {

constexpr auto logger = base::logger_names::storage_local;
constexpr const char* key_not_found_prefix = "Key not found:";

// Closes the descriptor when the last owner lets go.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    // A copy would close the same descriptor twice.
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Whole nanoseconds in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const statx_timestamp& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Joins inode, modification time, change time and size with colons. A rewrite that puts the
// modification time back still alters the tag through the change time.
std::string etag_of(const struct statx& st)
{
    return fmt::format("{}:{}:{}:{}", static_cast<std::uint64_t>(st.stx_ino), ns_of(st.stx_mtime),
                       ns_of(st.stx_ctime), static_cast<std::uint64_t>(st.stx_size));
}

// res is a negative errno, so it is negated before the lookup: -2 is looked up as 2, which is
// ENOENT on Linux.
std::runtime_error request_error(const char* what, std::int64_t res)
{
    return std::runtime_error(what + impl::error_text(static_cast<int>(-res)));
}

std::exception_ptr key_not_found(const std::string& path)
{
    return std::make_exception_ptr(storage_key_not_found(key_not_found_prefix, path));
}

// A read of [offset, offset + length) into `into` through the ring; `keep`
// stays alive until the read has completed.
async::promise<std::int64_t> ring_read(impl::uring_engine& engine, std::shared_ptr<fd_guard> fd, std::uint8_t* into,
                                       std::uint64_t offset, std::uint64_t length, std::shared_ptr<const void> keep)
{
    auto [producer, consumer] = async::make_promise_handle<std::int64_t>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::read_request;
    // Read here because fd is moved into the callback below and is null afterwards.
    r->fd = fd->fd;
    r->offset = offset;
    r->length = length;
    r->buffer = into;
    // The callback owns the descriptor guard and keep, so both are released with the request,
    // after the promise has been settled.
    r->complete = [producer = producer, fd = std::move(fd), keep = std::move(keep)](std::int64_t res,
                                                                                     const struct statx&) {
        if (res < 0) {
            producer.set_exception(std::make_exception_ptr(request_error("Read failed: ", res)));
        } else {
            producer.set_value(res);
        }
    };
    // Nothing to move: the promise is settled with a count of 0 without going through the ring.
    if (length == 0) {
        r->complete(0, r->status);
        // consumer is a structured binding, which a return statement does not move implicitly.
        return std::move(consumer);
    }
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

// Runs statx on the full path through the ring. The record is handed to the promise because the
// request holding it is freed after the callback. A missing file fails the promise with a
// std::runtime_error, not with storage_key_not_found.
async::promise<struct statx> ring_stat(impl::uring_engine& engine, std::string full)
{
    auto [producer, consumer] = async::make_promise_handle<struct statx>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::stat_request;
    r->path = std::move(full);
    r->complete = [producer = producer](std::int64_t res, const struct statx& st) {
        if (res < 0) {
            producer.set_exception(std::make_exception_ptr(request_error("Stat failed: ", res)));
        } else {
            producer.set_value(st);
        }
    };
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

} // namespace

// Tests by setting up a one-entry ring and tearing it down. The result is not cached, so each call
// pays for a real setup.
bool io_uring_available()
{
    io_uring probe{};
    if (io_uring_queue_init(1, &probe, 0) < 0) {
        return false;
    }
    io_uring_queue_exit(&probe);
    return true;
}

// plain_ is built from root_, so root_ must be declared before it in the class. A ring that failed
// to set up is dropped here, which sends later calls to plain_. The process id is stored so that
// ring() can recognise a forked child.
io_uring_filesystem_reader::io_uring_filesystem_reader(const std::string& root)
    : root_(collapse_double_slashes(root)),
      plain_(std::make_shared<filesystem_reader>(root_)),
      engine_(std::make_shared<impl::uring_engine>()),
      owner_pid_(::getpid())
{
    if (!engine_->ready()) {
        engine_.reset();
    }
}

io_uring_filesystem_reader::~io_uring_filesystem_reader() = default;

bool io_uring_filesystem_reader::uses_ring() const noexcept
{
    return ring() != nullptr;
}

impl::uring_engine* io_uring_filesystem_reader::ring() const noexcept
{
    // A child shares the parent's ring; it must not drive it.
    return engine_ && owner_pid_ == ::getpid() ? engine_.get() : nullptr;
}

// Checks the key, then joins by plain concatenation without adding a separator: root "/data/" and
// key "x/0" give "/data/x/0".
std::string io_uring_filesystem_reader::full_path(const std::string& path) const
{
    check_key_under_root(root_, path);
    return root_ + path;
}

async::promise<std::int64_t> io_uring_filesystem_reader::length(const std::string& path)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->length(path);
    }
    return ring_stat(*engine, full_path(path))
        .then([](struct statx&& st) { return static_cast<std::int64_t>(st.stx_size); },
              async::continuation_target::any_thread());
}

async::promise<meta_list> io_uring_filesystem_reader::list(const std::string& path)
{
    // The engine's request kinds include no directory listing, so the listing methods use plain_
    // even when the ring works.
    return plain_->list(path);
}

async::promise<void> io_uring_filesystem_reader::list_iter(const std::string& path, list_callback callback)
{
    return plain_->list_iter(path, std::move(callback));
}

async::promise<dir_list> io_uring_filesystem_reader::list_dirs(const std::string& path)
{
    return plain_->list_dirs(path);
}

async::promise<std::optional<resource_meta>> io_uring_filesystem_reader::meta(const std::string& path)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->meta(path);
    }
    return ring_stat(*engine, full_path(path))
        .then(
            [path](struct statx&& st) -> std::optional<resource_meta> {
                // system_clock may tick more coarsely than a nanosecond, so this time can lose
                // digits that the ETag keeps.
                const auto modified = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(ns_of(st.stx_mtime))));
                return resource_meta{path, static_cast<std::uint64_t>(st.stx_size), modified, etag_of(st)};
            },
            async::continuation_target::any_thread());
}

async::promise<base::read_buffer> io_uring_filesystem_reader::get(const std::string& path, byte_range range,
                                                                   fetch_options options)
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->get(path, range, options);
    }
    base::log_debug(logger, "io_uring downloading {}", path);
    const auto full = full_path(path);
    struct stat st {};
    // A blocking stat on the calling thread supplies the file size, and its failure for whatever
    // reason is reported as a missing key.
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<base::read_buffer>(key_not_found(path));
    }
    std::uint64_t offset = 0;
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    // The range is half open, and an end below 1 selects the whole file. (100, 300) gives offset
    // 100 and length 200; (300, 100) gives length 0 and an empty buffer.
    if (range.second >= 1) {
        offset = range.first < 0 ? 0 : static_cast<std::uint64_t>(range.first);
        length = range.second > range.first ? static_cast<std::uint64_t>(range.second - range.first) : 0;
    }
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Thrown out of the call itself, whereas a missing key arrives through the returned
        // promise.
        throw std::runtime_error("Failed to open file: " + full);
    }
    auto guard = std::make_shared<fd_guard>(fd);
    auto bytes = std::make_shared<std::string>(length, '\0');
    auto* into = reinterpret_cast<std::uint8_t*>(bytes->data());
    // bytes is held twice: the request keeps the buffer alive while the kernel may write to it,
    // even if the caller drops the promise, and the continuation hands it to the read_buffer.
    return ring_read(*engine, std::move(guard), into, offset, length, bytes)
        .then(
            [bytes](std::int64_t count) {
                if (count < 0) {
                    throw std::runtime_error("Read operation failed");
                }
                return base::read_buffer::of_string(bytes);
            },
            async::continuation_target::any_thread());
}

async::promise<void> io_uring_filesystem_reader::download_into(const std::string& path,
                                                               std::span<std::uint8_t> destination,
                                                               byte_range range, fetch_options options) const
{
    auto* engine = ring();
    if (engine == nullptr) {
        return plain_->download_into(path, destination, range, options);
    }
    base::log_debug(logger, "io_uring download_into {}", path);
    const auto full = full_path(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<void>(key_not_found(path));
    }
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(std::runtime_error("Failed to open file: " + full)));
    }
    const auto offset = range.first < 0 ? 0 : static_cast<std::uint64_t>(range.first);
    const auto length = range.second > range.first ? static_cast<std::uint64_t>(range.second - range.first) : 0;
    // The destination caps the read: a range of (0, 500) into 200 bytes reads 200.
    return ring_read(*engine, std::make_shared<fd_guard>(fd), destination.data(), offset,
                     std::min<std::uint64_t>(length, destination.size()), nullptr)
        .then(
            [](std::int64_t count) {
                if (count < 0) {
                    throw std::runtime_error("Read operation failed");
                }
            },
            async::continuation_target::any_thread());
}

async::promise<download_result> io_uring_filesystem_reader::get_with_etag(const std::string& path, byte_range range,
                                                                          fetch_options options)
{
    if (ring() == nullptr) {
        return plain_->get_with_etag(path, range, options);
    }
    const auto full = full_path(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        return async::make_error_promise<download_result>(key_not_found(path));
    }
    // Taken before the read. If the file changes in between, newer bytes carry an older tag,
    // rather than old bytes carrying a newer one.
    auto etag = file_etag(full);
    return get(path, range, options)
        .then([etag = std::move(etag)](base::read_buffer&& b) { return download_result{std::move(b), etag}; },
              async::continuation_target::any_thread());
}

std::shared_ptr<reader> io_uring_filesystem_reader::subpath(const std::string& path)
{
    check_key_under_root(root_, path);
    // The new reader sets up its own engine and records the current process, so one made in a
    // forked child can use a ring. As in full_path, no separator is added.
    return std::make_shared<io_uring_filesystem_reader>(root_ + path);
}

async::promise<std::string> io_uring_filesystem_reader::sign_url(const std::string& path)
{
    return async::make_fulfilled_promise(full_path(path));
}

std::shared_ptr<writer> io_uring_filesystem_reader::get_writer()
{
    // The writer gets only the root; it does not share this reader's ring.
    return std::make_shared<filesystem_writer>(root_);
}

async::promise<void> io_uring_filesystem_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
