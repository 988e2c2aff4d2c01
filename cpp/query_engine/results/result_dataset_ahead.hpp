#pragma once

// The result dataset of the next query, made ahead. A query's result dataset
// is made on the main queue (see `prepare_result_dataset`); asked for when
// the query starts, it is ready about when a point query's rows are, and a
// query whose rows come first waits for the main queue, which on a busy
// machine may run late. So each query takes the dataset made while the
// query before it ran and asks for the one of the next query. The next
// ones may be made a batch at a time, in one making: a run of close queries
// then wakes the main queue once a batch rather than once a query. A dataset made
// ahead is new, empty and held by nobody else, as one made for the query
// itself is: no reader can tell the two apart but by its creation time,
// which is why one older than its lifetime is dropped and a new one made.
// Queries further apart than that lifetime would each make two datasets
// (their own and one ahead that is dropped later): a take that comes longer
// than the lifetime after the take before makes none ahead, and the first
// of a run of close queries starts making ahead again. The one made ahead
// belongs to no query's trace: its steps run after the query that started
// it, and often after that query's trace has ended.
//
// Thread safety: `take` and `stop` may be called from any threads at once.
// The makings and the drops run on the calling thread outside the lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <absl/functional/any_invocable.h>
#include <sys/types.h>

#include "async/promise.hpp"
#include "base/fork_safe_mutex.hpp"
#include "query_engine/results/result_dataset.hpp"

namespace query_engine {

class result_dataset_ahead {
public:
    using clock = std::chrono::steady_clock;
    // Starts making a new result dataset; may throw.
    using maker = absl::AnyInvocable<async::promise<result_target>()>;
    // Starts making `count` (at least one) new result datasets together;
    // may throw.
    using batch_maker = absl::AnyInvocable<std::vector<async::promise<result_target>>(std::size_t count)>;

    // `lifetime`: how long after its making a dataset made ahead still
    // serves a query. `now` reads the clock (a test's own clock).
    result_dataset_ahead(maker make, clock::duration lifetime, std::function<clock::time_point()> now = &clock::now);
    // The same with the next datasets made `batch` at a time: once the
    // last one made ahead is taken, the next `batch` are made in one
    // making, and a take's own dataset, when none serves, alone.
    result_dataset_ahead(batch_maker make, std::size_t batch, clock::duration lifetime,
                         std::function<clock::time_point()> now = &clock::now);
    result_dataset_ahead(const result_dataset_ahead&) = delete;
    result_dataset_ahead& operator=(const result_dataset_ahead&) = delete;
    ~result_dataset_ahead();

    // The first dataset made ahead that serves (made by this process within
    // its lifetime, and not failed; those before it are dropped), or else
    // one made now; then, unless
    // stopped or this take came longer than the lifetime after the take
    // before, starts making the next one. Throws what the making of the
    // dataset returned throws; a failure to make the next one is logged and
    // leaves none ahead, so the next take makes its own.
    async::promise<result_target> take();

    // The same, but the next one is started only by `make_deferred`: the
    // caller hands the one taken on before the making of the next one
    // wakes the main queue.
    async::promise<result_target> take_deferring_next();

    // Starts the next dataset that the last `take_deferring_next` left to be
    // made, unless one is ahead already or stopped; nothing when that take
    // left none (it came long after the take before, or a
    // `make_deferred` since has started it). A failure to start it is
    // logged, as in `take`.
    void make_deferred() noexcept;

    // Drops the datasets made ahead and makes no more: the next takes make
    // their own. Called once the interpreter exits, while the main queue
    // still runs what the drop may post to it.
    void stop() noexcept;

private:
    async::promise<result_target> take(bool defer_next);

    // Starts the next datasets unless one is ahead already or stopped.
    void make_next() noexcept;

    struct made_ahead {
        async::promise<result_target> made;
        clock::time_point at{};
        pid_t by = 0;
    };
    // Takes the first dataset made ahead, if any, out of the list.
    std::optional<made_ahead> pop_ahead();

    batch_maker make_;
    const std::size_t batch_;
    const clock::duration lifetime_;
    const std::function<clock::time_point()> now_;

    base::fork_safe_mutex mutex_;
    // Under `mutex_`: the datasets made ahead, in the order made, each with
    // when and by which process.
    std::deque<made_ahead> ahead_;
    bool stopped_ = false;
    // Under `mutex_`: when the last take came, if one did.
    std::optional<clock::time_point> last_take_;
    // Under `mutex_`: whether the last take left the next dataset to
    // `make_deferred`.
    bool deferred_ = false;
};

} // namespace query_engine
