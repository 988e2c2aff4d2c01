#include "morvenic_api/recording/debug_log.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "async/exception.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/random.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "nd/files/serialize.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_api {

icm::json to_json(const log_entry& entry)
{
    icm::json args;
    if (const auto* writable = std::get_if<icm::json>(&entry.args)) {
        args = *writable;
    } else {
        args = icm::json::parse(std::get<icm::const_simd_json>(entry.args).dump());
    }
    return icm::json::object({{"session_id", icm::json(entry.session_id)},
                              {"timestamp", icm::json(entry.timestamp)},
                              {"operation", icm::json(entry.operation)},
                              {"args", std::move(args)}});
}

namespace debug_log {

namespace {

constexpr std::string_view session_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::int32_t write_priority = std::numeric_limits<std::int32_t>::max();

std::int64_t now_microseconds()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000;
}

std::shared_ptr<storage::writer> commit_log_writer(const dataset& facade)
{
    const auto& ds = facade.dataset_state();
    if (!ds || !ds->log) {
        return nullptr;
    }
    const auto& manager = ds->log->manager();
    return manager ? manager->writer : nullptr;
}

bool is_cancellation(const std::exception_ptr& error)
{
    return base::holds<async::operation_cancelled>(error);
}

void settle(async::handle_base<void>& handle, const std::string& path, async::result<storage::resource_meta>&& outcome)
{
    if (outcome.has_value()) {
        handle.set_value();
    } else if (outcome.has_exception()) {
        if (!is_cancellation(outcome.exception())) {
            base::log_warning(base::logger_names::root, "Could not write the operation record {}: {}", path,
                              base::exception_text(outcome.exception(), "unknown error"));
        }
        handle.set_exception(outcome.exception());
    } else {
        handle.cancel();
    }
}

} // namespace

// The writes of one session: started in call order, at most
// `record_writes_in_flight` at once. A write that ends starts the next one
// from its own continuation, so no thread waits for a write to end. The gate
// is held by the session and by the continuations of the writes in flight.
class write_gate : public std::enable_shared_from_this<write_gate> {
public:
    // The returned promise settles when the write has ended: fulfilled,
    // failed with the storage error, or cancelled.
    async::promise<void> submit(std::shared_ptr<storage::writer> writer, std::string path, std::string text)
    {
        std::unique_lock lock(mutex_);
        const bool waits = in_flight_ >= record_writes_in_flight;
        if (waits && is_full(text.size())) {
            throw recorder_backlog_full(waiting_.size());
        }
        auto [handle, done] = async::make_promise_handle<void>();
        job next{std::move(writer), std::move(path), std::move(text), std::move(handle)};
        if (waits) {
            waiting_bytes_ += next.text.size();
            waiting_.push_back(std::move(next));
            return std::move(done);
        }
        ++in_flight_;
        lock.unlock();
        run(std::move(next));
        return std::move(done);
    }

private:
    // Whether a record of `bytes` more would pass the backlog's bounds.
    [[nodiscard]] bool is_full(std::size_t bytes) const noexcept
    {
        return waiting_.size() >= record_backlog_records ||
               (!waiting_.empty() && waiting_bytes_ + bytes > record_backlog_bytes);
    }

    struct job {
        std::shared_ptr<storage::writer> writer;
        std::string path;
        std::string text;
        async::handle_base<void> handle;
    };

    // Starts `j`. A write that ends at once starts the next from inside its
    // start; those starts are taken in a loop on this thread instead of
    // nesting, so a long queue of writes to a fast store needs no stack.
    void run(job j)
    {
        thread_local std::deque<std::pair<std::shared_ptr<write_gate>, job>>* starting = nullptr;
        if (starting != nullptr) {
            starting->emplace_back(shared_from_this(), std::move(j));
            return;
        }
        std::deque<std::pair<std::shared_ptr<write_gate>, job>> local;
        local.emplace_back(shared_from_this(), std::move(j));
        starting = &local;
        while (!local.empty()) {
            auto [gate, next] = std::move(local.front());
            local.pop_front();
            gate->start(std::move(next));
        }
        starting = nullptr;
    }

    void start(job j)
    {
        std::optional<async::promise<storage::resource_meta>> put;
        try {
            put.emplace(j.writer->put(j.path, base::read_buffer::adopt(std::move(j.text))));
        } catch (...) {
            const auto error = std::current_exception();
            base::log_warning(base::logger_names::root, "Could not write the operation record {}: {}", j.path,
                              base::exception_text(error, "unknown error"));
            j.handle.set_exception(error);
            finished();
            return;
        }
        std::move(*put).then(
            [gate = shared_from_this(), handle = std::move(j.handle),
             path = std::move(j.path)](async::result<storage::resource_meta>&& outcome) mutable {
                settle(handle, path, std::move(outcome));
                gate->finished();
            },
            async::continuation_target::any_thread());
    }

