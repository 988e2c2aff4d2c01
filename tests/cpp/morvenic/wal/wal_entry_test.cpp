/*
 * Checks the byte format of WAL entries from both sides: what the encoder writes, what the decoder
 * accepts, and which error each kind of damage gives. An entry is a 32-byte header, a payload of
 * column records and a message. Some tests encode real columns and then patch or cut the bytes,
 * while others build entries by hand with the push helpers. The outcome tests feed whole file
 * reads to to_wal_decode_outcome, which sorts them into an entry, a decode error, an unreadable
 * file or a cancellation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/result.hpp"
#include "base/bounded_read.hpp"
#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"
#include "support/named_errors.hpp"

namespace {

using morvenic::impl::decode_wal_entry;
using morvenic::impl::encode_wal_entry;
using morvenic::impl::wal_entry;

using bytes_t = std::vector<std::uint8_t>;

// The number of values has to equal the product of the shape, as with 12 values for {3, 2, 2}. The
// first dimension is what entries count as rows.
template <typename T>
nd::array values(std::initializer_list<T> list, icm::shape shape)
{
    icm::vector<T> v(list.begin(), list.end());
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), std::move(shape));
}

nd::array strings(std::initializer_list<std::string> list)
{
    nd::string_list v(list.begin(), list.end());
    return nd::make_string_vector_array(std::move(v));
}

// Serves as the equality check of the tests, which compare arrays by their serialized bytes, and
// also supplies the value bytes of hand-built records.
bytes_t serialized(const nd::array& a)
{
    nd::byte_vector bytes;
    nd::serialize_array(a, bytes);
    return bytes_t(bytes.begin(), bytes.end());
}

bytes_t encoded(std::uint32_t writer, std::uint64_t sequence, const std::map<std::string, nd::array>& columns,
                std::string_view message)
{
    const auto bytes = encode_wal_entry(writer, sequence, columns, message);
    return bytes_t(bytes.begin(), bytes.end());
}

wal_entry decode(const bytes_t& bytes)
{
    return decode_wal_entry(bytes.data(), bytes.size());
}

// The message of the wal_decode_exception that decoding throws ("" when it
// decodes, "<other>" for any other error).
std::string decode_failure(const bytes_t& bytes)
{
    // The specific handler has to come first, since the first matching one wins. Any other
    // standard exception keeps its text behind a marker, so a comparison with an expected message
    // fails and shows what was thrown.
    try {
        decode(bytes);
    } catch (const morvenic::wal_decode_exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other> ") + e.what();
    }
    return {};
}

// Overwrites bytes in place and checks no bounds: offset + sizeof(T) must lie within the vector.
// Copying with memcpy allows offsets that are not aligned for T.
template <typename T>
void put(bytes_t& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Appends the value in the byte order of the machine. The checks on encoded headers expect the low
// byte first, so hand-built entries match the format on little-endian machines.
template <typename T>
void push(bytes_t& bytes, T value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

void push_text(bytes_t& bytes, std::string_view text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// One record is a 16-bit name length, the name, a 32-bit value length and the value: "x" with a
// 20-byte value takes 2 + 1 + 4 + 20 = 27 bytes. The column count ahead of the records is left to
// the caller.
void push_column(bytes_t& payload, std::string_view name, const bytes_t& value)
{
    push<std::uint16_t>(payload, static_cast<std::uint16_t>(name.size()));
    push_text(payload, name);
    push<std::uint32_t>(payload, static_cast<std::uint32_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
}

// A hand-built entry: header fields, the payload and the message as given.
bytes_t raw_entry(const bytes_t& payload, std::string_view message, std::uint16_t version = 1,
                  std::uint32_t row_count = 0)
{
    bytes_t bytes;
    // Field offsets follow from the order of these pushes: magic 0, version 4, kind 6, writer 8,
    // sequence 12, row count 20, payload length 24, message length 28, payload 32. Tests patch by
    // these numbers, so the order and widths must not change.
    push_text(bytes, "MWAL");
    push<std::uint16_t>(bytes, version);
    push<std::uint16_t>(bytes, 1);
    push<std::uint32_t>(bytes, 9);
    push<std::uint64_t>(bytes, 77);
    // Written as given and not derived from the payload, so a test can declare a row count that
    // the columns do not hold; the two lengths after it match their data.
    push<std::uint32_t>(bytes, row_count);
    push<std::uint32_t>(bytes, static_cast<std::uint32_t>(payload.size()));
    push<std::uint32_t>(bytes, static_cast<std::uint32_t>(message.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    push_text(bytes, message);
    return bytes;
}

// Every column has three rows, because an entry has one row count for all of them, while element
// types and ranks differ. The strings include an empty one and a long one.
std::map<std::string, nd::array> sample_columns()
{
    std::map<std::string, nd::array> columns;
    columns.emplace("id", values<std::int64_t>({10, -20, 30}, {3}));
    columns.emplace("embedding", values<float>({1.5F, 2.5F, -3.0F, 4.0F, 0.0F, 6.25F}, {3, 2}));
    columns.emplace("mask", values<bool>({true, false, true}, {3}));
    columns.emplace("pixels", values<std::uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 2, 2}));
    columns.emplace("label", strings({"cat", "a longer label that is not inline", ""}));
    return columns;
}

TEST(wal_entry_encoding, round_trips_header_columns_and_message)
{
    const auto columns = sample_columns();
    const auto bytes = encoded(0xDEADBEEF, 0x0102030405060708ULL, columns, "first insert");
    const wal_entry entry = decode(bytes);

    EXPECT_EQ(entry.version, 1);
    EXPECT_EQ(entry.kind, 1);
    EXPECT_EQ(entry.writer_id, 0xDEADBEEFU);
    EXPECT_EQ(entry.sequence, 0x0102030405060708ULL);
    EXPECT_EQ(entry.row_count, 3U);
    EXPECT_EQ(entry.message, "first insert");
    ASSERT_EQ(entry.columns.size(), columns.size());
    for (const auto& [name, value] : columns) {
        SCOPED_TRACE(name);
        const auto found = entry.columns.find(name);
        ASSERT_NE(found, entry.columns.end());
        EXPECT_EQ(found->second.dtype(), value.dtype());
        EXPECT_EQ(found->second.shape(), value.shape());
        EXPECT_EQ(serialized(found->second), serialized(value));
    }
}

TEST(wal_entry_encoding, decoded_values_outlive_the_file_bytes)
{
    auto bytes = encoded(1, 2, sample_columns(), "");
    const wal_entry entry = decode(bytes);
    // Freed memory often keeps its old content, so the bytes are overwritten first: a decoded
    // array that still pointed into them would then hold 0xAB and fail the comparison.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xAB});
    bytes.clear();
    bytes.shrink_to_fit();
    EXPECT_EQ(serialized(entry.columns.at("id")), serialized(values<std::int64_t>({10, -20, 30}, {3})));
}

TEST(wal_entry_encoding, empty_dict_is_a_header_and_a_column_count)
{
    const auto bytes = encoded(5, 0, {}, "");
    ASSERT_EQ(bytes.size(), 34U);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MWAL");
    const wal_entry entry = decode(bytes);
    EXPECT_TRUE(entry.columns.empty());
    EXPECT_EQ(entry.row_count, 0U);
    EXPECT_EQ(entry.writer_id, 5U);
    EXPECT_TRUE(entry.message.empty());
}

TEST(wal_entry_encoding, header_fields_sit_at_their_offsets)
{
    const auto bytes = encoded(0x11223344, 0x55, {{"x", values<std::int32_t>({1, 2}, {2})}}, "msg");
    std::uint32_t writer = 0;
    std::uint64_t sequence = 0;
    std::uint32_t rows = 0;
    std::uint32_t payload = 0;
    std::uint32_t message = 0;
    std::memcpy(&writer, bytes.data() + 8, 4);
    std::memcpy(&sequence, bytes.data() + 12, 8);
    std::memcpy(&rows, bytes.data() + 20, 4);
    std::memcpy(&payload, bytes.data() + 24, 4);
    std::memcpy(&message, bytes.data() + 28, 4);
    // Looking at a single byte also fixes the byte order: a 16-bit 1 has its 1 in the first byte
    // only when the low byte is stored first.
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[6], 1);
    EXPECT_EQ(writer, 0x11223344U);
    EXPECT_EQ(sequence, 0x55U);
    EXPECT_EQ(rows, 2U);
    EXPECT_EQ(message, 3U);
    EXPECT_EQ(bytes.size(), 32U + payload + message);
    EXPECT_EQ(std::string(bytes.end() - 3, bytes.end()), "msg");
}

TEST(wal_entry_encoding, columns_without_rows_are_left_out)
{
    std::map<std::string, nd::array> columns;
    columns.emplace("a", values<std::int32_t>({4, 5}, {2}));
    // Zero rows next to the two of column "a" would otherwise mean unequal row counts in one
    // entry. The column is dropped, so it does not come back on decoding.
    columns.emplace("b", values<std::int32_t>({}, {0}));
    const wal_entry entry = decode(encoded(1, 1, columns, ""));
    EXPECT_EQ(entry.row_count, 2U);
    ASSERT_EQ(entry.columns.size(), 1U);
    EXPECT_EQ(entry.columns.count("a"), 1U);
}

TEST(wal_entry_encoding, name_longer_than_the_format_allows_is_refused)
{
    // Name lengths are stored in 16 bits, so 65535 is the limit. Without the refusal 70000 would
    // be stored as 70000 - 65536 = 4464, and a reader would lose its place in the payload.
    const std::string name(70000, 'n');
    EXPECT_THROW(encode_wal_entry(1, 1, {{name, values<std::int32_t>({1}, {1})}}, ""), morvenic::exception);
}

// Every prefix of an entry fails, with the defect its length shows.
TEST(wal_entry_decoding, every_prefix_of_an_entry_fails_cleanly)
{
    const auto bytes = encoded(3, 4, sample_columns(), "a message of some length");
    std::uint32_t payload = 0;
    std::memcpy(&payload, bytes.data() + 24, 4);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const bytes_t prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        // The three bands follow the layout: 31 bytes are short of the header, 32 bytes hold the
        // header but none of the payload, and from 32 + payload on only message bytes are absent.
        const char* expected = n < 32             ? "WAL entry truncated: shorter than header"
                               : n < 32 + payload ? "WAL entry truncated: payload shorter than declared"
                                                  : "WAL entry truncated: message shorter than declared";
        EXPECT_EQ(decode_failure(prefix), expected);
    }
    EXPECT_EQ(decode_failure(bytes), "");
}

// A payload length cut anywhere short of the records it announces fails
// inside the payload, even though the file holds all the bytes.
TEST(wal_entry_decoding, every_short_payload_length_fails_inside_the_payload)
{
    const auto bytes = encoded(3, 4, sample_columns(), "");
    std::uint32_t payload = 0;
    std::memcpy(&payload, bytes.data() + 24, 4);
    for (std::uint32_t p = 0; p < payload; ++p) {
        SCOPED_TRACE(p);
        auto cut = bytes;
        // Only the declared length changes. With p at 0 or 1 not even the column count fits, and
        // with larger values a record runs past the declared end, which the decoder must respect
        // although the bytes after it exist.
        put<std::uint32_t>(cut, 24, p);
        EXPECT_EQ(decode_failure(cut), "WAL insert payload truncated");
    }
}

TEST(wal_entry_decoding, header_faults_report_the_exact_message)
{
    struct header_case {
        const char* name;
        bytes_t bytes;
        std::string expected;
    };
    bytes_t empty_payload;
    push<std::uint16_t>(empty_payload, 0);
    const auto good = raw_entry(empty_payload, "");

    auto bad_magic = good;
    bad_magic[0] = 'X';
    // Two faults at once show the order of the checks: the magic is tested before the version, so
    // the expected text is the one for bad magic.
    auto magic_and_version = bad_magic;
    put<std::uint16_t>(magic_and_version, 4, 2);
    auto version_zero = good;
    put<std::uint16_t>(version_zero, 4, 0);
    auto version_two = good;
    put<std::uint16_t>(version_two, 4, 2);
    auto version_big = good;
    put<std::uint16_t>(version_big, 4, 65535);
    const bytes_t short_with_magic(good.begin(), good.begin() + 31);
    // An empty payload differs from one with zero columns: it lacks even the two bytes of the
    // column count, so it counts as truncated.
    auto no_payload = raw_entry({}, "");

    const std::vector<header_case> cases = {
        {"31 bytes starting with the magic", short_with_magic, "WAL entry truncated: shorter than header"},
        {"bad magic", bad_magic, "WAL entry has bad magic"},
        {"bad magic and bad version", magic_and_version, "WAL entry has bad magic"},
        {"version 0", version_zero, "WAL entry has unsupported version 0"},
        {"version 2", version_two, "WAL entry has unsupported version 2"},
        {"version 65535", version_big, "WAL entry has unsupported version 65535"},
        {"payload length 0", no_payload, "WAL insert payload truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_failure(c.bytes), c.expected);
    }
}

TEST(wal_entry_decoding, zero_columns_take_a_row_count_of_zero_only)
{
    bytes_t payload;
    push<std::uint16_t>(payload, 0);
    const auto empty = raw_entry(payload, "", 1, 0);
    ASSERT_EQ(empty.size(), 34U);
    const wal_entry entry = decode(empty);
    EXPECT_TRUE(entry.columns.empty());
    EXPECT_EQ(entry.row_count, 0U);
    EXPECT_EQ(entry.writer_id, 9U);
    EXPECT_EQ(entry.sequence, 77U);
    // Rows that no column holds would read as phantom rows.
    EXPECT_EQ(decode_failure(raw_entry(payload, "", 1, 5)), "WAL entry declares 5 rows but holds no column");
}

TEST(wal_entry_decoding, the_header_row_count_must_be_every_column_rows)
{
    struct count_case {
        const char* name;
        std::uint32_t declared;
        std::string expected;
    };
    bytes_t payload;
    push<std::uint16_t>(payload, 2);
    push_column(payload, "a", serialized(values<std::int32_t>({1, 2, 3}, {3})));
    push_column(payload, "b", serialized(values<std::int64_t>({4, 5, 6}, {3})));
    // The case 2^30 + 3 catches a 32-bit overflow. Column "a" holds int32 values, and (2^30 + 3) *
    // 4 is 2^32 + 12, which wraps to 12, the byte size of its three real values; comparing wrapped
    // byte sizes would accept it.
    const std::vector<count_case> cases = {
        {"as held", 3, ""},
        {"one more", 4, "WAL entry declares 4 rows but its column 'a' holds 3"},
        {"one fewer", 2, "WAL entry declares 2 rows but its column 'a' holds 3"},
        {"none", 0, "WAL entry declares 0 rows but its column 'a' holds 3"},
        {"2^30 + 3", (1U << 30) + 3, "WAL entry declares 1073741827 rows but its column 'a' holds 3"},
        {"the widest", 4294967295U, "WAL entry declares 4294967295 rows but its column 'a' holds 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_failure(raw_entry(payload, "", 1, c.declared)), c.expected);
    }
    // Columns of unequal rows fail at the first that differs from the header.
    bytes_t uneven;
    push<std::uint16_t>(uneven, 2);
    push_column(uneven, "a", serialized(values<std::int32_t>({1, 2, 3}, {3})));
    push_column(uneven, "b", serialized(values<std::int64_t>({4, 5}, {2})));
    EXPECT_EQ(decode_failure(raw_entry(uneven, "", 1, 3)), "WAL entry declares 3 rows but its column 'b' holds 2");
}

TEST(wal_entry_decoding, an_entry_kind_other_than_insert_is_refused)
{
    bytes_t payload;
    push<std::uint16_t>(payload, 0);
    // 257 is 0x0101, whose low byte is the accepted kind 1, so it catches a decoder that looks at
    // only one of the two bytes.
    for (const std::uint16_t kind : {0, 2, 3, 257, 65535}) {
        auto bytes = raw_entry(payload, "");
        put<std::uint16_t>(bytes, 6, kind);
        EXPECT_EQ(decode_failure(bytes), "WAL entry has unsupported kind " + std::to_string(kind));
    }
}

TEST(wal_entry_decoding, value_length_past_the_payload_fails_in_a_long_file)
{
    bytes_t payload;
    push<std::uint16_t>(payload, 1);
    push<std::uint16_t>(payload, 1);
    push_text(payload, "x");
    push<std::uint32_t>(payload, 1000);
    auto bytes = raw_entry(payload, "");
    // The file now holds more than the 1000 bytes the record claims, so a check against the file's
    // end would pass. The limit has to be the end of the payload, which stops right after the
    // value length.
    bytes.resize(bytes.size() + 2000, 0);
    EXPECT_EQ(decode_failure(bytes), "WAL insert payload truncated");
}

TEST(wal_entry_decoding, later_record_of_a_name_replaces_the_earlier)
{
    bytes_t payload;
    push<std::uint16_t>(payload, 2);
    push_column(payload, "x", serialized(values<std::int32_t>({1, 2}, {2})));
    push_column(payload, "x", serialized(values<std::int32_t>({7, 8}, {2})));
    const wal_entry entry = decode(raw_entry(payload, "", 1, 2));
    ASSERT_EQ(entry.columns.size(), 1U);
    EXPECT_EQ(serialized(entry.columns.at("x")), serialized(values<std::int32_t>({7, 8}, {2})));
}

TEST(wal_entry_decoding, trailing_bytes_are_ignored)
{
    bytes_t payload;
    push<std::uint16_t>(payload, 1);
    push_column(payload, "x", serialized(values<std::int32_t>({1, 2}, {2})));
    // These bytes count towards the declared payload length but lie after the one announced
    // record. The message still starts at 32 + payload length, so "note" is found past them.
    push_text(payload, "junk inside the payload");
    auto bytes = raw_entry(payload, "note", 1, 2);
    push_text(bytes, "junk after the message");
    const wal_entry entry = decode(bytes);
    EXPECT_EQ(entry.message, "note");
    ASSERT_EQ(entry.columns.size(), 1U);
    EXPECT_EQ(serialized(entry.columns.at("x")), serialized(values<std::int32_t>({1, 2}, {2})));
}

// The record's length field is taken from the shortened value, so header, payload and record all
// fit together. What is damaged is the serialized array, so it is the array reader that notices
// the four absent bytes.
bytes_t entry_with_cut_value()
{
    const auto value = serialized(values<std::int64_t>({1, 2, 3}, {3}));
    bytes_t payload;
    push<std::uint16_t>(payload, 1);
    push_column(payload, "x", bytes_t(value.begin(), value.end() - 4));
    return raw_entry(payload, "", 1, 3);
}

TEST(wal_entry_decoding, cut_value_raises_the_array_reader_error)
{
    const auto bytes = entry_with_cut_value();
    // Decoding directly lets the array reader's own exception through; to_wal_decode_outcome,
    // tested below, turns the same damage into a wal_decode_exception.
    EXPECT_THROW(decode(bytes), format::truncated_buffer);
}

// The text of the array reader's refusal of an entry.
std::string array_reader_error(const bytes_t& bytes)
{
    try {
        decode(bytes);
    } catch (const format::truncated_buffer& e) {
        return e.what();
    }
    return "decoded";
}

// ---- outcomes of reading one file ----

async::result<base::read_buffer> read_of(const bytes_t& bytes)
{
    async::result<base::read_buffer> r;
    r.state.emplace<async::result<base::read_buffer>::value_index>(
        base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
    return r;
}

async::result<base::read_buffer> failed_read(std::exception_ptr error)
{
    async::result<base::read_buffer> r;
    r.state.emplace<async::result<base::read_buffer>::exception_index>(std::move(error));
    return r;
}

morvenic::impl::wal_decode_outcome outcome_of(async::result<base::read_buffer>&& r)
{
    // 12 and 34 are the writer id and sequence that an unreadable outcome must report. The promise
    // has to be ready at once, since the conversion is given a finished read.
    auto promise = morvenic::impl::to_wal_decode_outcome(std::move(r), 12, 34);
    EXPECT_TRUE(promise.is_ready());
    return promise.get();
}

TEST(wal_decode_outcome, decoded_file_gives_the_entry)
{
    const auto outcome = outcome_of(read_of(encoded(1, 2, sample_columns(), "m")));
    ASSERT_TRUE(outcome.entry.has_value());
    EXPECT_EQ(outcome.entry->columns.size(), sample_columns().size());
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.unreadable);
}

TEST(wal_decode_outcome, decode_faults_are_kept_as_the_error_with_the_bytes)
{
    struct fault_case {
        const char* name;
        bytes_t bytes;
        std::string expected;
    };
    auto version_two = encoded(1, 2, {}, "");
    put<std::uint16_t>(version_two, 4, 2);
    auto cut_header = encoded(1, 2, sample_columns(), "m");
    cut_header.resize(31);
    auto cut_message = encoded(1, 2, sample_columns(), "message");
    cut_message.pop_back();
    const std::vector<fault_case> cases = {
        {"unsupported version", version_two, "WAL entry has unsupported version 2"},
        {"empty file", {}, "WAL entry truncated: shorter than header"},
        {"cut in the header", cut_header, "WAL entry truncated: shorter than header"},
        {"one byte short", cut_message, "WAL entry truncated: message shorter than declared"},
        // The array reader's own refusal is damage of the entry too, not a
        // file that went away.
        {"value cut short", entry_with_cut_value(),
         "WAL entry holds a value that cannot be read: " + array_reader_error(entry_with_cut_value())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = outcome_of(read_of(c.bytes));
        EXPECT_FALSE(outcome.entry.has_value());
        EXPECT_FALSE(outcome.unreadable);
        // The outcome keeps as many bytes as were read even though decoding failed; for the empty
        // file that is 0.
        EXPECT_EQ(outcome.stored.size(), c.bytes.size());
        ASSERT_TRUE(outcome.error);
        // An exception_ptr does not show its type or text, so it is thrown again and caught by
        // type. The value cut short must arrive as a wal_decode_exception as well, with the
        // reader's text appended.
        try {
            std::rethrow_exception(outcome.error);
        } catch (const morvenic::wal_decode_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        } catch (...) {
            ADD_FAILURE() << "the error is not a wal_decode_exception";
        }
    }
}

TEST(wal_decode_outcome, a_failed_read_names_the_file_as_unreadable)
{
    struct unreadable_case {
        const char* name;
        async::result<base::read_buffer> (*read)();
    };
    const std::vector<unreadable_case> cases = {
        {"read failed", [] { return failed_read(std::make_exception_ptr(std::runtime_error("gone"))); }},
        {"no result", [] { return async::result<base::read_buffer>{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = outcome_of(c.read());
        EXPECT_FALSE(outcome.entry.has_value());
        EXPECT_FALSE(outcome.error);
        // The content was never seen, so the file counts as neither an entry nor damaged: error
        // stays empty and the identity passed in is reported.
        EXPECT_TRUE(outcome.unreadable);
        EXPECT_EQ(outcome.unreadable_writer_id, 12U);
        EXPECT_EQ(outcome.unreadable_sequence, 34U);
    }
}

TEST(wal_decode_outcome, cancelled_read_cancels_the_outcome)
{
    async::result<base::read_buffer> cancelled;
    // Cancellation is a state of its own beside value and error and must not be reported as an
    // unreadable file: the promise itself is cancelled and holds no outcome.
    cancelled.state.emplace<async::result<base::read_buffer>::cancelled_index>();
    auto promise = morvenic::impl::to_wal_decode_outcome(std::move(cancelled), 1, 1);
    EXPECT_TRUE(promise.is_cancelled());
    EXPECT_FALSE(promise.is_ready());
}

} // namespace

namespace {

// Every byte of an entry replaced by a few values: the decoder returns an
// entry or throws one of its named errors (its own, or the array reader's
// refusal of a cut value or an unknown dtype), never another error, and
// never reads past the bytes it was given (the sanitizer build checks the
// reads).
TEST(wal_entry_decoding, every_single_byte_mutation_decodes_or_fails_cleanly)
{
    const auto bytes = encoded(3, 4, sample_columns(), "msg");
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Over a length field these values reach both ends: 0xff in the top byte of a 32-bit
        // length claims more than 4 billion bytes, while 0x00 in its low byte can shorten it.
        for (const std::uint8_t value :
             {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(value));
            auto mutated = bytes;
            mutated[at] = value;
            // Exact copies of the bytes, so that nothing after them is readable.
            std::vector<std::uint8_t> owned(mutated.begin(), mutated.end());
            // The array reader refuses a value cut short or of a dtype code
            // it does not know with its own errors.
            static_cast<void>(test_support::value_or_named_error<morvenic::wal_decode_exception,
                                                                 format::truncated_buffer, nd::unknown_dtype>([&] {
                const auto entry = decode_wal_entry(owned.data(), owned.size());
                // Nested values decode their elements when read: read them all.
                for (const auto& [name, column] : entry.columns) {
                    static_cast<void>(nd::to_json(column));
                }
                return entry.columns.size();
            }));
        }
    }
}

} // namespace
