#include "codecs/payload/fault_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <sys/mman.h>

#include "async/queue.hpp"
#include "async/task.hpp"

namespace codecs {

namespace {

constexpr std::uintptr_t page = 4096;
constexpr std::uintptr_t large_page = std::uintptr_t{1} << 21;

} // namespace

// The output is cut at the large pages' bounds, and the workers claim the
// pieces in order from the front, where the writer begins.
struct fault_ahead::share {
    // The first whole page of the output, its end rounded down to a page,
    // and the start of the large page that holds the first.
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uintptr_t base = 0;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> closed{false};
    std::atomic<std::int32_t> active{0};

    void fault_pieces()
    {
        active.fetch_add(1);
        while (!closed.load()) {
            const std::size_t piece = next.fetch_add(1);
            if (piece >= pieces) {
                break;
            }
            const std::uintptr_t from = std::max(begin, base + piece * large_page);
            const std::uintptr_t to = std::min(end, base + (piece + 1) * large_page);
            if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
                break;
            }
        }
        if (active.fetch_sub(1) == 1) {
            active.notify_all();
        }
    }
};

fault_ahead::fault_ahead(std::uint8_t* data, std::size_t size)
{
    if (size < 2 * large_page) {
        return;
    }
    const async::queue pool = async::general_bg_queue();
    const std::int32_t workers = pool ? pool.thread_count() : 0;
    if (workers < 2) {
        return;
    }
    share_ = std::make_shared<share>();
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    share_->begin = (at + page - 1) & ~(page - 1);
    share_->end = (at + size) & ~(page - 1);
    share_->base = share_->begin & ~(large_page - 1);
    share_->pieces = (share_->end - share_->base + large_page - 1) / large_page;
    const auto helpers = std::min<std::size_t>(share_->pieces, static_cast<std::size_t>(workers / 2));
    try {
        for (std::size_t h = 0; h < helpers; ++h) {
            pool.submit([held = share_] { held->fault_pieces(); }, async::urgent_priority);
        }
    } catch (...) {
        // The writer faults what no worker took; the ones queued already
        // are closed out when this goes.
    }
}

bool fault_ahead::faulting() const noexcept
{
    return share_ != nullptr;
}

fault_ahead::~fault_ahead()
{
    if (!share_) {
        return;
    }
    share_->closed.store(true);
    for (auto active = share_->active.load(); active != 0; active = share_->active.load()) {
        share_->active.wait(active);
    }
}

} // namespace codecs
