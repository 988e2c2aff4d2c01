#pragma once

#include <cstdint>
#include <string_view>

#include "icm/shape.hpp"
#include "icm/vector.hpp"

namespace chunk_format {

// The version text every writer puts at the start of a chunk.
inline constexpr std::string_view chunk_version = "4.7.4";

// Consecutive samples of one shape; `last` is the index of the run's last
// sample, inclusive.
struct shape_run {
    icm::shape shape;
    std::uint64_t last = 0;
};

// Consecutive samples of one stored byte length: `start` is the payload
// offset of the run's first sample, `last` the index of its last sample.
struct byte_run {
    std::uint32_t length = 0;
    std::uint32_t start = 0;
    std::uint32_t last = 0;
};

// Consecutive sequences of one item count: `start` is the index of the run's
// first item, `last` the index of its last sequence.
struct sequence_run {
    std::uint32_t count = 0;
    std::uint32_t start = 0;
    std::uint32_t last = 0;
};

static_assert(sizeof(byte_run) == 12 && sizeof(sequence_run) == 12);

// Records one more sample of `length` stored bytes. Throws
// chunk_format::exception when the payload would reach 4 GiB or the samples
// 2^32.
void append_byte_run(icm::vector<byte_run>& runs, std::uint64_t length);

// Records one more sample per text, of the text's length, as as many
// append_byte_run calls would.
void append_text_byte_runs(icm::vector<byte_run>& runs, const std::string_view* texts, std::uint64_t count);

// Records one more sample of the given shape.
void append_shape_run(icm::vector<shape_run>& runs, const icm::shape& shape);

// Records one more sequence of `items` items.
void append_sequence_run(icm::vector<sequence_run>& runs, std::uint64_t items);

// Number of members of run j given the runs' last indices.
inline std::uint64_t run_members(std::uint64_t last, std::int64_t previous_last) noexcept
{
    return last - static_cast<std::uint64_t>(previous_last);
}

} // namespace chunk_format
