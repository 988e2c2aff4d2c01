#include "sqx/flow/query_counter.hpp"

#include <any>
#include <mutex>
#include <utility>

#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "telemetry/telemetry.hpp"

namespace sqx {
namespace {

using counter_ptr = std::shared_ptr<telemetry::counter<unsigned long>>;

counter_ptr make()
{
    return telemetry::make_counter<unsigned long>("sqx.queries", "Number of SQX queries executed", "queries");
}

class counter_slot {
public:
    // The mutex registers its fork handler first, so the dropping handler,
    // registered after it, runs before the mutex is held across the fork.
    counter_slot() : dropper_(std::make_shared<dropper>(this)) { base::register_atfork_handler(dropper_); }

    void count(bool telemetry_on)
    {
        counter_ptr current;
        {
            const auto meter = telemetry::current_meter();
            std::lock_guard guard(mutex_);
            // A counter made before the meter now installed (at module start
            // while telemetry was off, or before a restart) would count into
            // nothing: it is made again under the current meter.
            if (telemetry_on && (!counter_ || made_with_.lock() != meter)) {
                counter_ = make();
                made_with_ = meter;
            } else if (counter_ && !telemetry_on) {
                counter_.reset();
            }
            current = counter_;
        }
        if (current) {
            current->add(1);
        }
    }

    void make_now()
    {
        const auto meter = telemetry::current_meter();
        auto made = make();
        std::lock_guard guard(mutex_);
        counter_ = std::move(made);
        made_with_ = meter;
    }

    counter_ptr get()
    {
        std::lock_guard guard(mutex_);
        return counter_;
    }

    void drop()
    {
        counter_ptr dropped;
        std::lock_guard guard(mutex_);
        dropped = std::exchange(counter_, nullptr);
    }

private:
    struct dropper final : base::atfork_handler {
        explicit dropper(counter_slot* s) : slot(s) {}
        std::any prepare() override
        {
            slot->drop();
            return {};
        }
        counter_slot* slot;
    };

    base::fork_safe_mutex mutex_;
    counter_ptr counter_;
    // The meter installed when the counter was made.
    std::weak_ptr<telemetry::meter> made_with_;
    std::shared_ptr<dropper> dropper_;
};

counter_slot& slot()
{
    static counter_slot s;
    return s;
}

} // namespace

void count_query(bool telemetry_on)
{
    slot().count(telemetry_on);
}

void count_query()
{
    count_query(telemetry::is_running());
}

void make_query_counter()
{
    slot().make_now();
}

std::shared_ptr<telemetry::counter<unsigned long>> query_counter()
{
    return slot().get();
}

} // namespace sqx
