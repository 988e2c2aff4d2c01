#pragma once

// Sources for the fetch and computation tests: in-memory columns whose range
// reads are recorded and can be made to fail, a FROM table over them, a
// compiler over the table's columns, and a sink that keeps the query log.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "icm/bit_vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/memory_column.hpp"

namespace fetch_test {

BASE_EXCEPTION_CLASS(read_failure, base::exception);

// An int64 column whose range reads are recorded; reads that start at or
// past `fail_from` fail with read_failure "rows {begin} to {end} unreadable".
// Its estimated size is fixed by the test.
class recording_column final : public test_columns::memory_column {
public:
    recording_column(std::string name, std::vector<std::int64_t> values, std::int64_t estimated)
        : memory_column(std::move(name),
                        nd::impl::make_vector_array(icm::vector<std::int64_t>(values.begin(), values.end())),
                        morvenic_core::type::make_generic(nd::type(nd::scalar_type(nd::dtype::int64))))
        , estimated_(estimated)
    {
    }

    std::int64_t fail_from = INT64_MAX;
    // Reads that start at or past this row wait until `open_gate`.
    std::int64_t gate_from = INT64_MAX;

    void open_gate()
    {
        std::vector<std::pair<async::handle_base<nd::array>, nd::array>> waiting;
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
            waiting.swap(waiting_);
        }
        for (auto& [handle, value] : waiting) {
            handle.set_value(std::move(value));
        }
    }

    std::int64_t estimated_bytes() const override { return estimated_; }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        {
            std::lock_guard lock(mutex_);
            ranges_.emplace_back(start, end);
        }
        if (start >= fail_from) {
            return async::make_error_promise<nd::array>(std::make_exception_ptr(
                read_failure("rows " + std::to_string(start) + " to " + std::to_string(end) + " unreadable")));
        }
        auto read = memory_column::request_range(start, end, options, std::move(allocator));
        if (start < gate_from) {
            return read;
        }
        std::lock_guard lock(mutex_);
        if (gate_open_) {
            return read;
        }
        auto [producer, consumer] = async::make_promise_handle<nd::array>();
        waiting_.emplace_back(std::move(producer), read.get());
        return std::move(consumer);
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const
    {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    std::int64_t estimated_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
    bool gate_open_ = false;
    std::vector<std::pair<async::handle_base<nd::array>, nd::array>> waiting_;
};

// The values 0, 1, ..., rows - 1 shifted by `base`.
inline std::vector<std::int64_t> counting(std::int64_t rows, std::int64_t base = 0)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        values.push_back(base + r);
    }
    return values;
}

inline std::shared_ptr<recording_column> column(std::string name, std::vector<std::int64_t> values,
                                                std::int64_t estimated = 8)
{
    return std::make_shared<recording_column>(std::move(name), std::move(values), estimated);
}

// One FROM source ("" alias) of the given columns, compiled against with
// every column referenced in the given order.
struct query_fixture {
    std::vector<std::shared_ptr<recording_column>> columns;
    sqx::table sources;
    sqx::parsing_context context;

    explicit query_fixture(std::vector<std::shared_ptr<recording_column>> list) : columns(std::move(list))
    {
        std::vector<std::shared_ptr<heimdall::column_view>> views(columns.begin(), columns.end());
        sources.datasets.emplace("", std::make_shared<test_columns::memory_dataset>(views));
        context.columns = views;
    }

    query_core::statement compile(const std::string& query)
    {
        const auto parsed = sqx::impl::parse_query(query, false);
        return sqx::impl::compile_statement(*parsed, context);
    }
};

// The set bits of a bit vector, ascending.
inline std::vector<std::int64_t> set_bits(const icm::bit_vector& bits)
{
    std::vector<std::int64_t> out;
    for (std::size_t r = 0; r < bits.size(); ++r) {
        if (bits.test(r)) {
            out.push_back(static_cast<std::int64_t>(r));
        }
    }
    return out;
}

// Keeps the lines logged under the query logger while it is installed.
class query_log final : public base::logger_adapter {
public:
    static std::shared_ptr<query_log> install()
    {
        auto log = std::make_shared<query_log>();
        base::logger_registry::add(log);
        return log;
    }
    ~query_log() override = default;

    std::string name() const override { return "sqx-fetch-test-sink"; }
    bool wants(int, std::string_view logger_name) const noexcept override
    {
        return logger_name == base::logger_names::sqx;
    }
    void log(int level, const std::string& logger_name, const std::string& message) override
    {
        if (logger_name != base::logger_names::sqx || level != base::log_level::debug) {
            return;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that begin with `prefix`.
    std::vector<std::string> lines_starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a main queue of the test's own, so that the query road's
// continuations run on its thread as in a process; restores the previous
// one afterwards, once the queue has run what it holds.
class with_main_queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
    }
    void TearDown() override
    {
        for (int pass = 0; pass < 3; ++pass) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        async::set_current_main_queue(previous_);
    }

private:
    async::queue previous_;
};

// Removes the sink when the test ends.
struct installed_log {
    std::shared_ptr<query_log> log = query_log::install();
    ~installed_log() { base::logger_registry::remove(log->name()); }
    query_log* operator->() const { return log.get(); }
};

} // namespace fetch_test
