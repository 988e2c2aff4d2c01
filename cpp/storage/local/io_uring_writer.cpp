/*
 * Puts and removes local files through an io_uring, one operation at a time on each path. Calls on
 * a single key are wrapped by in_key_order, which has the sequencer start them once the earlier
 * ones on the same full path have settled. A put creates its temporary file on the calling thread;
 * the ring writes it, and the completion callback syncs it and renames it into place. Conditional
 * writes, and puts and removes without a ring, run the plain writer's code inside the same queue.
 */
#include "storage/local/io_uring_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/impl/chain.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/impl/uring_engine.hpp"
#include "storage/local/local_files.hpp"

namespace storage {

namespace impl {

// Runs the operations on one key one after another, in call order; other
// keys are not held up.
class key_sequencer {
public:
    using start_function = std::function<void()>;

    // Starts `start` now when nothing runs on `key`, else after the
    // operations before it; each started operation calls `finished`.
    void run(const std::string& key, start_function start)
    {
        {
            std::lock_guard lock(mutex_);
            // An entry in the map, even with an empty queue, means that an operation is running on
            // the key; `idle` is true when the entry was just created. With A running, B and C
            // wait as [B, C]; A's end starts B, B's end starts C, and C's end erases the entry.
            const auto [it, idle] = waiting_.try_emplace(key);
            if (!idle) {
                it->second.push_back(std::move(start));
                return;
            }
        }
        // Called without the lock: an operation can fail at once and call `finished` on this same
        // thread, which would deadlock on the mutex.
        start();
    }

    void finished(const std::string& key)
    {
        start_function next;
        {
            std::lock_guard lock(mutex_);
            const auto it = waiting_.find(key);
            if (it == waiting_.end()) {
                return;
            }
            if (it->second.empty()) {
                waiting_.erase(it);
                return;
            }
            // The entry stays while the next operation runs, so a call arriving now queues behind
            // it.
            next = std::move(it->second.front());
            it->second.pop_front();
        }
        next();
    }

private:
    std::mutex mutex_;
    // Keys with an operation running -> the operations waiting behind it.
    std::unordered_map<std::string, std::deque<start_function>> waiting_;
};

} // namespace impl

namespace {

std::runtime_error ring_error(const char* what, std::int64_t res)
{
    return std::runtime_error(what + impl::error_text(static_cast<int>(-res)));
}

// The promise of `operation`, started by the sequencer in turn for `key`.
template <typename T>
async::promise<T> in_key_order(const std::shared_ptr<impl::key_sequencer>& sequencer, const std::string& key,
                               std::function<async::promise<T>()> operation)
{
    auto [producer, consumer] = async::make_promise_handle<T>();
    sequencer->run(key, [sequencer, key, operation = std::move(operation), producer = producer]() mutable {
        async::promise<T> started;
        try {
            started = operation();
        } catch (...) {
            // An operation that throws before giving a promise must still release the key, or the
            // operations behind it would never start.
            producer.set_exception(std::current_exception());
            sequencer->finished(key);
            return;
        }
        // The continuation holds the promise it hangs on, so that it outlives this lambda until
        // the outcome is there.
        auto keep = std::make_shared<async::promise<T>>(std::move(started));
        keep->then(
            [keep, sequencer, key, producer](async::result<T>&& outcome) mutable {
                // Success and failure both pass through here. The outcome is handed to the
                // caller's promise before the key is released, so the next operation on the key
                // starts after that.
                async::forward_to(producer, std::move(outcome));
                sequencer->finished(key);
            },
            async::continuation_target::any_thread());
    });
    return std::move(consumer);
}

// Writes `data` into the open temporary file through the ring, then renames
// it over `full`. The descriptor is closed and a failed write leaves no
// temporary file behind.
async::promise<std::int64_t> ring_replace(impl::uring_engine& engine, int fd, std::string temporary, std::string full,
                                          std::shared_ptr<const std::string> data)
{
    auto [producer, consumer] = async::make_promise_handle<std::int64_t>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::write_request;
    r->fd = fd;
    r->length = data->size();
    // The request's buffer pointer is non-const because reads fill it; a write just reads from it.
    // The callback's copy of `data` keeps the bytes alive meanwhile.
    r->buffer = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data->data()));
    r->complete = [producer = producer, fd, temporary = std::move(temporary), full = std::move(full),
                   data](std::int64_t res, const struct statx&) mutable {
        // Synced here, like the plain writer's temporary file, before the
        // name points at it.
        const int unsynced = res >= 0 ? impl::sync_file(fd, temporary) : 0;
        ::close(fd);
        if (res < 0) {
            ::unlink(temporary.c_str());
            producer.set_exception(std::make_exception_ptr(ring_error("Write failed: ", res)));
            return;
        }
        // A failed sync skips the rename through the short circuit, so bytes that may not have
        // reached the disk do not replace the old file.
        if (unsynced != 0 || ::rename(temporary.c_str(), full.c_str()) != 0) {
            // Saved first, because unlink can overwrite errno.
            const int saved = unsynced != 0 ? unsynced : errno;
            ::unlink(temporary.c_str());
            producer.set_exception(std::make_exception_ptr(
                write_exception(fmt::format("Failed to write to {}: {}", full, impl::error_text(saved)))));
            return;
        }
        // The new name is an entry in the directory, which the file's own sync does not cover; it
        // is noted here for sync_written_names.
        impl::note_unsynced_directory(full);
        producer.set_value(res);
    };
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

async::promise<bool> ring_unlink(impl::uring_engine& engine, std::string full)
{
    auto [producer, consumer] = async::make_promise_handle<bool>();
    auto r = std::make_unique<impl::uring_request>();
    r->kind = impl::unlink_request;
    r->path = std::move(full);
    r->complete = [producer = producer](std::int64_t res, const struct statx&) mutable {
        if (res >= 0) {
            producer.set_value(true);
        } else if (res == -ENOENT || res == -ENOTDIR) {
            // ENOTDIR means that a parent in the path is not a directory: with a plain file "a",
            // nothing can exist at "a/b", so it counts as absent just as ENOENT does.
            producer.set_value(false);
        } else {
            producer.set_exception(std::make_exception_ptr(ring_error("Remove failed: ", res)));
        }
    };
    engine.enqueue(std::move(r));
    return std::move(consumer);
}

} // namespace

