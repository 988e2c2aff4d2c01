#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/cloud/http_range_body.hpp"

namespace {

// The resource the answers below belong to.
const std::string resource = "0123456789abcdefghij";

struct row {
    const char* name;
    std::int32_t status;
    std::int64_t start;
    std::optional<std::uint64_t> wanted;
    std::vector<std::string> chunks;
    std::string kept;
    bool complete;
    // Whether the body asked for the transfer to stop.
    bool stopped;
};

const std::vector<row>& table()
{
    static const std::vector<row> rows = {
        {"206 carries the range itself", 206, 10, 5, {"ab", "cde"}, "abcde", true, true},
        {"206 longer than asked is cut", 206, 10, 3, {"abcdefghij"}, "abc", true, true},
        {"206 shorter than asked is incomplete", 206, 10, 5, {"ab"}, "ab", false, false},
        {"206 tail runs to the end", 206, 15, std::nullopt, {"fg", "hij"}, "fghij", true, false},
        {"200 to a range skips to the start and cuts at the end", 200, 10, 5, {resource}, "abcde", true, true},
        {"200 skipping over chunk borders", 200, 7, 4, {"0123", "45", "6789a", "bcdefghij"}, "789a", true, true},
        {"200 to a tail read keeps the rest",
         200,
         15,
         std::nullopt,
         {"0123456789", "abcdefghij"},
         "fghij",
         true,
         false},
        {"200 whole read keeps everything", 200, 0, std::nullopt, {resource}, resource, true, false},
        {"200 ending before the range's start", 200, 30, std::nullopt, {resource}, "", false, false},
        {"200 ending inside the range", 200, 18, 5, {resource}, "ij", false, false},
        {"an empty 200 to a tail read past its start", 200, 3, std::nullopt, {}, "", false, false},
        {"an error page keeps nothing", 404, 0, std::nullopt, {"not found"}, "", true, true},
        {"a redirect page keeps nothing", 301, 0, 5, {"moved"}, "", false, true},
    };
    return rows;
}

template <typename Body>
void feed(const row& r, Body& body, bool& stopped)
{
    stopped = false;
    for (const auto& chunk : r.chunks) {
        if (!body.take(r.status, chunk)) {
            stopped = true;
            break;
        }
    }
}

TEST(http_range_body, keeps_exactly_the_range_in_owned_memory)
{
    for (const auto& r : table()) {
        SCOPED_TRACE(r.name);
        storage::http_range_body body(r.start, r.wanted);
        bool stopped = false;
        feed(r, body, stopped);
        EXPECT_EQ(body.owned(), r.kept);
        EXPECT_EQ(body.kept(), r.kept.size());
        EXPECT_EQ(body.complete(r.status), r.complete);
        EXPECT_EQ(stopped, r.stopped);
    }
}

TEST(http_range_body, keeps_exactly_the_range_in_caller_memory_and_nothing_past_it)
{
    constexpr std::size_t guard = 8;
    for (const auto& r : table()) {
        if (!r.wanted) {
            continue; // caller memory always has a size
        }
        SCOPED_TRACE(r.name);
        std::vector<std::uint8_t> memory(*r.wanted + guard, 0xEE);
        storage::http_range_body body(r.start, std::span<std::uint8_t>(memory.data(), *r.wanted));
        bool stopped = false;
        feed(r, body, stopped);
        EXPECT_EQ(std::string(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(r.kept.size())), r.kept);
        EXPECT_EQ(body.kept(), r.kept.size());
        EXPECT_EQ(body.complete(r.status), r.complete);
        EXPECT_EQ(stopped, r.stopped);
        for (std::size_t i = r.kept.size(); i < memory.size(); ++i) {
            ASSERT_EQ(memory[i], 0xEE) << "byte " << i << " was written";
        }
    }
}

} // namespace
