#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "async/result.hpp"
#include "base/read_buffer.hpp"
#include "nd/files/serialize.hpp"
#include "nd/values/array.hpp"

namespace morvenic::impl {

// The byte layout of one write-ahead-log file (little-endian, unaligned):
//   0  u32 magic "MWAL"        4  u16 version       6  u16 entry kind
//   8  u32 writer id          12  u64 sequence     20  u32 row count
//  24  u32 payload length P   28  u32 message length M
//  32  payload: u16 column count, then per column u16 name length, name,
//      u32 value length, value (nd::serialize_array form)
//  32 + P  message bytes
inline constexpr std::uint32_t wal_magic = 0x4C41574D;
inline constexpr std::uint16_t wal_version = 1;
inline constexpr std::uint16_t wal_kind_insert = 1;
inline constexpr std::size_t wal_header_size = 32;

// One decoded entry.
struct wal_entry {
    std::uint16_t version = wal_version;
    std::uint16_t kind = wal_kind_insert;
    std::uint32_t writer_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t row_count = 0;
    std::map<std::string, nd::array> columns;
    std::string message;
    // The columns as the read overlay keeps them (see wal_readable_form.hpp),
    // made once per entry; never written to the log.
    std::optional<std::map<std::string, nd::array>> readable_columns;
};

// What reading and decoding one WAL file gave. At most one case holds:
// `entry` present (decoded), `error` set (the bytes were read but do not
// decode: it holds the morvenic::wal_decode_exception, and `stored` the
// bytes), or `unreadable` (the read failed; the file is named by the two
// members before it).
struct wal_decode_outcome {
    std::optional<wal_entry> entry;
    std::exception_ptr error;
    std::uint32_t unreadable_writer_id = 0;
    std::uint64_t unreadable_sequence = 0;
    bool unreadable = false;
    base::read_buffer stored;
};

// Decodes read bytes into an outcome: the entry, or the decode error with
// the bytes kept. A value that the array reader refuses is a decode error
// too, "WAL entry holds a value that cannot be read: " and its reason.
wal_decode_outcome decode_stored_wal_entry(base::read_buffer bytes);

// The bytes of one insert entry: version 1, kind 1, the writer id and
// sequence given, the row count of the first column in name order (0 without
// columns), one record per column with at least one row in byte-wise name
// order, then the message. Throws morvenic::exception when the entry does
// not fit the format's widths (a name or a column count above 65,535, a
// value, payload or message of 4 GiB or more, a row count above u32).
nd::byte_vector encode_wal_entry(std::uint32_t writer_id, std::uint64_t sequence,
                                 const std::map<std::string, nd::array>& columns, std::string_view message);

// Decodes the entry held in [data, data + size). Every length is checked
// against the bytes before it is used; a malformed entry throws
// morvenic::wal_decode_exception, and errors of nd::deserialize_array pass
// through unchanged. The header's row count must be the rows of every
// column (0 without columns). Bytes after the message, or after the last column
// record inside the payload, are ignored.
wal_entry decode_wal_entry(const std::uint8_t* data, std::size_t size);

// The continuation of the storage read of one WAL file, whose writer id and
// sequence are given: a fulfilled promise of the entry, of the decode error,
// or of an unreadable outcome naming the file (a failed read). A cancelled
// read gives a cancelled promise.
async::promise<wal_decode_outcome> to_wal_decode_outcome(async::result<base::read_buffer>&& read,
                                                         std::uint32_t writer_id, std::uint64_t sequence);

} // namespace morvenic::impl
