#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "vek/former_writer.hpp"

namespace former_fixtures {

// A former-format dataset location in memory, written through the storage
// dispatch the openers read it through. Each one has a URL of its own; the
// process id keeps apart the index caches of test processes running at once.
// The opener adds the trailing "/" that names the store.
struct url_dataset {
    explicit url_dataset(const std::string& name)
        : url("mem://former-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(next()++) + "/")
        , writer(storage::create_writer(url, {}))
    {
    }

    void put(const std::string& path, const former_writer::bytes& data) const
    {
        using namespace std::chrono_literals;
        auto done = async::to_std_future(
            writer->put(path, base::read_buffer::copy_of(std::span<const std::uint8_t>(data.data(), data.size()))));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }
    void put(const std::string& path, const std::string& text) const
    {
        put(path, former_writer::bytes(text.begin(), text.end()));
    }

    std::string url;
    std::shared_ptr<storage::writer> writer;

private:
    static std::atomic<int>& next()
    {
        static std::atomic<int> count{0};
        return count;
    }
};

} // namespace former_fixtures
