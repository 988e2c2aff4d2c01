/*
 * Builds the file names of WAL entries, with the seconds first and zero-padded so that names sort
 * by time as plain text.
 */
#include "morvenic/wal/wal_names.hpp"

#include <fmt/format.h>

#include "morvlog/commit/commit_file.hpp"

namespace morvenic::impl {

std::string format_wal_seconds(std::uint64_t seconds)
{
    return fmt::format("{:013d}", seconds);
}

std::string wal_entry_file_name(std::uint64_t seconds, std::uint32_t writer_id, std::uint64_t sequence)
{
    return fmt::format("{}_{}_{}.wal", format_wal_seconds(seconds), morvlog::format_client_id(writer_id), sequence);
}

} // namespace morvenic::impl
