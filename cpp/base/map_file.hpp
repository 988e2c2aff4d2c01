#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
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

// What a view of a mapping kept by another owner needs to be checked as a
// buffer of `map_file` is: the slot the owner registered the mapping in
// (`register_survivable_mapping`), a descriptor of the file the owner keeps
// open, and the file's size and modification time when it was mapped.
struct registered_mapping {
    int slot = -1;
    int fd = -1;
    std::int64_t size = 0;
    struct timespec modified {};
    std::string path;
};

// `length` bytes at `data` of a mapping that `keeper` keeps (with the
// mapping's slot and descriptor) for as long as the buffer and its parts
// live. `mapping_unchanged`, `require_unchanged` and `copy_if_mapped` treat
// it as a buffer of `map_file`: a page that faulted (the file was cut under
// the mapping) read as zeros, and the buffer then reads as changed, as it
// does once the file's size or modification time differ from `mapped`'s.
read_buffer view_of_registered_mapping(const std::uint8_t* data, std::size_t length, registered_mapping mapped,
                                       std::shared_ptr<const void> keeper);

// Whether the file a buffer of `map_file` (or a part of one) maps still is as
// it was mapped: no page of it faulted, and its size and modification time
// are those it had when mapped. True for any other buffer, whose bytes
// cannot change. A cut file reads as changed, and so does one written again
// in place; one removed, or replaced by renaming another over its name, does
// not.
[[nodiscard]] bool mapping_unchanged(const read_buffer& mapped) noexcept;

// Whether a page of the mapping a buffer of `map_file` (or a part of one)
// maps faulted since it was mapped: the file was cut under it. Unlike
// `mapping_unchanged` it asks nothing of the file system. False for any
// other buffer.
[[nodiscard]] bool mapping_damaged(const read_buffer& mapped) noexcept;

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
