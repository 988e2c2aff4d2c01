/*
 * Converts insert entries of the write-ahead log to bytes and back, and turns the result of a
 * storage read into an outcome that callers can inspect without catching. The encoder serializes
 * the columns first, because the header and each record state lengths ahead of the data. The
 * decoder walks the same layout, checking each declared length against the bytes left, and then
 * compares the row counts. Above it, one function turns decode exceptions into data, and another
 * sorts out cancelled and failed reads before any decoding.
 */
#include "morvenic/wal/wal_entry.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/exception.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

// Both limits are the largest values that still fit: a name of 65,535 bytes passes and one of
// 65,536 does not.
constexpr std::uint64_t u16_limit = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

constexpr const char* payload_truncated = "WAL insert payload truncated";

// Copies the value's bytes as they lie in memory, so the little-endian format relies on a
// little-endian host. Calls name `T` explicitly, since it fixes the width of the field.
template <typename T>
void append(nd::byte_vector& bytes, T value)
{
    const auto* first = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), first, first + sizeof(T));
}

void append_bytes(nd::byte_vector& bytes, const void* data, std::size_t size)
{
    const auto* first = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), first, first + size);
}

// The caller has checked that sizeof(T) bytes are there.
template <typename T>
T read_at(const std::uint8_t* data, std::size_t offset)
{
    // Fields are unaligned, such as the u64 sequence at offset 12, so the bytes are copied out
    // instead of being read through a cast pointer.
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

// Must run before the narrowing casts of the encoder, which would wrap silently: a name length of
// 65,536 would be written as 0.
void require_fits(std::uint64_t value, std::uint64_t limit, std::string_view what)
{
    if (value > limit) {
        throw morvenic::exception(fmt::format("A WAL entry cannot hold {} of {} (at most {})", what, value, limit));
    }
}

// One column ready to be written. `name` points into the caller's map, so a record must not
// outlive the encoding call.
struct column_record {
    const std::string* name;
    nd::byte_vector value;
};

} // namespace

nd::byte_vector encode_wal_entry(std::uint32_t writer_id, std::uint64_t sequence,
                                 const std::map<std::string, nd::array>& columns, std::string_view message)
{
    // Columns with rows must agree on their number: the decoder refuses an entry in which a stored
    // column differs from this count.
    const std::uint64_t row_count = columns.empty() ? 0 : columns.begin()->second.size();
    require_fits(row_count, u32_limit, "a row count");
    require_fits(message.size(), u32_limit, "a message length");

    std::vector<column_record> records;
    // Starts at 2 for the column count. A column "id" whose value takes 100 bytes adds 2 + 2 + 4 +
    // 100 = 108, which makes a payload of 110 and, without a message, a file of 142 bytes.
    std::uint64_t payload_length = 2;
    for (const auto& [name, value] : columns) {
        // A column without rows leaves no record, so it is absent after decoding.
        if (value.size() == 0) {
            continue;
        }
        require_fits(name.size(), u16_limit, "a column name length");
        column_record record{&name, {}};
        nd::serialize_array(value, record.value);
        require_fits(record.value.size(), u32_limit, "a column value length");
        payload_length += 2 + name.size() + 4 + record.value.size();
        records.push_back(std::move(record));
    }
    // Counts the records, not the columns given: those skipped above take no room.
    require_fits(records.size(), u16_limit, "a column count");
    require_fits(payload_length, u32_limit, "a payload length");

    nd::byte_vector bytes;
    bytes.reserve(wal_header_size + payload_length + message.size());
    // The order and widths of these fields are the offsets that the decoder reads: 4 + 2 + 2 + 4 +
    // 8 + 4 + 4 + 4 = 32 bytes.
    append<std::uint32_t>(bytes, wal_magic);
    append<std::uint16_t>(bytes, wal_version);
    append<std::uint16_t>(bytes, wal_kind_insert);
    append<std::uint32_t>(bytes, writer_id);
    append<std::uint64_t>(bytes, sequence);
    append<std::uint32_t>(bytes, static_cast<std::uint32_t>(row_count));
    append<std::uint32_t>(bytes, static_cast<std::uint32_t>(payload_length));
    append<std::uint32_t>(bytes, static_cast<std::uint32_t>(message.size()));

    append<std::uint16_t>(bytes, static_cast<std::uint16_t>(records.size()));
    for (const auto& record : records) {
        append<std::uint16_t>(bytes, static_cast<std::uint16_t>(record.name->size()));
        append_bytes(bytes, record.name->data(), record.name->size());
        append<std::uint32_t>(bytes, static_cast<std::uint32_t>(record.value.size()));
        append_bytes(bytes, record.value.data(), record.value.size());
    }
    append_bytes(bytes, message.data(), message.size());
    return bytes;
}

