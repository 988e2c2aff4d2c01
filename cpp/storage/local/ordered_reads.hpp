#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "async/promise.hpp"

namespace storage::impl {

// Reads [start, end) of a local file into `destination` on the storage pool,
// with the checks and errors of `read_file_into` (a missing file is
// `storage_key_not_found`). What the page cache holds
// is copied at once, on whichever pool thread takes the read, side by side
// with other reads. The rest of a read of a megabyte or more goes to the
// disk in the order such reads arrive, a few at a time, each one's range
// first faulted into the page cache in huge pages through a mapping and
// then copied by a plain read (which alone reports a file found short) on
// another pool thread, while the disk reads the next range:
// many large reads of cold files at once would otherwise have as many
// threads allocating cache pages and waiting on scattered requests, and
// the cache filled a page at a time, which serves a whole column slower
// than one sequential read of its files. `owner` keeps the destination
// alive until the read has ended.
async::promise<void> read_file_into_ordered(std::string full_path, std::string key, std::span<std::uint8_t> destination,
                                            std::int64_t start, std::int64_t end, std::shared_ptr<const void> owner,
                                            std::int32_t priority);

// Asks the kernel to read [offset, offset + bytes) of the file into the page
// cache in the background; returns at once. A single request of the kernel
// reads ahead only so far, so the range is announced in steps.
void announce_read(int fd, std::uint64_t offset, std::uint64_t bytes) noexcept;

// Faults bytes [begin, begin + bytes) of a read-only mapping of a file in,
// reading what the page cache lacks; returns once they are mapped (or the
// file was found shorter than the range). Where the kernel cannot, it is
// asked to read them ahead instead.
void populate(const std::uint8_t* begin, std::size_t bytes) noexcept;

// Has `populate` run over the range on the storage pool, a few ranges at a
// time in the order they were asked for, and returns at once. `keep` keeps
// the mapping alive until then. A range asked for while very many wait is
// left out, and so is one asked for under a `read_ahead_owner` scope whose
// loop has ended by the time its turn comes.
void populate_in_background(std::shared_ptr<const void> keep, const std::uint8_t* begin, std::size_t bytes);

} // namespace storage::impl