// The sequencer is made even when the ring fails, since the plain writer's operations on a key are
// put in order too.
io_uring_filesystem_writer::io_uring_filesystem_writer(const std::string& root, settings_map options)
    : root_(collapse_double_slashes(root))
    , plain_(std::make_shared<filesystem_writer>(root_, std::move(options)))
    , engine_(std::make_shared<impl::uring_engine>())
    , sequencer_(std::make_shared<impl::key_sequencer>())
    , owner_pid_(::getpid())
{
    if (!engine_->ready()) {
        engine_.reset();
    }
}

io_uring_filesystem_writer::~io_uring_filesystem_writer() = default;

bool io_uring_filesystem_writer::uses_ring() const noexcept
{
    return ring() != nullptr;
}

impl::uring_engine* io_uring_filesystem_writer::ring() const noexcept
{
    return engine_ && owner_pid_ == ::getpid() ? engine_.get() : nullptr;
}

// The result is also the sequencer's key, so two spellings that normalize_key brings to one path
// share a queue.
std::string io_uring_filesystem_writer::full_path(const std::string& path) const
{
    check_key_under_root(root_, path);
    return root_ + normalize_key(path);
}

std::shared_ptr<reader> io_uring_filesystem_writer::get_reader()
{
    return std::make_shared<filesystem_reader>(root_, options());
}

async::promise<resource_meta> io_uring_filesystem_writer::put(const std::string& path, base::read_buffer data)
{
    auto full = full_path(path);
    auto* engine = ring();
    if (engine == nullptr) {
        return in_key_order<resource_meta>(
            sequencer_, full, [plain = plain_, path, data = std::move(data)] { return plain->put(path, data); });
    }
    impl::create_parent_directories(full, root_);
    auto temporary = impl::temporary_name(full);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("Failed to open file for writing: " + full);
    }
    // One copy, so that the caller's buffer can go as soon as `put` returns.
    auto bytes = std::make_shared<const std::string>(data.as_string_view());
    // The queued operation holds the engine itself, so it can still start after this writer has
    // been destroyed.
    auto keep_engine = engine_;
    // The temporary file exists and its descriptor is open already while the write waits for its
    // turn; ring_replace's callback closes it, then renames or removes the file.
    auto written = in_key_order<std::int64_t>(sequencer_, full,
                                              [keep_engine, fd, temporary = std::move(temporary), full, bytes]() {
                                                  return ring_replace(*keep_engine, fd, temporary, full, bytes);
                                              });
    return impl::chain<resource_meta>(std::move(written), [key = path](std::int64_t size) {
        // The time is the clock's at completion, cut down to whole seconds, not the file's own:
        // 12:00:00.9 becomes 12:00:00.
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return resource_meta{key, static_cast<std::uint64_t>(size), now, {}};
    });
}

// The new writer has its own ring and sequencer, so call order is kept within each writer and not
// between the two.
std::shared_ptr<writer> io_uring_filesystem_writer::subpath(const std::string& path)
{
    check_key_under_root(root_, path);
    return std::make_shared<io_uring_filesystem_writer>(root_ + path, options());
}

async::promise<bool> io_uring_filesystem_writer::remove(const std::string& path)
{
    auto full = full_path(path);
    if (ring() == nullptr) {
        return in_key_order<bool>(sequencer_, full, [plain = plain_, path] { return plain->remove(path); });
    }
    auto keep_engine = engine_;
    return in_key_order<bool>(sequencer_, full, [keep_engine, full] { return ring_unlink(*keep_engine, full); });
}

// Does not pass through the sequencer, so it does not wait for puts still pending below the
// prefix; a caller that needs those gone waits for their promises first.
async::promise<bool> io_uring_filesystem_writer::remove_prefix(const std::string& path)
{
    return plain_->remove_prefix(path);
}

async::promise<resource_meta> io_uring_filesystem_writer::write_exclusive(const std::string& path,
                                                                          base::read_buffer data)
{
    return in_key_order<resource_meta>(sequencer_, full_path(path), [plain = plain_, path, data = std::move(data)] {
        return plain->write_exclusive(path, data);
    });
}

// `etag` is checked at the operation's turn and not at the call: after an earlier put on the same
// key, it is judged against the file which that put left.
async::promise<resource_meta>
io_uring_filesystem_writer::write_if_match(const std::string& path, base::read_buffer data, const std::string& etag)
{
    return in_key_order<resource_meta>(
        sequencer_, full_path(path),
        [plain = plain_, path, data = std::move(data), etag] { return plain->write_if_match(path, data, etag); });
}

async::promise<bool> io_uring_filesystem_writer::remove_if_match(const std::string& path, const std::string& etag)
{
    return in_key_order<bool>(sequencer_, full_path(path),
                              [plain = plain_, path, etag] { return plain->remove_if_match(path, etag); });
}

async::promise<void> io_uring_filesystem_writer::sync_written_names()
{
    // Every write through the ring notes its directory once its rename is
    // done, before its promise settles.
    return plain_->sync_written_names();
}

async::promise<void> io_uring_filesystem_writer::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
