#include "storage/dispatch/copy_files.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "async/when_all.hpp"
#include "base/progress_bar.hpp"
#include "base/system_resources.hpp"
#include "storage/dispatch/work_queues.hpp"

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
        : files_(std::move(files))
        , source_(std::move(source))
        , destination_(std::move(destination))
        , bar_("Copying files", 0)
        , on_terminal_(base::progress_bar::on_terminal())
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

private:
    const std::vector<resource_meta> files_;
    const std::shared_ptr<reader> source_;
    const std::shared_ptr<writer> destination_;
    std::atomic<std::int64_t> copied_{0};
    std::mutex bar_mutex_;
    base::progress_bar bar_;
    const bool on_terminal_;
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
        .then([state, path](base::read_buffer&& bytes) { return state->destination()->put(path, std::move(bytes)); },
              async::targets::main_queue())
        .then(
            [state](resource_meta&&) {
                kill_after_copied_if_asked();
                state->count_one();
            },
            async::targets::here());
}

// Copies objects [begin, end) of one chunk, at most `batch` at a time: each
// group starts when the one before has been written. Nothing here blocks a
// thread, so any number of copies can run on the shared queues at once.
async::promise<void> copy_range(std::shared_ptr<copy_state> state, std::int64_t begin, std::int64_t end)
{
    if (begin >= end) {
        return async::make_fulfilled_void();
    }
    const auto stop = std::min(end, begin + batch);
    std::vector<async::promise<void>> group;
    group.reserve(static_cast<std::size_t>(stop - begin));
    for (std::int64_t i = begin; i < stop; ++i) {
        group.push_back(copy_one(state, i));
    }
    return async::when_all(std::move(group))
        .then([state, stop, end]() { return copy_range(state, stop, end); }, async::targets::here());
}

async::promise<void> run_copy(const std::shared_ptr<copy_state>& state)
{
    state->draw_start();
    const auto threads = std::max<std::int32_t>(storage_work_queue().thread_count(), base::cpu_count());
    const auto count = static_cast<std::int64_t>(state->files().size());
    std::vector<async::promise<void>> chunks;
    for (const auto& [begin, end] : copy_chunks(count, threads)) {
        chunks.push_back(copy_range(state, begin, end));
    }
    return async::when_all(std::move(chunks));
}

} // namespace

void kill_after_copied_if_asked()
{
    static const long kill_at = [] {
        const char* value = std::getenv("MORVENIC_TEST_KILL_AFTER_COPIED");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> copied{0};
    if (kill_at >= 1 && ++copied == kill_at) {
        std::raise(SIGKILL);
    }
}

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
    return run_copy(state);
}

} // namespace storage