wal_entry decode_wal_entry(const std::uint8_t* data, std::size_t size)
{
    // Covers every fixed-offset read of the header below, the last of which ends at byte 32.
    if (size < wal_header_size) {
        throw wal_decode_exception("WAL entry truncated: shorter than header");
    }
    if (read_at<std::uint32_t>(data, 0) != wal_magic) {
        throw wal_decode_exception("WAL entry has bad magic");
    }
    wal_entry entry;
    entry.version = read_at<std::uint16_t>(data, 4);
    if (entry.version != wal_version) {
        throw wal_decode_exception(fmt::format("WAL entry has unsupported version {}", entry.version));
    }
    entry.kind = read_at<std::uint16_t>(data, 6);
    if (entry.kind != wal_kind_insert) {
        throw wal_decode_exception(fmt::format("WAL entry has unsupported kind {}", entry.kind));
    }
    entry.writer_id = read_at<std::uint32_t>(data, 8);
    entry.sequence = read_at<std::uint64_t>(data, 12);
    entry.row_count = read_at<std::uint32_t>(data, 20);
    // Widened to 64 bits, so that adding the header size and both lengths cannot wrap even when
    // each is near 4 GiB.
    const std::uint64_t payload_length = read_at<std::uint32_t>(data, 24);
    const std::uint64_t message_length = read_at<std::uint32_t>(data, 28);

    const std::uint64_t available = size;
    if (available < wal_header_size + payload_length) {
        throw wal_decode_exception("WAL entry truncated: payload shorter than declared");
    }
    if (payload_length < 2) {
        throw wal_decode_exception(payload_truncated);
    }

    // Remaining lengths are compared by subtraction from the payload length,
    // so `position` never runs past the payload.
    const std::uint8_t* payload = data + wal_header_size;
    const std::uint16_t column_count = read_at<std::uint16_t>(payload, 0);
    std::uint64_t position = 2;
    for (std::uint16_t c = 0; c < column_count; ++c) {
        // With the 110-byte payload of one column "id" and a 100-byte value, `position` goes from
        // 2 to 4 (name length), 6 (name), 10 (value length) and 110 (value), and each check sees
        // at least the bytes it needs.
        if (payload_length - position < 2) {
            throw wal_decode_exception(payload_truncated);
        }
        const std::uint64_t name_length = read_at<std::uint16_t>(payload, position);
        position += 2;
        if (payload_length - position < name_length) {
            throw wal_decode_exception(payload_truncated);
        }
        std::string name(reinterpret_cast<const char*>(payload + position), name_length);
        position += name_length;
        if (payload_length - position < 4) {
            throw wal_decode_exception(payload_truncated);
        }
        const std::uint64_t value_length = read_at<std::uint32_t>(payload, position);
        position += 4;
        if (payload_length - position < value_length) {
            throw wal_decode_exception(payload_truncated);
        }
        // The value gets its own buffer so that it outlives the file's bytes.
        auto value_bytes = base::read_buffer::copy_of(std::span<const std::uint8_t>(payload + position, value_length));
        position += value_length;
        // When a name occurs twice the later record wins, and only that one takes part in the row
        // check below.
        entry.columns.insert_or_assign(std::move(name), nd::deserialize_array(std::move(value_bytes)));
    }

    // Readers take the header's count as the entry's rows: it must be the
    // rows every column holds.
    if (entry.columns.empty() && entry.row_count != 0) {
        throw wal_decode_exception(fmt::format("WAL entry declares {} rows but holds no column", entry.row_count));
    }
    for (const auto& [name, value] : entry.columns) {
        // An array without dimensions has no rows, whatever its `size()` says.
        const std::uint64_t held = value.ndim() > 0 ? value.size() : 0;
        if (held != entry.row_count) {
            throw wal_decode_exception(
                fmt::format("WAL entry declares {} rows but its column '{}' holds {}", entry.row_count, name, held));
        }
    }

    if (message_length > 0) {
        if (available < wal_header_size + payload_length + message_length) {
            throw wal_decode_exception("WAL entry truncated: message shorter than declared");
        }
        // The message is located by the declared payload length, not by where the last record
        // ended, which is what lets unused payload bytes be skipped.
        entry.message.assign(reinterpret_cast<const char*>(payload + payload_length), message_length);
    }
    return entry;
}

