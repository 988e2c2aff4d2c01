#pragma once

#include <string>

#include "base/exception.hpp"
#include "base/read_buffer.hpp"

namespace base {

// A mapped file was cut or written again while it was read through its
// mapping: what was read from it is not the file's.
BASE_EXCEPTION_TEXT(mapped_file_changed, exception, "The file '{}' changed while it was mapped.", std::string_view);

// Maps the whole file read-only and private. The buffer's owner unmaps it when
// the last copy is released; an empty file gives an empty buffer without a
// mapping. Throws `base::mmap_failed` when the file cannot be opened, examined
// or mapped, or when too many files are mapped at once.
//
// The mapping survives the file being cut under it (another program
// shortening it): a read of a page the file no longer holds reads zeros
// instead of ending the process (see base/bus_fault.hpp). Whoever reads the
// buffer asks `require_unchanged` after reading and before handing out
// anything made of what it read.
read_buffer map_file(const std::string& path);

// Whether the file a buffer of `map_file` (or a part of one) maps still is as
// it was mapped: no page of it faulted, and its size and modification time
// are those it had when mapped. True for any other buffer, whose bytes
// cannot change. A cut file reads as changed, and so does one written again
// in place; one removed, or replaced by renaming another over its name, does
// not.
[[nodiscard]] bool mapping_unchanged(const read_buffer& mapped) noexcept;

// Whether `buffer` (or the buffer it is a part of) was made by `map_file`.
[[nodiscard]] bool is_mapped(const read_buffer& buffer) noexcept;

// Throws `base::mapped_file_changed` naming the file unless
// `mapping_unchanged`: the bytes read from the buffer since it was mapped
// may be zeros or bytes the file did not hold then. A damaged mapping stays
// damaged: the caller drops it and maps the file again.
void require_unchanged(const read_buffer& mapped);

// The bytes of `buffer` in a form that may be kept once the read is over
// (in a cache, or copied on for another reader): a buffer of `map_file` (or
// a part of one) is copied and then checked as `require_unchanged` checks
// it, so that a cut met by the copy throws `base::mapped_file_changed`
// instead of leaving zeros to be kept; any other buffer is returned as it
// is, without a copy.
read_buffer copy_if_mapped(read_buffer buffer);

} // namespace base
