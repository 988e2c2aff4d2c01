#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/read_buffer.hpp"
#include "chunk_format/runs.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"

namespace chunk_format {

using byte_span = std::span<const std::uint8_t>;
using byte_vector = icm::vector<std::uint8_t>;
// Sample offsets: one entry per sample plus the end entry.
using sample_offsets = icm::vector<std::uint32_t>;

// The sample offsets of a loaded chunk: one per sample plus the end entry,
// either expanded one by one or, when every sample takes one length, given
// by the first offset and that step alone, so that a chunk of a million
// fixed-size rows is read without writing a million offsets. A value type,
// cheap to move; never changed once made.
class sample_offset_table {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint32_t;

        iterator() = default;
        iterator(const sample_offset_table* table, std::size_t at) noexcept : table_(table), at_(at) {}
        std::uint32_t operator*() const noexcept { return (*table_)[at_]; }
        iterator& operator++() noexcept
        {
            ++at_;
            return *this;
        }
        iterator operator++(int) noexcept
        {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

    private:
        const sample_offset_table* table_ = nullptr;
        std::size_t at_ = 0;
    };

    sample_offset_table() = default;
    // Takes expanded offsets over; a const vector is not copied in silently.
    sample_offset_table(sample_offsets&& expanded) noexcept : expanded_(std::move(expanded)) {}
    // `samples` samples of `step` bytes each from `first` on; the caller has
    // checked that the last offset, first + samples x step, fits 32 bits.
    static sample_offset_table uniform(std::uint32_t first, std::uint32_t step, std::uint64_t samples) noexcept
    {
        sample_offset_table table;
        table.first_ = first;
        table.step_ = step;
        table.uniform_entries_ = static_cast<std::size_t>(samples) + 1;
        return table;
    }

    [[nodiscard]] bool is_uniform() const noexcept { return uniform_entries_ != 0; }
    // The expanded entries; empty for a uniform table.
    [[nodiscard]] const sample_offsets& expanded() const noexcept { return expanded_; }
    [[nodiscard]] std::size_t size() const noexcept { return is_uniform() ? uniform_entries_ : expanded_.size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // Entry i; i must be below size().
    [[nodiscard]] std::uint32_t operator[](std::size_t i) const noexcept
    {
        return is_uniform() ? first_ + static_cast<std::uint32_t>(i) * step_ : expanded_[i];
    }
    [[nodiscard]] std::uint32_t front() const noexcept { return (*this)[0]; }
    [[nodiscard]] std::uint32_t back() const noexcept { return (*this)[size() - 1]; }
    [[nodiscard]] iterator begin() const noexcept { return iterator(this, 0); }
    [[nodiscard]] iterator end() const noexcept { return iterator(this, size()); }

private:
    sample_offsets expanded_;
    std::uint32_t first_ = 0;
    std::uint32_t step_ = 0;
    // Entries of a uniform table (samples + 1); 0 for expanded offsets.
    std::size_t uniform_entries_ = 0;
};

// Marks a shape table whose samples carry no per-sample layout.
inline constexpr std::uint32_t no_layout_marker = 0xFFFFFFFFu;

// Rows of u32 values read in place from stored bytes (which may sit at any
// alignment); may keep the owner of those bytes alive.
class u32_table {
public:
    u32_table() = default;
    u32_table(const std::uint8_t* data, std::uint32_t rows, std::uint32_t columns,
              std::shared_ptr<const void> owner = {}) noexcept
        : data_(data)
        , rows_(rows)
        , columns_(columns)
        , owner_(std::move(owner))
    {
    }

    [[nodiscard]] std::uint32_t rows() const noexcept { return rows_; }
    [[nodiscard]] std::uint32_t columns() const noexcept { return columns_; }
    [[nodiscard]] bool empty() const noexcept { return rows_ == 0; }
    [[nodiscard]] std::size_t size_in_bytes() const noexcept { return std::size_t(rows_) * columns_ * 4; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }

    // The value at (row, column); both are the caller's to keep in range.
    [[nodiscard]] std::uint32_t value(std::uint32_t row, std::uint32_t column) const noexcept;
    // The last value of a row: the run's last index.
    [[nodiscard]] std::uint32_t last_index(std::uint32_t row) const noexcept { return value(row, columns_ - 1); }

private:
    const std::uint8_t* data_ = nullptr;
    std::uint32_t rows_ = 0;
    std::uint32_t columns_ = 0;
    std::shared_ptr<const void> owner_;
};

// The shape table: R runs of W values, the W - 1 extents then the last index.
class shape_table : public u32_table {
public:
    using u32_table::u32_table;

