#pragma once

// A writable dataset facade over memory storage for the tests of the
// operation recorder, the row and column requests and the settings: the
// stored records, a writer that refuses or holds record writes, and a log
// sink that keeps what is logged.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/random.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvlog/operations/registration.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/vector_array.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"
#include "support/await_promise.hpp"
#include "support/gated_writer.hpp"

namespace recorder_test {

using test_support::await;

// Passes everything to the inner writer except the writes of records below
// "debug_logs/", which it can refuse or hold until released.
class record_gate_writer final : public test_support::gated_writer {
public:
    explicit record_gate_writer(std::shared_ptr<storage::writer> inner)
        : gated_writer(std::move(inner), [](const std::string& path) { return path.rfind("debug_logs/", 0) == 0; })
    {
    }

    std::atomic<bool>& refuse_records = refuse;
    std::atomic<bool>& hold_records = hold;
};

// Keeps every logged line as "<level> <logger>: <text>".
class kept_log final : public base::logger_adapter {
public:
    static constexpr const char* sink_name = "recorder-test-sink";

    std::string name() const override { return sink_name; }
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
    std::size_t count_starting(const std::string& prefix)
    {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool has_line_starting(const std::string& prefix) { return count_starting(prefix) != 0; }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One stored record: its path and its text.
struct stored_record {
    std::string path;
    std::string text;
    icm::json json;
};

inline morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

inline nd::array int_value(std::int64_t v)
{
    return nd::array(v);
}

// One value per row.
inline nd::array int_values(std::initializer_list<std::int64_t> values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values),
                                                                icm::shape{static_cast<std::int64_t>(values.size())});
}

inline std::string base64_of(const nd::array& value)
{
    const auto text = nd::to_base64(value);
    return std::string(text.data(), text.size());
}

class recorder_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvenic::impl::register_operations();
        morvenic::set_column_factory(nullptr);
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
        log_ = std::make_shared<kept_log>();
        base::logger_registry::add(log_);
        gate_ = std::make_shared<record_gate_writer>(storage::create_writer(location_, {}));
        auto ds = await(morvenic::dataset::create(gate_));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        facade_ = morvenic_api::dataset::make(ds, container, [](morvenic_api::dataset* p) { delete p; });
    }

    void TearDown() override
    {
        if (facade_ && facade_->is_logging()) {
            gate_->release_held();
            facade_->stop_logging();
        }
        facade_.reset();
        base::logger_registry::remove(kept_log::sink_name);
    }

    // Every stored record, in path order (timestamps of one session have
    // the same number of digits, so path order is call order).
    std::vector<stored_record> records()
    {
        auto reader = gate_->get_reader();
        auto listed = await(reader->list("debug_logs/"));
        std::vector<stored_record> out;
        for (const auto& meta : listed) {
            const auto bytes = await(reader->get(meta.path, storage::whole_object, {}));
            auto text = std::string(bytes.as_string_view());
            out.push_back({meta.path, text, icm::json::parse(text)});
        }
        std::sort(out.begin(), out.end(),
                  [](const stored_record& a, const stored_record& b) { return a.path < b.path; });
        return out;
    }

    std::string session_id() const
    {
        return facade_->recorder().read([](const morvenic_api::debug_log::recorder_state& s) { return s.session_id; });
    }

    std::size_t pending_write_count() const
    {
        return facade_->recorder().read(
            [](const morvenic_api::debug_log::recorder_state& s) { return s.pending_writes.size(); });
    }

    bool all_pending_writes_done() const
    {
        return facade_->recorder().read([](const morvenic_api::debug_log::recorder_state& s) {
            return std::all_of(s.pending_writes.begin(), s.pending_writes.end(),
                               [](const async::promise<void>& p) { return p.is_ready(); });
        });
    }

    // Lets the clock move past the microsecond of the previous record, so
    // that two calls never share a file.
    static void next_microsecond() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

    std::string location_ = "mem://recorder-" + base::random_string(12, "0123456789abcdef") + "/";
    std::shared_ptr<record_gate_writer> gate_;
    std::shared_ptr<kept_log> log_;
    std::shared_ptr<morvenic_api::dataset> facade_;
};

} // namespace recorder_test
