#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit.hpp"
#include "morvlog/exceptions.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;

struct outcome {
    std::string release;
    std::int64_t client;
    std::optional<std::string> message;
    std::vector<std::int64_t> blocks;
    bool fails = false;
};

outcome parse(const char* text)
{
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    auto c = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 7, std::string("old"), "");
    c.operations.push_back(std::make_unique<add_block>(99));
    outcome out;
    try {
        morvlog::parse_commit_lines(c, morvlog::split_commit_lines("p", text), registry.get());
    } catch (const std::exception&) {
        out.fails = true;
    }
    out.release = c.release;
    out.client = c.client_timestamp;
    out.message = c.message;
    for (const auto& op : c.operations) {
        out.blocks.push_back(static_cast<const add_block&>(*op).n());
    }
    return out;
}

TEST(commit_parsing, header_and_operation_rules)
{
    struct row {
        const char* text;
        outcome expected;
    };
    const row rows[] = {
        // A header that is not an object only resets the release.
        {"{\"commit\":5}\n", {"4.0.3", 7, "old", {}, false}},
        // Lines that are not objects are skipped.
        {"[1,2]\n5\n{\"commit\":{\"release\":\"4.7.4\"}}\n", {"4.7.4", 7, "old", {}, false}},
        // A second header without release sets the default again but keeps
        // the earlier time and message.
        {"{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":1700000000,\"message\":\"m\"}}\n{\"commit\":{}}\n",
         {"4.0.3", 1700000000000000000, "m", {}, false}},
        // A wrongly typed time fails after the release is stored; the old
        // operations stay.
        {"{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":1700000000.5}}\n", {"4.7.4", 7, "old", {99}, true}},
        {"{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":\"17\"}}\n", {"4.7.4", 7, "old", {99}, true}},
        {"{\"commit\":{\"release\":5}}\n", {"", 7, "old", {99}, true}},
        {"{\"commit\":{\"message\":5}}\n", {"4.0.3", 7, "old", {99}, true}},
        // Names are matched exactly.
        {"{\"Commit\":{}}\n", {"", 7, "old", {99}, true}},
        // A failing third operation leaves nothing of this run behind.
        {"{\"commit\":{}}\n{\"addBlock\":{\"n\":1,\"pad\":\"\"}}\n{\"addBlock\":{\"n\":2,\"pad\":\"\"}}\n{\"addBlock\":"
         "{\"n\":3}}\n",
         {"4.0.3", 7, "old", {99}, true}},
        {"{\"commit\":{}}\n{\"addBlock\":{\"n\":1,\"pad\":\"\"}}\n{\"addBlock\":{\"n\":1,\"pad\":\"\"}}\n",
         {"4.0.3", 7, "old", {1, 1}, false}},
    };
    for (const auto& r : rows) {
        const auto got = parse(r.text);
        EXPECT_EQ(got.fails, r.expected.fails) << r.text;
        EXPECT_EQ(got.release, r.expected.release) << r.text;
        EXPECT_EQ(got.client, r.expected.client) << r.text;
        EXPECT_EQ(got.message, r.expected.message) << r.text;
        EXPECT_EQ(got.blocks, r.expected.blocks) << r.text;
    }
}

TEST(commit_parsing, client_timestamps_outside_the_nanosecond_range_are_refused)
{
    struct row {
        const char* seconds;
        std::int64_t nanoseconds;
        const char* error;
    };
    const row rows[] = {
        {"0", 0, nullptr},
        {"9223372036", 9223372036000000000, nullptr},
        {"-9223372036", -9223372036000000000, nullptr},
        {"9223372037", 7, "Commit timestamp 9223372037 is out of range"},
        {"-9223372037", 7, "Commit timestamp -9223372037 is out of range"},
        {"9223372036854775807", 7, "Commit timestamp 9223372036854775807 is out of range"},
        {"-9223372036854775808", 7, "Commit timestamp -9223372036854775808 is out of range"},
    };
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        auto c = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 7, std::nullopt, "");
        const auto text = std::string("{\"commit\":{\"clientTimestamp\":") + r.seconds + "}}\n";
        std::string error;
        try {
            morvlog::parse_commit_lines(c, morvlog::split_commit_lines("p", text), registry.get());
        } catch (const morvlog::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, r.error ? r.error : "");
        EXPECT_EQ(c.client_timestamp, r.nanoseconds);
    }
}

} // namespace
