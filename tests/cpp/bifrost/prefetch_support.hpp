#pragma once

// Columns and views whose reads a test scripts, a main queue of the test's
// own and a sink that keeps what the loader logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/batch.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/eventually.hpp"

namespace bifrost_test {

// The failure a scripted read reports: one of the system's own errors.
BASE_EXCEPTION_CLASS(read_failure, base::exception);

// A request context that only has to be passed along, never used.
class passed_along_context final : public nd::array_allocator {
public:
    nd::destination_block allocate(std::uint64_t, nd::dtype, const icm::shape&) override { return {}; }
    nd::array wrap(nd::destination_block&&, nd::dtype, const icm::shape&) override { return {}; }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
};

// One range request as the column saw it.
struct range_request {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int32_t priority = 0;
    bool raw = false;
    std::shared_ptr<nd::array_allocator> context;
};

// The values [begin, end) as an int64 column of row numbers.
inline nd::array row_numbers(std::int64_t begin, std::int64_t end)
{
    icm::vector<std::int64_t> values;
    for (std::int64_t i = begin; i < end; ++i) {
        values.push_back(i);
    }
    return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{end - begin});
}

// The int64 values of an array, row by row.
inline std::vector<std::int64_t> int_values(const nd::array& a)
{
    std::vector<std::int64_t> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(a.value<std::int64_t>(i));
    }
    return out;
}

// A column of `rows` rows whose descriptive figures are set by the test and
// whose range reads go to `respond` (by default: the row numbers, at once).
// Requests are recorded; the column may be read from any thread.
class scripted_column final : public heimdall::column_view {
public:
    using responder = std::function<async::promise<nd::array>(const range_request&)>;

    scripted_column(std::string name, std::int64_t rows, nd::dtype dtype = nd::dtype::int64,
                    std::uint8_t compression = 0, std::int64_t estimated = -1)
        : name_(std::move(name))
        , type_(morvenic_core::type::make_generic(nd::type(dtype, icm::shape{})))
        , rows_(rows)
        , compression_(compression)
        , estimated_(estimated < 0 ? rows * 8 : estimated)
    {
    }

    void set_responder(responder r)
    {
        std::lock_guard lock(mutex_);
        respond_ = std::move(r);
    }
    std::vector<range_request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override { return type_; }
    std::uint8_t sample_compression() const override { return compression_; }
    icm::shape min_shape() const override { return {}; }
    icm::shape max_shape() const override { return {}; }
    std::int64_t size() const override { return rows_; }
    nd::dict metadata() const override { return {}; }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    bool is_chunked() const override { return false; }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }
    std::int64_t estimated_bytes() const override { return estimated_; }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        return respond({start, end, options.priority, false, std::move(allocator)});
    }
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override
    {
        return respond({start, end, options.priority, true, nullptr});
    }

    async::promise<nd::array> request_shapes(storage::fetch_options) override { return unused(); }
    async::promise<nd::array> request_all_bytes(storage::fetch_options) override { return unused(); }
    async::promise<nd::array> request_sample(std::int64_t, storage::fetch_options) override { return unused(); }
    async::promise<nd::array> request_sample(std::int64_t, std::span<const std::int64_t>,
                                             storage::fetch_options) override
    {
        return unused();
    }
    async::promise<nd::array> request_sample_variant_a(std::int64_t, bool, storage::fetch_options) override
    {
        return unused();
    }
    async::promise<nd::array> request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                       storage::fetch_options) override
    {
        return unused();
    }
    async::promise<nd::array> request_sample_shape(std::int64_t, storage::fetch_options) override { return unused(); }
    async::promise<nd::array> request_range_shape(std::int64_t, std::int64_t, storage::fetch_options) override
    {
        return unused();
    }
    async::promise<nd::array> request_bytes(std::int64_t, storage::fetch_options) override { return unused(); }

private:
    async::promise<nd::array> respond(range_request request)
    {
        if (request.begin < 0 || request.end > rows_ || request.begin > request.end) {
            throw std::out_of_range("range outside the column");
        }
        responder r;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            r = respond_;
        }
        if (r) {
            return r(request);
        }
        return async::make_fulfilled_promise(row_numbers(request.begin, request.end));
    }
    static async::promise<nd::array> unused()
    {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(read_failure("not scripted")));
    }

    std::string name_;
    morvenic_core::type type_;
    std::int64_t rows_;
    std::uint8_t compression_;
    std::int64_t estimated_;
    mutable std::mutex mutex_;
    responder respond_;
    std::vector<range_request> requests_;
};

