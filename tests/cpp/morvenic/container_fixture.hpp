#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_json.hpp"
#include "morvenic/data_container.hpp"
#include "morvlog/morvlog.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/json_conversion.hpp"
#include "nd/string_array.hpp"
#include "nd/vector_array.hpp"
#include "storage/filesystem_writer.hpp"
#include "support/await_promise.hpp"
#include "json_columns.hpp"

namespace morvenic_test {

using test_support::await;
using test_support::failure_text;
using test_support::thrown_text;

inline nd::array ints(std::initializer_list<std::int64_t> values)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(
        icm::vector<std::int64_t>(values), icm::shape{static_cast<std::int64_t>(values.size())});
}

inline nd::array text(const std::string& value) { return nd::make_string_array(value); }

inline nd::array texts(std::initializer_list<std::string> values)
{
    icm::vector<nd::array> rows;
    for (const auto& v : values) {
        rows.push_back(nd::make_string_array(v));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

inline morvenic_core::type int_column() { return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})); }

// A writer over another one that can be told to refuse, or to hold until
// released, the writes of datafiles (everything outside the commit log's
// directory).
class refusing_writer final : public storage::writer {
public:
    explicit refusing_writer(std::shared_ptr<storage::writer> inner) : inner_(std::move(inner)) {}

    std::atomic<bool> refuse_datafiles{false};
    std::atomic<bool> hold_datafiles{false};
    // Writes refused so far.
    std::atomic<int> refused{0};

    // Waits (boundedly) until `count` writes were refused.
    bool wait_for_refusals(int count)
    {
        for (int i = 0; i < 2000 && refused < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return refused >= count;
    }

    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        const bool datafile = path.rfind("_morvenic_log/", 0) != 0;
        if (datafile && refuse_datafiles) {
            ++refused;
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("write refused by the test")));
        }
        if (datafile && hold_datafiles) {
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            std::lock_guard lock(mutex_);
            held_.push_back({path, std::move(data), std::move(handle)});
            return std::move(result);
        }
        return inner_->put(path, std::move(data));
    }
    // The writes held so far.
    std::size_t held_count()
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Waits (boundedly) until `count` writes are held.
    bool wait_for_held(std::size_t count)
    {
        for (int i = 0; i < 2000 && held_count() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return held_count() >= count;
    }
    // Stops holding and carries out the held writes.
    void release_held()
    {
        hold_datafiles = false;
        std::vector<held_put> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        for (auto& write : taken) {
            inner_->put(write.path, std::move(write.data))
                .then(
                    [handle = write.handle](async::result<storage::resource_meta>&& done) {
                        if (done.has_value()) {
                            handle.set_value(std::move(done.value()));
                        } else if (done.has_exception()) {
                            handle.set_exception(done.exception());
                        } else {
                            handle.cancel();
                        }
                    },
                    async::continuation_target::any_thread());
        }
    }
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        return inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return inner_->write_if_match(path, std::move(data), etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

private:
    struct held_put {
        std::string path;
        base::read_buffer data;
        async::handle_base<storage::resource_meta> handle;
    };

    std::shared_ptr<storage::writer> inner_;
    std::mutex mutex_;
    std::vector<held_put> held_;
};

// A dataset on local files with one data branch "b1".
class container_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_json_columns();
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_container_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        refusing_ = std::make_shared<refusing_writer>(
            std::make_shared<storage::filesystem_writer>(root_.string() + "/"));
        writer_ = refusing_;
        log_ = await(morvlog::morvlog::create(writer_, {}, std::nullopt));
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A container over a fresh log and branch object: nothing is shared
    // with the containers made before.
    std::shared_ptr<morvenic::data_container> open_fresh()
    {
        auto log = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer_));
        return await(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
    }
    std::shared_ptr<morvenic::data_container> open() { return await(morvenic::data_container::create(branch_, log_)); }

    // Every value of the column, in row order, as JSON text.
    static std::string rows_of(const morvenic::data_container& c, const std::string& column)
    {
        const auto id = c.column_id_by_name(column);
        const auto n = static_cast<std::int64_t>(c.row_count());
        if (n == 0) {
            return "[]";
        }
        return nd::to_json(await(c.column_by_id(id)->request_range(0, n, {}, nullptr))).dump();
    }

    std::filesystem::path root_;
    std::shared_ptr<refusing_writer> refusing_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

} // namespace morvenic_test
