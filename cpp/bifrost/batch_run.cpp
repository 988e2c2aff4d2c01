#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "async/on_cancel.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "base/trace_context.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "bifrost/batch_plan.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/row_window_array.hpp"

namespace bifrost {

namespace {

using batch_promise = async::promise<morvenic_core::batch>;
using batch_handle = async::handle_base<morvenic_core::batch>;

// The helpers on the background pool a prefetcher keeps at once: three,
// so that a helper taken off the processor for a while leaves others
// claiming on a busy machine. Helpers preparing side by side wait for each
// other only over a batch's plan, taken in the dataset's state lock; the
// files are opened and the rows copied after it. Two left the loop
// preparing a share of the batches of a loop over four columns itself, and
// a third helper made each pass about a tenth shorter.
constexpr std::int32_t pool_helpers_kept = 3;

// Frees the batches the consumer let go, before a claim. Short of memory
// for the list it swaps in, it frees nothing and leaves them kept: they are
// freed by a later preparation or at the end of the pass, and the batch
// about to be prepared meets the shortage itself and fails with it.
void free_let_go(const async_prefetcher::impl& state) noexcept
{
    try {
        state.released->free_kept();
    } catch (const std::bad_alloc&) {
        return;
    }
}

// The batches of `ranges` out of `whole`, the batch of all their rows: each
// column of each is a view of its rows of the column read, which keeps the
// read's memory while any of them lives. A column of numbers is cut into
// windows that share one source (see `nd::row_windows`): a batch's views are
// then made and freed without an allocation of their own.
std::vector<morvenic_core::batch> split_batch(const morvenic_core::batch& whole, std::span<const row_range> ranges)
{
    std::vector<std::optional<nd::row_windows>> windows;
    windows.reserve(whole.columns.size());
    for (const auto& column : whole.columns) {
        windows.push_back(nd::row_windows::of(column.data));
    }
    std::vector<morvenic_core::batch> parts(ranges.size());
    for (std::size_t j = 0; j < ranges.size(); ++j) {
        const auto first = static_cast<std::uint64_t>(ranges[j].first - whole.offset);
        const auto end = static_cast<std::uint64_t>(ranges[j].second - whole.offset);
        auto& part = parts[j];
        part.offset = ranges[j].first;
        part.columns.reserve(whole.columns.size());
        for (std::size_t c = 0; c < whole.columns.size(); ++c) {
            const auto& column = whole.columns[c];
            part.columns.push_back(
                {column.name, windows[c] ? windows[c]->window(first, end) : nd::range(column.data, first, end)});
        }
    }
    return parts;
}

} // namespace

// The batches of a run of consecutive ranges, prepared by one task on the
// main queue (on the background pool instead when the prefetcher shares its
// preparation), the helpers on that pool that stay on, and the consumer
// while it waits for a batch (see
// `impl::prepare_ahead`). Each batch keeps a promise of its own, cancelled
// on its own: a batch cancelled before a thread reaches it is never
// prepared, and one cancelled while its columns are read cancels those
// reads. Reached from the preparing threads and from whichever threads
// cancel batches; the batches are claimed one at a time through an atomic
// counter, in row order, and the slots only under the lock, which is never
// held while calling out. Batches are claimed `group` at a time: the rows of
// a group are read together and each batch of it gets a view of its own
// rows (see `read_together_bytes`).
class batch_run {
public:
    batch_run(std::vector<row_range> ranges, std::size_t group)
        : ranges_(std::move(ranges))
        , group_(std::clamp<std::size_t>(group, 1, most_batches_per_read))
        , group_count_((ranges_.size() + group_ - 1) / group_)
        , trace_(base::capture_trace_context())
        , slots_(ranges_.size())
        , reads_(group_count_)
    {
    }
    batch_run(const batch_run&) = delete;
    batch_run& operator=(const batch_run&) = delete;
    ~batch_run() { async::queue::release_handle(task_); }

    // The promise handed out for batch i, whose producer side the run keeps.
    batch_promise open(std::size_t i, const std::shared_ptr<batch_run>& self)
    {
        auto [producer, consumer] = async::make_promise_handle<morvenic_core::batch>();
        slots_[i].outcome = std::move(producer);
        return async::on_cancel(std::move(consumer), [self, i] { self->cancel(i); });
    }