    // One write ended: the next waiting one takes its place.
    void finished()
    {
        std::optional<job> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --in_flight_;
            } else {
                next.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
                waiting_bytes_ -= next->text.size();
            }
        }
        if (next) {
            run(std::move(*next));
        }
    }

    std::mutex mutex_;
    std::int32_t in_flight_ = 0;
    std::deque<job> waiting_;
    std::size_t waiting_bytes_ = 0;
};

std::shared_ptr<write_gate> make_write_gate()
{
    return std::make_shared<write_gate>();
}

namespace {

void prune_finished_writes(std::vector<async::promise<void>>& writes)
{
    if (writes.size() <= pending_writes_prune_threshold) {
        return;
    }
    std::erase_if(writes, [](const async::promise<void>& p) { return p.is_ready() || p.is_cancelled(); });
}

// The writable columns of the dataset, all from one state of its container.
std::vector<std::shared_ptr<heimdall::column>> writable_columns(const dataset& facade)
{
    std::vector<std::shared_ptr<heimdall::column>> columns;
    for (const auto& view : facade.column_views()) {
        columns.push_back(std::dynamic_pointer_cast<heimdall::column>(view));
    }
    return columns;
}

} // namespace

std::string new_session_id()
{
    const auto drawn = base::random_string(25, session_alphabet);
    std::string id;
    id.reserve(drawn.size() + 1);
    id.append(drawn, 0, 2);
    id.push_back('/');
    id.append(drawn, 2);
    return id;
}

std::string record_path(std::string_view session_id, std::int64_t timestamp)
{
    return fmt::format("debug_logs/{}/{}.json", session_id, timestamp);
}

void record(dataset& facade, const std::string& operation, const icm::json& args)
{
    // Called from Python threads and from the main-queue thread at once: the
    // session is read and the write queued under the recorder's lock, and the
    // record's text is made between the two, outside it.
    auto session = facade.recorder().read(
        [](const recorder_state& s) { return s.queue ? std::optional<std::string>(s.session_id) : std::nullopt; });
    if (!session) {
        return;
    }
    auto writer = commit_log_writer(facade);
    if (!writer) {
        return;
    }
    log_entry entry{std::move(*session), now_microseconds(), operation, args};
    auto text = to_json(entry).dump();
    auto path = record_path(entry.session_id, entry.timestamp);
    facade.recorder().write([&](recorder_state& s) {
        // A session that ended or changed meanwhile takes no record of the
        // one before it.
        if (!s.queue || !s.gate || s.session_id != entry.session_id) {
            return;
        }
        s.pending_writes.push_back(s.gate->submit(std::move(writer), std::move(path), std::move(text)));
        prune_finished_writes(s.pending_writes);
    });
}

void install_column_hook(dataset& facade, heimdall::column& column)
{
    auto* writable = dynamic_cast<morvenic::column*>(&column);
    if (writable == nullptr) {
        return;
    }
    // The columns belong to the container and may outlive the facade.
    std::weak_ptr<heimdall::dataset_view> owner = facade.weak_from_this();
    writable->set_operation_recorder([owner = std::move(owner)](std::string name, icm::json args) {
        if (const auto held = owner.lock()) {
            record(static_cast<dataset&>(*held), name, args);
        }
    });
}

void install_column_hooks(dataset& facade)
{
    for (const auto& column : writable_columns(facade)) {
        install_column_hook(facade, *column);
    }
}

void clear_column_hooks(dataset& facade)
{
    for (const auto& column : writable_columns(facade)) {
        if (auto* writable = dynamic_cast<morvenic::column*>(column.get())) {
            writable->set_operation_recorder(nullptr);
        }
    }
}

icm::json array_json(const nd::array& value)
{
    try {
        const auto text = nd::to_base64(value);
        return icm::json(std::string_view(text.data(), text.size()));
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::root, "Could not record an array argument: {}", e.what());
        return icm::json(nullptr);
    }
}

icm::json row_values_json(const std::map<std::string, nd::array>& values)
{
    auto out = icm::json::object();
    for (const auto& [name, value] : values) {
        out.set(name, array_json(value));
    }
    return out;
}

icm::json row_ids_json(const std::vector<std::int64_t>& row_ids)
{
    auto out = icm::json::array();
    for (const auto id : row_ids) {
        out.push_back(icm::json(static_cast<long long>(id)));
    }
    return out;
}

} // namespace debug_log
} // namespace morvenic_api
