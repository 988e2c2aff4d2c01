#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/work_queues.hpp"
#include "support/await_promise.hpp"
#include "support/temp_dir.hpp"

namespace storage_test {

// Every wait is bounded: a lost completion shows up as a failure, not a hang.
inline constexpr auto bounded = std::chrono::seconds(20);

using test_support::await;
using test_support::failure_text;

inline base::read_buffer bytes(std::string_view text)
{
    return base::read_buffer::copy_of(text);
}

inline std::string text_of(const base::read_buffer& b)
{
    return std::string(b.as_string_view());
}

using test_support::temp_dir;

// A storage pool of `threads` threads for the test's reads, the process's
// own put back when the test ends.
class scoped_storage_pool {
public:
    explicit scoped_storage_pool(std::int32_t threads) : saved_(storage::storage_work_queue())
    {
        storage::set_storage_work_queue(async::bg_queue(threads));
    }
    scoped_storage_pool(const scoped_storage_pool&) = delete;
    scoped_storage_pool& operator=(const scoped_storage_pool&) = delete;
    ~scoped_storage_pool() { storage::set_storage_work_queue(saved_); }

private:
    async::queue saved_;
};

} // namespace storage_test