    // Prepares the batches not claimed yet, one after another in row
    // order, until none is left; each is claimed by one thread only.
    void prepare(const std::shared_ptr<async_prefetcher::impl>& state)
    {
        while (prepare_next(state)) {
        }
    }

    // Claims the first group of batches no thread has claimed and prepares
    // it; false when every group was claimed. What the consumer let go is freed
    // before the claim, not after it: a thread held up in that freeing
    // (its allocator's locks, or taken off the processor meanwhile) then
    // holds no batch the loop waits for, and the loop claims that batch
    // itself.
    bool prepare_next(const std::shared_ptr<async_prefetcher::impl>& state)
    {
        if (all_claimed()) {
            return false;
        }
        free_let_go(*state);
        const auto g = next_.fetch_add(1, std::memory_order_relaxed);
        if (g >= group_count_) {
            return false;
        }
        prepare_group(state, g);
        return true;
    }

    // As `prepare_next`, for a group whose first row is at or before
    // `through` only; false, with nothing claimed, otherwise.
    bool prepare_next_through(const std::shared_ptr<async_prefetcher::impl>& state, std::int64_t through)
    {
        auto g = next_.load(std::memory_order_relaxed);
        if (!begins_by(g, through)) {
            return false;
        }
        free_let_go(*state);
        do {
            if (!begins_by(g, through)) {
                return false;
            }
        } while (!next_.compare_exchange_weak(g, g + 1, std::memory_order_relaxed));
        prepare_group(state, g);
        return true;
    }

    [[nodiscard]] bool all_claimed() const noexcept { return next_.load(std::memory_order_relaxed) >= group_count_; }

    [[nodiscard]] std::size_t size() const noexcept { return ranges_.size(); }

    // Task dropped by the queue without having run: its batches end
    // cancelled, and no waiting consumer claims one afterwards.
    void abandon()
    {
        next_.store(group_count_, std::memory_order_relaxed);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (const auto outcome = outcome_of(i)) {
                outcome->cancel();
            }
        }
    }

    async::queue::id_type& task() noexcept { return task_; }

    // The trace current where the run was requested, under which a helper
    // on the pool prepares its batches.
    [[nodiscard]] const base::trace_context_ptr& trace() const noexcept { return trace_; }

private:
    // The outcomes of the batches of a group still wanted, by their place
    // in the group; empty ones were cancelled.
    using group_outcomes = std::vector<std::optional<batch_handle>>;

    // Reads the rows of group g at once and hands each batch its own rows.
    // A read that fails is made again batch by batch, so that the batches
    // before the rows that fail are delivered and the batch holding them
    // fails with its own error, as when each batch is read alone.
    void prepare_group(const std::shared_ptr<async_prefetcher::impl>& state, std::size_t g)
    {
        const std::size_t first = g * group_;
        const std::size_t last = std::min(ranges_.size(), first + group_);
        if (last - first == 1) {
            prepare_one(*state, first);
            return;
        }
        const std::span<const row_range> ranges(ranges_.data() + first, last - first);
        group_outcomes outcomes;
        batch_promise columns;
        std::optional<std::vector<morvenic_core::batch>> parts;
        try {
            outcomes.reserve(last - first);
            bool any = false;
            for (std::size_t i = first; i < last; ++i) {
                outcomes.push_back(outcome_of(i));
                any = any || outcomes.back().has_value();
            }
            if (!any) {
                return;
            }
            columns = async_prefetcher::impl::load_batch(*state, ranges.front().first, ranges.back().second);
            if (columns.is_ready()) {
                // Every batch is split off before any is handed over, so
                // that a read or a split that fails (or a lack of memory
                // for the list of outcomes above) leaves all of them to be
                // read again.
                parts = split_batch(columns.get(), ranges);
            }
        } catch (...) {
            for (std::size_t i = first; i < last; ++i) {
                prepare_one_or_fail(*state, i);
            }
            return;
        }
        if (!parts) {
            follow_group(state, g, ranges, std::move(outcomes), std::move(columns));
            return;
        }
        for (std::size_t j = 0; j < parts->size(); ++j) {
            if (outcomes[j]) {
                outcomes[j]->set_value(std::move((*parts)[j]));
            }
        }
    }

