#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "support/await_promise.hpp"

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

// A fresh directory, removed with everything in it.
class temp_dir {
public:
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "storage_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string root() const { return path_.string() + "/"; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace storage_test
