#include "storage/copy_files.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/when_all.hpp"
#include "base/progress_bar.hpp"
#include "base/system_resources.hpp"
#include "storage/work_queues.hpp"

namespace storage {

namespace {

constexpr std::int32_t copy_priority = std::numeric_limits<std::int32_t>::max();
// A chunk waits for its copies in flight whenever the object index is a
// multiple of this, so it holds about this many objects in memory.
constexpr std::int64_t batch = 10;

// What every chunk of one copy shares.
class copy_state {
public:
    copy_state(std::vector<resource_meta> files, std::shared_ptr<reader> source, std::shared_ptr<writer> destination)
        : files_(std::move(files)), source_(std::move(source)), destination_(std::move(destination)),
          bar_("Copying files", 0), on_terminal_(base::progress_bar::on_terminal())
    {
    }

    const std::vector<resource_meta>& files() const noexcept { return files_; }
    const std::shared_ptr<reader>& source() const noexcept { return source_; }
    const std::shared_ptr<writer>& destination() const noexcept { return destination_; }

    // Draws the bar at its starting fraction.
    void draw_start()
    {
        std::lock_guard lock(bar_mutex_);
        bar_.fraction = std::max(bar_.fraction, 0.0f);
        if (on_terminal_) {
            bar_.render();
        }
    }

    // Counts one written object and moves the bar forward, never back: the
    // updates come from the threads that complete the writes, so the update
    // and the redraw happen under one lock.
    void count_one()
    {
        const auto done = copied_.fetch_add(1, std::memory_order_acq_rel) + 1;
        const auto total = static_cast<std::int64_t>(files_.size());
        std::lock_guard lock(bar_mutex_);
        if (bar_.fraction < 1.0f) {
            bar_.fraction = std::max(bar_.fraction, static_cast<float>(done) / static_cast<float>(total));
            if (on_terminal_) {
                bar_.render();
            }
        }
    }

    // Keeps the first error that a chunk reports.
    void note_failure(std::exception_ptr error)
    {
        std::lock_guard lock(error_mutex_);
        if (!first_error_) {
            first_error_ = std::move(error);
        }
    }
    std::exception_ptr first_failure()
    {
        std::lock_guard lock(error_mutex_);
        return first_error_;
    }

private:
    const std::vector<resource_meta> files_;
    const std::shared_ptr<reader> source_;
    const std::shared_ptr<writer> destination_;
    std::atomic<std::int64_t> copied_{0};
    std::mutex bar_mutex_;
    base::progress_bar bar_;
    const bool on_terminal_;
    std::mutex error_mutex_;
    std::exception_ptr first_error_;
};

// Reads object `i` whole and writes it; the write starts on the main queue.
async::promise<void> copy_one(const std::shared_ptr<copy_state>& state, std::int64_t i)
{
    const auto& path = state->files()[static_cast<std::size_t>(i)].path;
    fetch_options options;
    options.priority = copy_priority;
    options.memory_policy = fetch_options::copy_policy;
    return state->source()
        ->get(path, byte_range{0, 0}, options)
        .then(
            [state, path](base::read_buffer&& bytes) { return state->destination()->put(path, std::move(bytes)); },
            async::targets::main_queue())
        .then([state](resource_meta&&) { state->count_one(); }, async::targets::here());
}

// Waits for the copies in flight and starts a new group; throws the first
// error of the group.
void wait_for(std::vector<async::promise<void>>& in_flight)
{
    auto joined = async::when_all(std::exchange(in_flight, {}));
    async::to_std_future(std::move(joined)).get();
}

// One chunk's copies, at most about `batch` in flight. Runs on the copy's
// own queue and blocks it while it waits; the reads, writes and their
// continuations run on the providers' queues and the main queue.
void copy_chunk(const std::shared_ptr<copy_state>& state, std::int64_t begin, std::int64_t end)
{
    std::vector<async::promise<void>> in_flight;
    for (std::int64_t i = begin; i < end; ++i) {
        in_flight.push_back(copy_one(state, i));
        if (i % batch == 0) {
            wait_for(in_flight);
        }
    }
    wait_for(in_flight);
}

void run_copy(const std::shared_ptr<copy_state>& state)
{
    state->draw_start();
    const auto storage_threads = storage_work_queue().thread_count();
    async::bg_queue own(std::max<std::int32_t>(storage_threads, base::cpu_count()));
    const auto count = static_cast<std::int64_t>(state->files().size());
    std::vector<async::promise<void>> chunks;
    for (const auto& [begin, end] : copy_chunks(count, own.thread_count())) {
        chunks.push_back(async::run_on_bg_queue(
            own,
            [state, begin = begin, end = end] {
                try {
                    copy_chunk(state, begin, end);
                } catch (...) {
                    state->note_failure(std::current_exception());
                }
            },
            copy_priority));
    }
    // The chunks report their errors to the state rather than through their
    // promises, so this waits for every chunk to stop before the copy's own
    // queue is let go, and then fails with the first error reported.
    async::to_std_future(async::when_all(std::move(chunks))).get();
    if (auto error = state->first_failure()) {
        std::rethrow_exception(error);
    }
}

} // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> copy_chunks(std::int64_t count, std::int64_t threads)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    if (count <= 0) {
        return chunks;
    }
    threads = std::max<std::int64_t>(threads, 1);
    const std::int64_t length = (count + threads - 1) / threads;
    for (std::int64_t j = 0; j < threads; ++j) {
        const std::int64_t begin = j * length;
        const std::int64_t end = std::min(begin + length, count);
        if (begin >= end) {
            break;
        }
        chunks.emplace_back(begin, end);
    }
    return chunks;
}

async::promise<void> copy_files(std::vector<resource_meta> files, std::shared_ptr<reader> source,
                                std::shared_ptr<writer> destination)
{
    auto state = std::make_shared<copy_state>(std::move(files), std::move(source), std::move(destination));
    return async::run_on_bg_queue(
        general_work_queue(), [state] { run_copy(state); }, copy_priority);
}

} // namespace storage
