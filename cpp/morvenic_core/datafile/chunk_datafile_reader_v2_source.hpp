#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "async/promise.hpp"
#include "async/shared_promise.hpp"
#include "base/read_buffer.hpp"
#include "nd/files/serialized_header.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace storage {
class reader;
} // namespace storage

namespace morvenic_core::impl {

// Priority of every read of a chunkV2 datafile.
inline constexpr std::int32_t v2_read_priority = std::numeric_limits<std::int32_t>::max();

// The dtype a chunkV2 reader works in: the element type's dtype, object for
// a struct schema.
inline nd::dtype v2_element_dtype(const nd::type& element_type) noexcept
{
    return element_type.dtype();
}

// Where one chunkV2 datafile lies in its stored object, and the two loads
// its readers share: the whole datafile deserialised, and the serialised
// header parsed. Each load starts on the first call that needs it, and its
// value stays for the source's life; a load that fails is not kept, so the
// next call loads again. The `owner` given to a load is held until the load
// ends.
class v2_datafile_source {
public:
    // `file_length` below 1: the datafile is the whole object.
    v2_datafile_source(std::shared_ptr<storage::reader> storage, std::string path, std::uint64_t bytes,
                       std::int64_t header_size, std::int64_t file_offset, std::int64_t file_length);
    v2_datafile_source(const v2_datafile_source&) = delete;
    v2_datafile_source& operator=(const v2_datafile_source&) = delete;

    // Bytes [start, end) of the object; fails unless exactly that many
    // arrive. An empty range reads nothing.
    async::promise<base::read_buffer> read(std::int64_t start, std::int64_t end) const;
    // The same bytes into `destination`, which must hold them. `owner` keeps
    // the destination alive and is held until nothing more is written to it,
    // even when the promise is cancelled first.
    async::promise<void> read_into(std::span<std::uint8_t> destination, std::int64_t start, std::int64_t end,
                                   std::shared_ptr<const void> owner) const;

    // The whole datafile as one array.
    async::promise<nd::array> whole(std::shared_ptr<const void> owner);
    // Completes once parsed_header() is filled.
    async::promise<void> header(std::shared_ptr<const void> owner);
    // The serialised header's bytes, read anew on each call (the header load
    // reads the same bytes).
    async::promise<base::read_buffer> header_bytes() const;
    // Whether header() has ever been called.
    [[nodiscard]] bool header_requested() const;
    // Valid after header() has succeeded; never changes afterwards.
    [[nodiscard]] const nd::array_header& parsed_header() const noexcept { return header_; }
    // First byte of the row data in the object; valid after header().
    [[nodiscard]] std::int64_t row_data_start() const noexcept { return file_offset_ + header_.cursor; }

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::int64_t header_size() const noexcept { return header_size_; }
    [[nodiscard]] std::int64_t file_offset() const noexcept { return file_offset_; }
    [[nodiscard]] std::int64_t file_length() const noexcept { return file_length_; }

    // Byte length of the datafile: `file_length`, or `bytes` for a whole
    // object.
    [[nodiscard]] std::uint64_t datafile_length() const noexcept;

private:
    // The promise `read()` gives of the datafile's object; a missing object
    // fails it (or the call) with `datafile_removed` naming the datafile.
    template <typename Read>
    auto stored(Read&& read) const;
    async::promise<nd::array> start_whole_load(std::shared_ptr<const void> owner);
    async::promise<void> start_header_load(std::shared_ptr<const void> owner);

    std::shared_ptr<storage::reader> storage_;
    std::string path_;
    std::uint64_t bytes_;
    std::int64_t header_size_;
    std::int64_t file_offset_;
    std::int64_t file_length_;

    // False (and forgets them) when the bytes of the whole load are a view
    // of a mapped file that was cut or written again since it was mapped.
    bool whole_bytes_unchanged();

    std::mutex whole_mutex_;
    std::optional<async::shared_promise<nd::array>> whole_;
    // The owner of the bytes the whole load read (no bytes of its own),
    // asked for their change before the load is handed out again. Its own
    // lock: the load may end on the thread that starts it, under
    // `whole_mutex_`.
    std::mutex whole_bytes_mutex_;
    base::read_buffer whole_bytes_;
    // The round of file checks in which the file's status was last found
    // as mapped.
    std::uint64_t whole_bytes_checked_round_ = 0;
    mutable std::mutex header_mutex_;
    std::optional<async::shared_promise<void>> header_load_;
    // Written once, by the header load, before its promise completes.
    nd::array_header header_;
};

// A failed promise of the current exception.
template <typename T>
async::promise<T> current_failure()
{
    return async::make_error_promise<T>(std::current_exception());
}

// `body()`, or a promise failed with what it throws.
template <typename F>
auto guarded(F&& body) -> decltype(body())
{
    using promise_type = decltype(body());
    try {
        return body();
    } catch (...) {
        return current_failure<typename promise_type::value_type>();
    }
}

// Throws morvenic_core::exception unless start <= end <= rows.
void check_row_range(std::int64_t start, std::int64_t end, std::uint64_t rows);
// Throws morvenic_core::exception unless 0 <= row < rows.
void check_row(std::int64_t row, std::uint64_t rows);

} // namespace morvenic_core::impl
