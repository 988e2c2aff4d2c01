#include "async/copy_in_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "async/queue.hpp"
#include "async/task.hpp"

namespace async {

namespace {

// A piece is worth a worker's wake-up from about this size on.
constexpr std::size_t piece_bytes = std::size_t{8} << 20;
constexpr std::size_t most_helpers = 7;

// Shared by the caller and the workers that help it; a worker that starts
// after the last piece was taken finds none and only drops its reference.
struct copy_job {
    const std::uint8_t* from = nullptr;
    std::uint8_t* to = nullptr;
    std::size_t bytes = 0;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_copied;
    // Guarded by `mutex`.
    std::size_t copied = 0;

    void take_pieces()
    {
        std::size_t done = 0;
        for (auto p = next.fetch_add(1); p < pieces; p = next.fetch_add(1)) {
            const auto first = bytes * p / pieces;
            const auto end = bytes * (p + 1) / pieces;
            std::memcpy(to + first, from + first, end - first);
            ++done;
        }
        if (done == 0) {
            return;
        }
        std::lock_guard lock(mutex);
        copied += done;
        if (copied == pieces) {
            all_copied.notify_all();
        }
    }
};

} // namespace

void copy_in_pieces(const void* from, void* to, std::size_t bytes)
{
    const auto pool = general_bg_queue();
    const auto workers = pool ? static_cast<std::size_t>(std::max(pool.thread_count(), 0)) : 0;
    const auto pieces = std::min(bytes / piece_bytes, workers + 1);
    if (pieces < 2) {
        if (bytes != 0) {
            std::memcpy(to, from, bytes);
        }
        return;
    }
    auto job = std::make_shared<copy_job>();
    job->from = static_cast<const std::uint8_t*>(from);
    job->to = static_cast<std::uint8_t*>(to);
    job->bytes = bytes;
    job->pieces = pieces;
    const auto helpers = std::min(pieces - 1, most_helpers);
    for (std::size_t h = 0; h < helpers; ++h) {
        try {
            pool.submit([job] { job->take_pieces(); }, urgent_priority);
        } catch (const std::exception&) {
            // Fewer helpers: the caller copies what they would have.
            break;
        }
    }
    job->take_pieces();
    std::unique_lock lock(job->mutex);
    job->all_copied.wait(lock, [&] { return job->copied == job->pieces; });
}

} // namespace async
