#pragma once

#include <cstdint>
#include <string>

namespace morvenic::impl {

// Unix seconds in decimal, left-padded with "0" to 13 digits; longer values
// are not cut.
std::string format_wal_seconds(std::uint64_t seconds);

// The name of one entry file: seconds, "_", the writer id as 8 lowercase
// hexadecimal digits, "_", the sequence number, ".wal". Writer 255 publishing
// its entry 0 at second 1700000000 writes "0001700000000_000000ff_0.wal".
std::string wal_entry_file_name(std::uint64_t seconds, std::uint32_t writer_id, std::uint64_t sequence);

} // namespace morvenic::impl
