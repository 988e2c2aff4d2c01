/*
 * Checks how the lines of a commit file become a commit object, and what is left on that object
 * when a line is refused. The commits are made from a file entry with known starting values, then
 * filled by the parser, so a starting value that is still there afterwards shows a field the
 * parser did not touch. The last test compares two routes to the same commit: parsing its text,
 * and reading it with copies of the operations that were written. The test registry has to be
 * installed before the current one is fetched, because decoding operation lines depends on it.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;

// The state of a commit after a parse, whether it succeeded or failed. The tables use the same
// type for the expected values; `client` is in nanoseconds and `blocks` holds the `n` of each
// operation in order.
struct outcome {
    std::string release;
    std::int64_t client;
    std::optional<std::string> message;
    std::vector<std::int64_t> blocks;
    bool fails = false;
};

// Parses the text into a commit that already has client time 7, message "old" and block 99. Seeing
// one of these in the result means that the parse left it alone.
outcome parse(const char* text)
{
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    // The local `registry` has to outlive the parse, which gets only a raw pointer to it.
    auto c = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 7, std::string("old"), "");
    c.operations.push_back(std::make_unique<add_block>(99));
    outcome out;
    try {
        // The exception is swallowed here and the fields are copied afterwards, since the rows
        // also pin what a failed parse leaves behind.
        morvlog::parse_commit_lines(c, morvlog::split_commit_lines("p", text), registry.get());
    } catch (const std::exception&) {
        out.fails = true;
    }
    out.release = c.release;
    out.client = c.client_timestamp;
    out.message = c.message;
    for (const auto& op : c.operations) {
        // The cast is unchecked; it holds because the rows contain no operation records other than
        // addBlock.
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
    // Block 99 is gone after each parse that succeeds, even one without operation lines, and stays
    // after each that fails. The release shows how far a failing header got: a release of 5 fails
    // while it is still empty, a message of 5 fails after the default 4.0.3 was set. Equal records
    // are not merged, so block 1 written twice gives {1, 1}.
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
    // Seconds are stored as nanoseconds in a signed 64-bit integer, whose largest value is
    // 9223372036854775807. So 9223372036 seconds still fit and 9223372037 do not. The last two
    // rows are the extremes of the integer itself, where multiplying before checking would
    // overflow. A refused time leaves the starting value 7.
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
        // The number is spliced in as text, so the parser sees the digits exactly as the row and
        // the error message spell them.
        const auto text = std::string("{\"commit\":{\"clientTimestamp\":") + r.seconds + "}}\n";
        std::string error;
        try {
            morvlog::parse_commit_lines(c, morvlog::split_commit_lines("p", text), registry.get());
        } catch (const morvlog::exception& e) {
            error = e.what();
        }
        // A null `error` marks a row that must parse; it is compared as empty text, since a string
        // cannot be built from a null pointer.
        EXPECT_EQ(error, r.error ? r.error : "");
        EXPECT_EQ(c.client_timestamp, r.nanoseconds);
    }
}

// A block whose read-back copy carries `n + 1000`, so that the records a
// copy stands for are told apart from the ones decoded from their lines.
class copied_block final : public morvlog::operation {
public:
    explicit copied_block(std::int64_t n) : inner_(n) {}
    using morvlog::operation::to_json;
    std::string_view type_name() const override { return inner_.type_name(); }
    std::uint64_t size_in_bytes() const override { return inner_.size_in_bytes(); }
    // The written line is that of the wrapped block, so decoding it gives `n` while the copy gives
    // `n + 1000`: block 1 comes back as 1 or as 1001.
    void to_json(icm::json& out) const override { inner_.to_json(out); }
    std::string describe() const override { return inner_.describe(); }
    morvlog::operation_ptr clone() const override { return std::make_unique<copied_block>(*this); }
    bool is_maintenance() const override { return false; }
    morvlog::operation_ptr read_back() const override { return std::make_unique<add_block>(inner_.n() + 1000); }

private:
    add_block inner_;
};

// The commit a writer installs from what it wrote has the header a parse of
// its content gives (release, client time, message present, absent or
// empty) and one operation per record in order: the copies where there are
// copies, the decoded lines elsewhere. Content that does not match its
// copies, and any content read without a registry, is parsed whole.
TEST(commit_parsing, a_written_commit_takes_its_copies_and_decodes_the_other_records)
{
    morvlog_test::install_registry();
    const auto registry = morvlog::current_operation_registry();
    struct row {
        const char* what;
        // One entry per record, and the record's index is its `n`; true makes it a `copied_block`.
        std::vector<bool> copied;
        std::optional<std::string> message;
        // Copies dropped (or one added) before the commit is read.
        int copies_off = 0;
        std::vector<std::int64_t> blocks;
    };
    // In the mixed row, records 1 and 3 come from copies and 0 and 2 from their lines, which gives
    // {0, 1001, 2, 1003}. In the last two rows the number of copies is off by one, so no copy is
    // used and no value reaches 1000.
    const row rows[] = {
        {"every record copied", {true, true, true}, "m", 0, {1000, 1001, 1002}},
        {"no record copied", {false, false}, std::nullopt, 0, {0, 1}},
        {"mixed", {false, true, false, true}, "", 0, {0, 1001, 2, 1003}},
        {"no operations", {}, "only a header", 0, {}},
        {"fewer copies than records", {true, true}, "m", -1, {0, 1}},
        {"more copies than records", {true}, "m", 1, {0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<morvlog::operation_ptr> ops;
        for (std::size_t i = 0; i < r.copied.size(); ++i) {
            const auto n = static_cast<std::int64_t>(i);
            ops.push_back(r.copied[i] ? morvlog::operation_ptr(std::make_unique<copied_block>(n))
                                      : morvlog::operation_ptr(std::make_unique<add_block>(n)));
        }
        const auto text = morvlog::serialize_commit(ops, r.message, 1700000000);
        auto copies = morvlog::read_back_operations(ops);
        if (r.copies_off < 0) {
            // A row with a negative `copies_off` needs at least one record, as `pop_back` on an
            // empty vector is undefined.
            copies.pop_back();
        } else if (r.copies_off > 0) {
            // The 77 must not turn up in the result, which would mean that a surplus copy was
            // taken.
            copies.push_back(std::make_unique<add_block>(77));
        }
        // Both commits start from the same values, so a difference between them can come only from
        // the route that filled them.
        auto parsed = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 0, std::nullopt, "");
        morvlog::parse_commit_lines(parsed, morvlog::split_commit_lines("p", text), registry.get());
        auto written = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 0, std::nullopt, "");
        morvlog::read_written_commit(written, text, std::move(copies), r.message, 1700000000, registry.get());
        EXPECT_EQ(written.release, parsed.release);
        EXPECT_EQ(written.client_timestamp, parsed.client_timestamp);
        EXPECT_EQ(written.client_timestamp, 1700000000000000000);
        EXPECT_EQ(written.message, parsed.message);
        // The optional is compared as a whole, so an empty message has to stay present and not
        // turn into an absent one.
        EXPECT_EQ(written.message, r.message);
        EXPECT_EQ(written.refused_marker, parsed.refused_marker);
        std::vector<std::int64_t> blocks;
        for (const auto& op : written.operations) {
            // This works because `read_back` returns an `add_block`; a `copied_block` is a
            // different class and could not be cast this way.
            blocks.push_back(static_cast<const add_block&>(*op).n());
        }
        EXPECT_EQ(blocks, r.blocks);
    }

    // Here the one copy matches the one record, yet without a registry the text is parsed whole
    // and its addBlock line is an unknown operation.
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<copied_block>(5));
    const auto text = morvlog::serialize_commit(ops, std::nullopt, 1700000000);
    auto c = morvlog::commit_from_file({"d/0000000003c00000000.jsonl", 1, 1}, 0, std::nullopt, "");
    EXPECT_THROW(
        morvlog::read_written_commit(c, text, morvlog::read_back_operations(ops), std::nullopt, 1700000000, nullptr),
        morvlog::unknown_operation_exception);
}

} // namespace