    // As `prepare_one`, where a failure to prepare batch i (a lack of
    // memory for its continuation) ends that batch with it and leaves the
    // group's later batches to be prepared still: none is left waiting.
    void prepare_one_or_fail(const async_prefetcher::impl& state, std::size_t i) noexcept
    {
        try {
            prepare_one(state, i);
        } catch (...) {
            if (const auto outcome = outcome_of(i)) {
                // A batch its continuation cancelled keeps that end.
                outcome->set_exception(std::current_exception());
            }
        }
    }

    void prepare_one(const async_prefetcher::impl& state, std::size_t i)
    {
        const auto outcome = outcome_of(i);
        if (!outcome) {
            return;
        }
        // A failure is handed over only once its handler has ended, so that
        // this thread is done with the exception before the consumer takes
        // it (and perhaps drops its last reference).
        std::exception_ptr failure;
        batch_promise columns;
        try {
            columns = async_prefetcher::impl::load_batch(state, ranges_[i].first, ranges_[i].second);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && columns.is_ready()) {
            // The columns were read where they were asked for: no
            // continuation to wait for values already here.
            try {
                outcome->set_value(columns.get());
                return;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            outcome->set_exception(std::move(failure));
            return;
        }
        follow(i, *outcome, std::move(columns));
    }

    struct slot {
        batch_handle outcome;
        // The column reads of the batch while they are under way.
        batch_promise columns;
        bool cancelled = false;
    };

    // The read of a group's rows while it is under way, cancelled once
    // every batch of the group is.
    struct group_read {
        batch_promise columns;
        std::size_t cancelled = 0;
    };

    // Ends the batches of a group whose read is still under way with their
    // own rows of the read. A read that failed is requested again batch by
    // batch (this runs on whichever thread ended the read, perhaps inside
    // the dataset's lock, and a batch's request may load it right there),
    // and each batch ends with its own outcome; once the prefetcher's state
    // is gone they all end with the read's error instead. A batch cancelled
    // meanwhile leaves its read to run to its end, and is not read again.
    // A continuation destroyed uncalled (the read was cancelled) cancels
    // them. Made without allocating, so that the outcomes taken for it are
    // always held by an armed continuation: a lack of memory between
    // taking them and following the read would leave their batches waiting.
    class forward_split {
    public:
        forward_split(const std::shared_ptr<async_prefetcher::impl>& state, std::span<const row_range> ranges,
                      group_outcomes outcomes) noexcept
            : state_(state)
            , ranges_{}
            , outcomes_(std::move(outcomes))
            , armed_(true)
        {
            std::copy(ranges.begin(), ranges.end(), ranges_.begin());
        }
        forward_split(forward_split&& other) noexcept
            : state_(std::move(other.state_))
            , ranges_(other.ranges_)
            , outcomes_(std::move(other.outcomes_))
            , armed_(std::exchange(other.armed_, false))
        {
        }
        forward_split& operator=(forward_split&&) = delete;
        ~forward_split()
        {
            if (armed_) {
                for (const auto& outcome : outcomes_) {
                    if (outcome) {
                        outcome->cancel();
                    }
                }
            }
        }
        void operator()(async::result<morvenic_core::batch>&& r)
        {
            if (!r.is_ready()) {
                // The read was cancelled: so are its batches (armed).
                return;
            }
            armed_ = false;
            std::exception_ptr failure;
            std::vector<morvenic_core::batch> parts;
            try {
                parts = split_batch(std::move(r).get(), std::span(ranges_.data(), outcomes_.size()));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (const auto state = state_.lock()) {
                    read_one_by_one(state);
                    return;
                }
            }
            for (std::size_t j = 0; j < outcomes_.size(); ++j) {
                if (!outcomes_[j]) {
                    continue;
                }
                if (failure) {
                    outcomes_[j]->set_exception(failure);
                } else {
                    outcomes_[j]->set_value(std::move(parts[j]));
                }
            }
        }

    private:
        void read_one_by_one(const std::shared_ptr<async_prefetcher::impl>& state)
        {
            for (std::size_t j = 0; j < outcomes_.size(); ++j) {
                if (!outcomes_[j] || outcomes_[j]->is_cancelled()) {
                    continue;
                }
                try {
                    async_prefetcher::impl::request_batch(state, ranges_[j].first, ranges_[j].second)
                        .then(forward_outcome(*outcomes_[j]), async::continuation_target::any_thread());
                } catch (...) {
                    outcomes_[j]->set_exception(std::current_exception());
                }
            }
        }

        std::weak_ptr<async_prefetcher::impl> state_;
        // The first `outcomes_.size()` hold the group's ranges.
        std::array<row_range, most_batches_per_read> ranges_;
        group_outcomes outcomes_;
        bool armed_;
    };

    // Ends a batch whose reads are still under way with their outcome; a
    // continuation destroyed uncalled (the reads were cancelled) cancels it.
    class forward_outcome {
    public:
        explicit forward_outcome(batch_handle outcome) : outcome_(std::move(outcome)), armed_(true) {}
        forward_outcome(forward_outcome&& other) noexcept
            : outcome_(std::move(other.outcome_))
            , armed_(std::exchange(other.armed_, false))
        {
        }
        forward_outcome& operator=(forward_outcome&&) = delete;
        ~forward_outcome()
        {
            if (armed_) {
                outcome_.cancel();
            }
        }
        void operator()(async::result<morvenic_core::batch>&& r)
        {
            armed_ = false;
            async::forward_to(outcome_, std::move(r));
        }

    private:
        batch_handle outcome_;
        bool armed_;
    };

    // Group g exists and its first row is at or before `through`.
    [[nodiscard]] bool begins_by(std::size_t g, std::int64_t through) const noexcept
    {
        return g < group_count_ && ranges_[g * group_].first <= through;
    }

    // The producer side of batch i, or nothing once it was cancelled.
    std::optional<batch_handle> outcome_of(std::size_t i)
    {
        std::lock_guard lock(mutex_);
        if (slots_[i].cancelled) {
            return std::nullopt;
        }
        return slots_[i].outcome;
    }

    void follow_group(const std::shared_ptr<async_prefetcher::impl>& state, std::size_t g,
                      std::span<const row_range> ranges, group_outcomes outcomes, batch_promise columns)
    {
        columns.then(forward_split(state, ranges, std::move(outcomes)), async::continuation_target::any_thread());
        {
            std::lock_guard lock(mutex_);
            if (reads_[g].cancelled < group_size(g)) {
                reads_[g].columns = std::move(columns);
                return;
            }
        }
        // Every batch of the group was cancelled while the read was being
        // issued: it runs to its end, and its outcome is dropped.
    }

    [[nodiscard]] std::size_t group_size(std::size_t g) const noexcept
    {
        return std::min(ranges_.size(), (g + 1) * group_) - g * group_;
    }

    void follow(std::size_t i, const batch_handle& outcome, batch_promise columns)
    {
        columns.then(forward_outcome(outcome), async::continuation_target::any_thread());
        {
            std::lock_guard lock(mutex_);
            if (!slots_[i].cancelled) {
                slots_[i].columns = std::move(columns);
                return;
            }
        }
        // Cancelled while the reads were being issued: they run to their
        // end, and their outcome is dropped.
    }

    // Runs on the thread that cancels the batch, after its promise ended
    // cancelled. The last batch cancelled takes the task off the queue if it
    // has not started.
    void cancel(std::size_t i)
    {
        batch_promise columns;
        batch_promise group_columns;
        bool all_cancelled = false;
        {
            std::lock_guard lock(mutex_);
            if (slots_[i].cancelled) {
                return;
            }
            slots_[i].cancelled = true;
            columns = std::move(slots_[i].columns);
            const auto g = i / group_;
            if (++reads_[g].cancelled == group_size(g)) {
                group_columns = std::move(reads_[g].columns);
            }
            all_cancelled = ++cancelled_ == slots_.size();
        }
        columns.cancel();
        group_columns.cancel();
        if (all_cancelled) {
            async::queue::erase(task_);
        }
    }

    const std::vector<row_range> ranges_;
    const std::size_t group_;
    const std::size_t group_count_;
    const base::trace_context_ptr trace_;
    // The next group to claim.
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::vector<slot> slots_;
    std::vector<group_read> reads_;
    std::size_t cancelled_ = 0;
    async::queue::id_type task_;
};

namespace {

// The first open run with a batch no thread has claimed, dropping the runs
// before it from the open ones; null when there is none. Never waits.
std::shared_ptr<batch_run> first_open_run(async_prefetcher::impl& state)
{
    // Runs let go of here are destroyed after the lock is let go.
    std::vector<std::shared_ptr<batch_run>> finished;
    return state.with_iteration([&finished](iteration_state& held) -> std::shared_ptr<batch_run> {
        while (!held.open_runs.empty()) {
            auto open = held.open_runs.front().lock();
            if (open && !open->all_claimed()) {
                return open;
            }
            held.open_runs.pop_front();
            if (open) {
                finished.push_back(std::move(open));
            }
        }
        return nullptr;
    });
}

// The queued task. Destroyed without having run (the queue was cleared, or
// every batch was cancelled), it ends the batches still open as cancelled.
class run_task {
public:
    run_task(std::shared_ptr<async_prefetcher::impl> state, std::shared_ptr<batch_run> run)
        : state_(std::move(state))
        , run_(std::move(run))
        , trace_(base::capture_trace_context())
    {
    }
    run_task(run_task&& other) noexcept = default;
    run_task& operator=(run_task&&) = delete;
    ~run_task()
    {
        if (run_ && !ran_) {
            run_->abandon();
        }
    }

