#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/dispatch/reader.hpp"
#include "vek/chunk_layout.hpp"

namespace vek {

// The first read of a chunk read sample by sample: it holds the whole
// header of most chunks.
inline constexpr std::int64_t first_header_read = 32768;

// Samples of a chunk grouped into byte ranges of at most 131072 bytes (a
// range stays larger only when no split point exists, as for one large
// sample). Built over a layout's offsets; leaves are [first, end) of samples.
class sample_ranges {
public:
    static constexpr std::uint32_t max_range = 131072;

    explicit sample_ranges(const std::vector<std::uint32_t>& offsets);

    struct range {
        std::int32_t first = 0;
        std::int32_t end = 0;
    };
    // The leaf that holds sample i (0 ≤ i < number of samples).
    range leaf_of(std::int32_t i) const;
    std::vector<range> leaves() const;

private:
    struct node {
        range samples;
        std::int32_t left = -1; // children by index; -1 for a leaf
        std::int32_t right = -1;
    };
    std::vector<node> nodes_;
};

using header_callback = std::function<void(std::shared_ptr<const chunk_layout>, std::exception_ptr)>;

// Reads a chunk's header in up to three reads: the first 32768 bytes, then
// the rest of the shape table when it is longer, then the byte-position
// table when that is longer still. The layout's offsets are file positions.
// Every read goes with `options`. A header that cannot be read, or whose
// counts do not fit the file, fails
// with `vek::dataset_corrupted` "Failed to load partial_chunk header.".
void read_chunk_header_in_parts(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                                std::int32_t samples, header_callback done, storage::fetch_options options = {});

} // namespace vek
