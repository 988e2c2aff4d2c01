// The pure parts of the replay of recorded operations: the order of entries,
// the reading of a stored record and the lenient argument readers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_api/versions/replay.hpp"

namespace {

using morvenic_api::log_entry;
using morvenic_api::debug_log::entry_before;

// Checks the replay's helpers without opening a dataset: the comparison that orders entries, the
// parser that turns a stored record into an entry, and the readers of argument lists. Entries go
// by timestamp first and by session id on a tie. The parser throws when a member is missing or has
// the wrong type. The list readers give an empty result for the wrong kind of JSON value, but
// throw on a bad element inside the right kind.
log_entry entry(std::int64_t timestamp, std::string session)
{
    return {std::move(session), timestamp, "commit", icm::parse_json("{}")};
}

TEST(replay_order, entries_go_by_time_then_by_session_bytes)
{
    struct row {
        log_entry a, b;
        bool before;
    };
    // The "\x80" row needs bytes compared as unsigned: as a signed char it would be negative and
    // sort before "a". Two equal entries are not before each other, as a sort requires of its
    // comparison.
    const std::vector<row> cases = {
        {entry(1, "z"), entry(2, "a"), true},        {entry(2, "a"), entry(1, "z"), false},
        {entry(5, "ab"), entry(5, "abc"), true},     {entry(5, "abc"), entry(5, "b"), true},
        {entry(5, "b"), entry(5, "ab"), false},      {entry(5, "\x80"), entry(5, "a"), false},
        {entry(5, "same"), entry(5, "same"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.session_id + " / " + c.b.session_id);
        EXPECT_EQ(entry_before(c.a, c.b), c.before);
    }
}

TEST(replay_records, a_record_needs_every_member_with_its_type)
{
    // The timestamp is the largest signed 64-bit value, and the additional member "x" does not
    // make the record fail.
    const auto good = morvenic_api::debug_log::parse_entry(icm::parse_json(
        R"({"session_id":"ab/c","timestamp":9223372036854775807,"operation":"commit","args":{"message":"m"},"x":1})"));
    EXPECT_EQ(good.session_id, "ab/c");
    EXPECT_EQ(good.timestamp, 9223372036854775807);
    EXPECT_EQ(good.operation, "commit");
    EXPECT_EQ(std::get<icm::const_simd_json>(good.args)["message"].as_string(), "m");

    // The third timestamp is one past the signed 64-bit maximum and has to be refused, not wrapped
    // to a negative number.
    for (const char* text : {
             R"({"timestamp":1,"operation":"commit","args":{}})",
             R"({"session_id":"s","timestamp":1.5,"operation":"commit","args":{}})",
             R"({"session_id":"s","timestamp":9223372036854775808,"operation":"commit","args":{}})",
             R"({"session_id":"s","timestamp":"1","operation":"commit","args":{}})",
             R"({"session_id":"s","timestamp":1,"operation":7,"args":{}})",
             R"({"session_id":"s","timestamp":1,"operation":"commit"})",
             R"([1,2])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(morvenic_api::debug_log::parse_entry(icm::parse_json(text)));
    }
}

TEST(replay_records, lists_and_values_of_the_wrong_kind_read_as_empty)
{
    EXPECT_EQ(morvenic_api::debug_log::row_ids_from_json(icm::parse_json("[3, -1, 9223372036854775807]")),
              (std::vector<std::int64_t>{3, -1, 9223372036854775807}));
    EXPECT_TRUE(morvenic_api::debug_log::row_ids_from_json(icm::parse_json("{}")).empty());
    EXPECT_TRUE(morvenic_api::debug_log::row_values_from_json(icm::parse_json("[1]")).empty());
    // A fraction form is refused even when its value is whole: 1.0 is not read as row 1.
    EXPECT_ANY_THROW(morvenic_api::debug_log::row_ids_from_json(icm::parse_json("[1.0]")));
    EXPECT_ANY_THROW(morvenic_api::debug_log::row_values_from_json(icm::parse_json(R"({"n": 5})")));
}

} // namespace