    void operator()()
    {
        ran_ = true;
        auto scope = base::activate_trace_context(trace_);
        run_->prepare(state_);
    }

private:
    std::shared_ptr<async_prefetcher::impl> state_;
    std::shared_ptr<batch_run> run_;
    base::trace_context_ptr trace_;
    bool ran_ = false;
};

// A preparer on the background pool: it claims the batches of its run, then
// those of the later runs still open, one at a time in row order, so that
// batches are read while the loop converts the one before them, and a
// main-queue thread kept off the processor for a while does not hold the
// loop back. Staying on while there is a batch to claim spares the loop the
// wake-up of a pool thread for each run it requests, which costs it more
// than a small batch takes to convert. Each batch is prepared under the trace of the request of its
// run. Counted in the state's `pool_helpers` from its submission until it
// stops (or is dropped unrun). It keeps neither the runs nor the
// prefetcher's state alive between two runs: it stops once the prefetcher
// is gone, or no open run has a batch left to claim; batches of its run
// cancelled meanwhile are passed over unprepared.
class run_helper {
public:
    // A helper that `owns` its run is the run's only task: until it has
    // prepared the run it keeps the run and the state alive, as the task on
    // the main queue does, and dropped unrun it ends the run's batches
    // cancelled.
    run_helper(const std::shared_ptr<async_prefetcher::impl>& state, const std::shared_ptr<batch_run>& run, bool owns)
        : state_(state)
        , run_(run)
    {
        if (owns) {
            owned_state_ = state;
            owned_run_ = run;
        }
    }
    run_helper(run_helper&& other) noexcept
        : state_(std::move(other.state_))
        , run_(std::move(other.run_))
        , owned_state_(std::move(other.owned_state_))
        , owned_run_(std::move(other.owned_run_))
        , counted_(std::exchange(other.counted_, false))
    {
    }
    run_helper& operator=(run_helper&&) = delete;
    ~run_helper()
    {
        if (owned_run_) {
            owned_run_->abandon();
        }
        if (counted_) {
            if (const auto state = state_.lock()) {
                state->pool_helpers.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }

    void operator()()
    {
        if (owned_run_) {
            const auto run = std::move(owned_run_);
            const auto state = std::move(owned_state_);
            prepare_run(state, run);
        } else if (const auto run = run_.lock()) {
            const auto state = state_.lock();
            if (!state) {
                return;
            }
            prepare_run(state, run);
        }
        for (;;) {
            const auto state = state_.lock();
            if (!state) {
                return;
            }
            if (prepare_ahead_in_its_trace(state)) {
                continue;
            }
            // A run requested after the look above, by a loop that counted
            // this helper as staying on, is taken up by the look below: the
            // request and both looks hold the iteration lock, so either the
            // look sees the run or the request sees this helper gone.
            counted_ = false;
            state->pool_helpers.fetch_sub(1, std::memory_order_acq_rel);
            if (!prepare_ahead_in_its_trace(state)) {
                return;
            }
            counted_ = true;
            state->pool_helpers.fetch_add(1, std::memory_order_acq_rel);
        }
    }

private:
    // The batches left of the first open run (see `prepare_run`); false
    // when no open run has one. The run is looked up once, with the
    // iteration lock, for all of them: looking it up for each batch took
    // that lock as often as the loop takes it, and the loop waited for it
    // behind the helpers.
    static bool prepare_ahead_in_its_trace(const std::shared_ptr<async_prefetcher::impl>& state)
    {
        const auto run = first_open_run(*state);
        return run && prepare_run(state, run);
    }

    // Prepares the batches left of `run` under its trace; false when none
    // was left.
    static bool prepare_run(const std::shared_ptr<async_prefetcher::impl>& state, const std::shared_ptr<batch_run>& run)
    {
        auto scope = base::activate_trace_context(run->trace());
        if (!run->prepare_next(state)) {
            return false;
        }
        run->prepare(state);
        return true;
    }

    std::weak_ptr<async_prefetcher::impl> state_;
    std::weak_ptr<batch_run> run_;
    std::shared_ptr<async_prefetcher::impl> owned_state_;
    std::shared_ptr<batch_run> owned_run_;
    bool counted_ = true;
};

} // namespace

std::vector<batch_promise> async_prefetcher::impl::request_batches(const std::shared_ptr<impl>& state,
                                                                   std::vector<row_range> ranges,
                                                                   std::deque<std::weak_ptr<batch_run>>* open_runs)
{
    std::vector<batch_promise> out;
    out.reserve(ranges.size());
    auto main = async::current_main_queue();
    if (ranges.size() < 2 || !main || main.is_current_thread()) {
        for (const auto& [begin, end] : ranges) {
            out.push_back(request_batch(state, begin, end));
        }
        return out;
    }
    auto run = std::make_shared<batch_run>(std::move(ranges), state->batches_per_shared_read());
    for (std::size_t i = 0; i < run->size(); ++i) {
        out.push_back(run->open(i, run));
    }
    if (open_runs != nullptr) {
        open_runs->push_back(run);
    }
    auto* task = &run->task();
    // A run among the open ones gets a new helper only when fewer than
    // `pool_helpers_kept` stay on: those take it up once they are done with
    // the runs before it. The count is read with the iteration lock held
    // (see `run_helper`). A helper submitted for the run is its only task:
    // a task on the main queue as well would wake a second thread for the
    // same batches, and each wake-up costs the loop more than a small batch
    // takes to convert.
    if (state->pool_helps.load(std::memory_order_relaxed) &&
        (open_runs == nullptr || state->pool_helpers.load(std::memory_order_acquire) < pool_helpers_kept)) {
        if (const auto pool = async::general_bg_queue(); pool && pool.thread_count() > 0) {
            state->pool_helpers.fetch_add(1, std::memory_order_acq_rel);
            pool.submit(run_helper(state, run, true), async::urgent_priority, task);
            return out;
        }
    }
    main.submit(run_task(state, run), async::urgent_priority, task);
    return out;
}

bool async_prefetcher::impl::prepare_ahead(const std::shared_ptr<impl>& state)
{
    const auto run = first_open_run(*state);
    return run && run->prepare_next(state);
}

bool async_prefetcher::impl::prepare_ahead(const std::shared_ptr<impl>& state, std::int64_t through)
{
    const auto run = first_open_run(*state);
    return run && run->prepare_next_through(state, through);
}

} // namespace bifrost
