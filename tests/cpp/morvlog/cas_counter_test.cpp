/*
 * Checks how a CAS counter's stored bytes are read and written, then how the functions that raise,
 * claim, close and reopen it change those bytes in an in-memory store. The table test works on
 * bytes alone, through parse. The later tests go through counter_store, which plants a value with
 * put, lets the function under test rewrite the object, and reads the result back with value.
 * Within one test the steps share that stored counter, so each expected number depends on the
 * steps before it.
 */
#include <string>

#include <gtest/gtest.h>

#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::await;

std::uint64_t parse(std::string_view text)
{
    return morvlog::parse_cas_counter({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(cas_counter, parse_table)
{
    struct row {
        std::string bytes;
        std::uint64_t value;
        const char* error;
    };
    // Eight bytes that are not all digits are a little-endian integer, and other input must be
    // decimal text with optional blanks around it. "00000042" is eight bytes too but reads as
    // text, giving 42. The first row passes its length because the literal holds zero bytes, which
    // would otherwise end the string after one character. One past the largest 64-bit value is a
    // parse error, not a wrap to 0.
    const row rows[] = {
        {std::string("\x2a\0\0\0\0\0\0\0", 8), 42, nullptr},
        {"42\n", 42, nullptr},
        {"  42\r", 42, nullptr},
        {"00000042", 42, nullptr},
        {"18446744073709551615", 18446744073709551615ull, nullptr},
        {"", 0, "Invalid CAS counter: empty"},
        {"   ", 0, "Invalid CAS counter: empty"},
        {"+42", 0, "Invalid CAS counter: parse error"},
        {"4 2", 0, "Invalid CAS counter: parse error"},
        {"42x", 0, "Invalid CAS counter: parse error"},
        {"18446744073709551616", 0, "Invalid CAS counter: parse error"},
        {"\x01\x02\x03\x04\x05\x06\x07", 0, "Invalid CAS counter: parse error"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09", 0, "Invalid CAS counter: parse error"},
    };
    for (const auto& r : rows) {
        if (r.error == nullptr) {
            EXPECT_EQ(parse(r.bytes), r.value) << r.bytes;
            continue;
        }
        // The message is compared as well as the type, so the exception is caught by hand. One of
        // another type leaves the test body and fails the test.
        try {
            parse(r.bytes);
            ADD_FAILURE() << "accepted " << r.bytes;
        } catch (const morvlog::exception& e) {
            EXPECT_STREQ(e.what(), r.error) << r.bytes;
        }
    }
    EXPECT_EQ(morvlog::encode_cas_counter(42), std::string("\x2a\0\0\0\0\0\0\0", 8));
    // A value whose bytes are all digits reads back as text.
    const std::uint64_t digits = 3472328296227680304ull;
    // The value is 0x3030303030303030, eight '0' characters, so it reads as the text "00000000".
    // One less makes the first byte 0x2f, which is '/', and the bytes are read as binary again.
    EXPECT_EQ(parse(morvlog::encode_cas_counter(digits)), 0u);
    EXPECT_EQ(parse(morvlog::encode_cas_counter(digits - 1)), digits - 1);
}

// Each instance has its own memory store, so counters do not leak between rows or tests.
struct counter_store {
    std::shared_ptr<storage::memory_writer> writer =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "root/");
    // This is the path that claim_commit_base uses for "b1", so put and value act on the same
    // counter as the branch-level calls below.
    const std::string path = morvlog::next_base_path("b1");

    void put(std::uint64_t v) { await(writer->put(path, base::read_buffer::adopt(morvlog::encode_cas_counter(v)))); }
    std::uint64_t value()
    {
        auto bytes = await(writer->get_reader()->get(path, storage::whole_object, {}));
        return morvlog::parse_cas_counter(bytes.span());
    }
};

TEST(cas_counter, raise_to_a_minimum)
{
    struct row {
        std::optional<std::uint64_t> stored;
        std::uint64_t after;
    };
    // With a minimum of 10, a stored 12 is kept, 7 is raised to 10, and a missing counter is
    // created at 10.
    for (const row& r : {row{12, 12}, row{7, 10}, row{std::nullopt, 10}}) {
        counter_store s;
        if (r.stored) {
            s.put(*r.stored);
        }
        await(morvlog::raise_cas_counter(s.writer, s.path, 10, 100));
        EXPECT_EQ(s.value(), r.after);
    }
}

TEST(cas_counter, claims)
{
    counter_store s;
    // Builds the callback that supplies the starting value when no counter exists. Once one is
    // stored the callback's value has no effect: the claims below still pass from(1) but get 40.
    auto from = [](std::uint64_t v) { return [v] { return async::make_fulfilled_promise(v); }; };
    EXPECT_EQ(await(morvlog::claim_counter_range(s.writer, s.path, 1, from(1))), 1u);
    EXPECT_EQ(s.value(), 2u);
    s.put(40);
    // Claiming three ids at 40 reserves 40, 41 and 42, and leaves 43 as the next free one.
    EXPECT_EQ(await(morvlog::claim_counter_range(s.writer, s.path, 3, from(1))), 40u);
    EXPECT_EQ(s.value(), 43u);
    s.put(18446744073709551614ull);
    // Adding 3 to 18446744073709551614 would pass the 64-bit limit. The claim must fail before it
    // writes, so the stored value stays as it was.
    EXPECT_EQ(
        morvlog_test::failure_text<morvlog::exception>(morvlog::claim_counter_range(s.writer, s.path, 3, from(1))),
        "CAS counter overflow");
    EXPECT_EQ(s.value(), 18446744073709551614ull);
    EXPECT_EQ(
        morvlog_test::failure_text<morvlog::exception>(morvlog::claim_counter_range(s.writer, s.path, 0, from(1))),
        "CAS counter: claim_range count must be > 0");
    // Commit ids are 32-bit.
    s.put(4294967295ull);
    EXPECT_EQ(await(morvlog::claim_commit_base(s.writer, "b1")), 4294967295u);
    // The claim above took 4294967295, the last id that fits in 32 bits, and moved the counter
    // past it, so this one has nothing left to hand out.
    EXPECT_EQ(morvlog_test::failure_text<morvlog::exception>(morvlog::claim_commit_base(s.writer, "b1")),
              "Commit base counter overflow");
    // A text counter is read and rewritten in the binary form.
    await(s.writer->put(s.path, base::read_buffer::copy_of(std::string_view("7\n"))));
    EXPECT_EQ(await(morvlog::claim_commit_base(s.writer, "b1")), 7u);
    EXPECT_EQ(await(s.writer->get_reader()->get(s.path, storage::whole_object, {})).size(), 8u);
}

TEST(cas_counter, closed_claims_are_refused_until_opened_again)
{
    counter_store s;
    s.put(5);
    EXPECT_EQ(await(morvlog::claim_commit_base(s.writer, "b1")), 5u);
    // Closing yields the first id never claimed; closing again, the same.
    EXPECT_EQ(await(morvlog::close_commit_claims(s.writer, "b1")), 6u);
    EXPECT_EQ(await(morvlog::close_commit_claims(s.writer, "b1")), 6u);
    EXPECT_EQ(morvlog_test::failure_text<morvlog::commits_closed_exception>(morvlog::claim_commit_base(s.writer, "b1")),
              "Commits to branch id 'b1' are closed while the branch is rebuilt");
    // A writer that does not know the flag reads a counter past every id.
    EXPECT_GT(s.value(), 4294967295ull);
    // Reopening takes the id to resume from. Passing the 6 that closing returned makes the next
    // claim follow 5 without a gap or a repeat.
    await(morvlog::reopen_commit_claims(s.writer, "b1", 6));
    EXPECT_EQ(s.value(), 6u);
    EXPECT_EQ(await(morvlog::claim_commit_base(s.writer, "b1")), 6u);
    // Opening open claims changes nothing.
    await(morvlog::reopen_commit_claims(s.writer, "b1", 2));
    EXPECT_EQ(s.value(), 7u);
    // A branch without a counter is closed after its listed commits (none).
    EXPECT_EQ(await(morvlog::close_commit_claims(s.writer, "b2")), 1u);
    // The refusal shows that closing stored its mark even though "b2" had no counter to change.
    EXPECT_EQ(morvlog_test::failure_text<morvlog::commits_closed_exception>(morvlog::claim_commit_base(s.writer, "b2")),
              "Commits to branch id 'b2' are closed while the branch is rebuilt");
}

} // namespace