// A view over a fixed list of columns.
class listed_view final : public heimdall::dataset_view {
public:
    explicit listed_view(std::vector<std::shared_ptr<heimdall::column_view>> columns) : columns_(std::move(columns)) {}
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_.at(static_cast<std::size_t>(index));
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

// Keeps every logged line as "<level> <logger>: <text>".
class kept_log final : public base::logger_adapter {
public:
    std::string name() const override { return "bifrost-test-sink"; }
    void log(int level, const std::string& logger_name, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(level) + " " + logger_name + ": " + message);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a main queue of the test's own (so batches are prepared on its
// thread, as in a process) and a log sink; restores both afterwards.
class with_main_queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
        log_ = std::make_shared<kept_log>();
        base::logger_registry::add(log_);
    }
    void TearDown() override
    {
        base::logger_registry::remove(log_->name());
        // Let the queue finish what it runs before it is dropped: a task
        // still running on its thread must not outlive the queue.
        for (int pass = 0; pass < 3; ++pass) {
            drain(async::current_main_queue());
        }
        async::set_current_main_queue(previous_);
    }

    std::shared_ptr<kept_log> log_;

private:
    static void drain(const async::queue& q)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        q.submit([done] { done->set_value(); });
        finished.wait();
    }

    async::queue previous_;
};

// The row numbers a batch's first column carries.
inline std::vector<std::int64_t> first_column_rows(const morvenic_core::batch& batch)
{
    return int_values(batch.columns.at(0).data);
}

} // namespace bifrost_test

namespace bifrost_test {

// Holds the main-queue thread in a task until released, so that what is
// queued behind it waits. Released on destruction at the latest.
class main_queue_gate {
public:
    main_queue_gate()
    {
        auto entered = std::make_shared<std::promise<void>>();
        auto held = entered->get_future();
        async::current_main_queue().submit([entered, open = open_] {
            entered->set_value();
            open.wait();
        });
        held.wait();
    }
    ~main_queue_gate() { release(); }
    main_queue_gate(const main_queue_gate&) = delete;
    main_queue_gate& operator=(const main_queue_gate&) = delete;

    void release()
    {
        if (!released_) {
            released_ = true;
            opener_.set_value();
        }
    }

private:
    std::promise<void> opener_;
    std::shared_future<void> open_ = opener_.get_future().share();
    bool released_ = false;
};

// Runs `f` on the main-queue thread and waits for it.
template <typename F>
void on_main_queue(F f)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    async::current_main_queue().submit([&f, done] {
        f();
        done->set_value();
    });
    finished.wait();
}

// Range reads that stay pending until the test settles them; each pending
// read is kept with its producer handle.
class pending_reads {
public:
    scripted_column::responder responder()
    {
        return [this](const range_request& r) {
            auto [handle, promise] = async::make_promise_handle<nd::array>();
            std::lock_guard lock(mutex_);
            reads_.push_back({r, std::move(handle)});
            return std::move(promise);
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    // Settles read i with its row numbers.
    void fulfil(std::size_t i)
    {
        auto read = at(i);
        read.handle.set_value(row_numbers(read.request.begin, read.request.end));
    }
    void fail(std::size_t i, const std::string& text)
    {
        at(i).handle.set_exception(std::make_exception_ptr(read_failure(text)));
    }
    bool cancelled(std::size_t i) { return at(i).handle.is_cancelled(); }

private:
    struct read {
        range_request request;
        async::handle_base<nd::array> handle;
    };
    read at(std::size_t i)
    {
        std::lock_guard lock(mutex_);
        return reads_.at(i);
    }

    std::mutex mutex_;
    std::vector<read> reads_;
};

using test_support::eventually;

} // namespace bifrost_test

namespace bifrost_test {

// begin, begin + 1, ..., end - 1.
inline std::vector<std::int64_t> row_numbers_list(std::int64_t begin, std::int64_t end)
{
    std::vector<std::int64_t> rows;
    for (std::int64_t i = begin; i < end; ++i) {
        rows.push_back(i);
    }
    return rows;
}

} // namespace bifrost_test