namespace {

// A cancelled read shows up in two ways: as a cancelled result, or as an exception of type
// `operation_cancelled`. The type behind an exception pointer can be told only by rethrowing it,
// hence the local try block.
bool is_cancellation(const async::result<base::read_buffer>& read)
{
    if (read.is_cancelled()) {
        return true;
    }
    if (!read.has_exception()) {
        return false;
    }
    try {
        std::rethrow_exception(read.exception());
    } catch (const async::operation_cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

async::promise<wal_decode_outcome> cancelled_outcome()
{
    // Nobody else holds the handle, so the promise is cancelled before it is handed out.
    auto [handle, promise] = async::make_promise_handle<wal_decode_outcome>();
    handle.cancel(false);
    return std::move(promise);
}

} // namespace

wal_decode_outcome decode_stored_wal_entry(base::read_buffer bytes)
{
    wal_decode_outcome outcome;
    try {
        // `bytes` must stay in place while it is decoded. On success it can be dropped, because
        // the decoded values have their own copies, and `stored` stays empty.
        outcome.entry = decode_wal_entry(bytes.data(), bytes.size());
        return outcome;
    } catch (const wal_decode_exception&) {
        // Errors the decoder raised itself keep their text; other standard exceptions get the
        // prefix below. Anything not derived from `std::exception` still leaves the function.
        outcome.error = std::current_exception();
    } catch (const std::exception& e) {
        outcome.error = std::make_exception_ptr(
            wal_decode_exception(fmt::format("WAL entry holds a value that cannot be read: {}", e.what())));
    }
    outcome.stored = std::move(bytes);
    return outcome;
}

async::promise<wal_decode_outcome> to_wal_decode_outcome(async::result<base::read_buffer>&& read,
                                                         std::uint32_t writer_id, std::uint64_t sequence)
{
    // Tested first: a cancellation carried as an exception would otherwise end in the catch-all
    // below and pass for an unreadable file.
    if (is_cancellation(read)) {
        return cancelled_outcome();
    }
    base::read_buffer bytes;
    try {
        bytes = std::move(read).get();
    } catch (...) {
        // A failed read: the file may have been removed meanwhile.
        wal_decode_outcome outcome;
        outcome.unreadable = true;
        outcome.unreadable_writer_id = writer_id;
        outcome.unreadable_sequence = sequence;
        return async::make_fulfilled_promise(std::move(outcome));
    }
    // Decoding stays outside the try block, so that bytes that do not decode are reported as
    // damaged and not as a failed read.
    return async::make_fulfilled_promise(decode_stored_wal_entry(std::move(bytes)));
}

} // namespace morvenic::impl