    // Dimensions of every sample (W - 1), 0 for an empty table.
    [[nodiscard]] std::uint32_t dimensions() const noexcept { return empty() ? 0 : columns() - 1; }
    // True when the table gives each sample's shape (not empty, no marker).
    [[nodiscard]] bool has_layout() const noexcept { return !empty() && last_index(rows() - 1) != no_layout_marker; }
    // Number of samples the table covers (0 without layout).
    [[nodiscard]] std::uint64_t sample_count() const noexcept
    {
        return has_layout() ? std::uint64_t(last_index(rows() - 1)) + 1 : 0;
    }
};

// The byte-position table: K runs of (length, start, last).
class byte_run_table : public u32_table {
public:
    byte_run_table() = default;
    byte_run_table(const std::uint8_t* data, std::uint32_t count, std::shared_ptr<const void> owner = {}) noexcept
        : u32_table(data, count, 3, std::move(owner))
    {
    }
    [[nodiscard]] byte_run operator[](std::uint32_t i) const noexcept
    {
        return byte_run{value(i, 0), value(i, 1), value(i, 2)};
    }
};

// The sequence table: U runs of (count, start, last).
class sequence_run_table : public u32_table {
public:
    sequence_run_table() = default;
    sequence_run_table(const std::uint8_t* data, std::uint32_t count, std::shared_ptr<const void> owner = {}) noexcept
        : u32_table(data, count, 3, std::move(owner))
    {
    }
    [[nodiscard]] sequence_run operator[](std::uint32_t i) const noexcept
    {
        return sequence_run{value(i, 0), value(i, 1), value(i, 2)};
    }
    // Appends the runs, in stored order, to an owner's sequence index.
    void append_to(icm::vector<sequence_run>& index) const;
};

// The parsed header of a chunk; the tables view the parsed bytes.
struct chunk_header {
    std::uint8_t version_length = 0;
    sequence_run_table sequences; // sequence chunks only
    shape_table shapes;
    byte_run_table byte_runs;
    // Offset of the payload's first byte from the chunk's first byte (P).
    std::uint64_t payload_offset = 0;
};

// The fields in front of the shape table, for loaders that fetch a header in
// pieces. `shape_table_offset` counts from the chunk's first byte; the byte run
// count K follows the table at `shape_table_offset + shape_table_bytes`.
struct shape_table_position {
    std::uint8_t version_length = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint64_t shape_table_offset = 0;
    std::uint64_t shape_table_bytes = 0;
};

// Reads L, R and W of a plain chunk (`sequence_runs` = U for a sequence
// chunk, whose sequence table sits between the version text and R). Throws
// chunk_corrupted when the bytes end before those fields.
shape_table_position read_shape_table_position(byte_span bytes, std::uint32_t sequence_runs = 0);

// Parses a header from the chunk's first byte on; the bytes must reach at least
// the payload. Throws chunk_corrupted when a table runs past the bytes. The
// buffer overloads keep the buffer's owner alive in the tables.
chunk_header parse_plain_header(byte_span bytes);
chunk_header parse_plain_header(const base::read_buffer& bytes);
chunk_header parse_sequence_header(byte_span bytes);
chunk_header parse_sequence_header(const base::read_buffer& bytes);

// Header size of a plain chunk; add 4 + 12U for a sequence chunk.
std::uint64_t plain_header_size(std::size_t version_length, std::uint64_t shape_runs, std::uint64_t shape_columns,
                                std::uint64_t byte_runs) noexcept;

// Appends a serialised header (version, [sequence runs], shape runs, byte
// runs) to `out`. Throws dimensions_mismatch when shape runs differ in their
// number of dimensions, and chunk_format::exception for extents or counts that
// 32-bit fields cannot hold or a version text longer than 255 bytes.
void write_plain_header(byte_vector& out, std::string_view version, const icm::vector<shape_run>& shapes,
                        const icm::vector<byte_run>& byte_runs);
void write_sequence_header(byte_vector& out, std::string_view version, const icm::vector<sequence_run>& sequences,
                           const icm::vector<shape_run>& shapes, const icm::vector<byte_run>& byte_runs);

// Bytes of sample i: [payload + offsets[i] - offsets[0], offsets[i + 1] - offsets[i]).
// Throws chunk_corrupted when i is not a sample of the offsets or the sample
// lies outside the payload.
byte_span sample_bytes(const sample_offsets& offsets, byte_span payload, std::uint64_t i);
byte_span sample_bytes(const sample_offset_table& offsets, byte_span payload, std::uint64_t i);

// Offsets of the samples of a chunk whose payload was decoded as one image:
// from 0, each sample taking element_size x the product of its extents.
// Throws chunk_corrupted when they do not fit the decoded size.
sample_offsets offsets_from_shapes(const shape_table& shapes, std::uint64_t element_size, std::uint64_t decoded_size);

namespace impl {

// Shape of sample i (first run whose last index is >= i). Throws
// chunk_corrupted when i lies beyond the table.
icm::shape shape_of_sample(const shape_table& shapes, std::uint64_t i);

// Sample offsets from the byte runs, counting from the chunk's first byte
// (entry 0 is P). `expected_samples` is the owner's count (0 for none);
// `payload_size` the bytes from P on that the offsets must stay within.
// Throws chunk_corrupted for runs whose last indices go backwards or beyond
// the shape table, and for samples that end past the payload or 4 GiB.
sample_offsets expand_byte_runs(const shape_table& shapes, const byte_run_table& byte_runs,
                                std::uint64_t payload_offset, std::int32_t expected_samples,
                                std::uint64_t payload_size);

// The offsets `expand_byte_runs` gives, checked and refused alike, as a
// uniform table when every sample the byte runs cover takes one length.
sample_offset_table byte_run_offsets(const shape_table& shapes, const byte_run_table& byte_runs,
                                     std::uint64_t payload_offset, std::int32_t expected_samples,
                                     std::uint64_t payload_size);

} // namespace impl

} // namespace chunk_format
