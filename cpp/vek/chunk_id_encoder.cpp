/*
 * Parses a stored table that maps row ranges to chunk ids, and finds the chunk for a row. The
 * bytes hold a length-prefixed version, in later versions a width byte, then pairs of chunk id and
 * last row; input that ends before the pairs leaves no entries. The lookup relies on the pairs
 * being sorted by last row, which parsing does not check.
 */
#include "vek/chunk_id_encoder.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "vek/byte_cursor.hpp"

namespace vek {

namespace {

// Major, minor and patch numbers: the text is cut at its first two dots and
// each part's characters are folded as decimal digits, unvalidated, as the
// writer of the format read them; a missing part counts as 0.
std::array<std::int64_t, 3> version_numbers(const std::string& version)
{
    std::array<std::int64_t, 3> numbers{0, 0, 0};
    std::size_t part = 0;
    for (char c : version) {
        if (c == '.' && part < 2) {
            ++part;
            continue;
        }
        numbers[part] = numbers[part] * 10 + (c - '0');
    }
    return numbers;
}

} // namespace

bool version_after_2_7_5(const std::string& version)
{
    const auto [major, minor, patch] = version_numbers(version);
    // Compared as numbers, so 2.7.10 comes after 2.7.5 although it sorts before it as text.
    return major > 2 || (major == 2 && (minor > 7 || (minor == 7 && patch > 5)));
}

void read_chunk_id_encoder(chunk_id_encoder& encoder, std::span<const std::uint8_t> bytes)
{
    const impl::byte_cursor file(bytes);
    encoder.entries.clear();
    if (file.size() == 0) {
        encoder.version.clear();
        return;
    }
    const std::uint64_t version_length = file.u8(0);
    // The length byte may claim more than the file has, so the text is clamped, while start keeps
    // the full claim and then fails the checks below.
    const std::uint64_t version_bytes = std::min<std::uint64_t>(version_length, file.size() - 1);
    encoder.version.assign(reinterpret_cast<const char*>(file.at(1)), version_bytes);
    std::uint64_t start = 1 + version_length;
    std::uint64_t width = 4;
    if (version_after_2_7_5(encoder.version)) {
        if (!file.holds(start, 1)) {
            return;
        }
        width = file.u8(start) == 8 ? 8 : 4;
        start += 1;
    }
    if (!file.holds(start, 0)) {
        return;
    }
    // The check above keeps this subtraction from wrapping. A 38-byte file at version 2.7.5 has
    // start 6 and width 4, giving 32 / 8 = 4 pairs; leftover bytes short of a pair are ignored.
    const std::uint64_t pairs = (file.size() - start) / (2 * width);
    encoder.entries.reserve(pairs);
    for (std::uint64_t k = 0; k < pairs; ++k) {
        const std::uint64_t at = start + k * 2 * width;
        if (width == 8) {
            encoder.entries.push_back({file.u64(at), static_cast<std::int64_t>(file.u64(at + 8))});
        } else {
            encoder.entries.push_back({file.u32(at), static_cast<std::int64_t>(file.u32(at + 4))});
        }
    }
}

chunk_location chunk_id_encoder_lookup(const chunk_id_encoder& encoder, std::int64_t row, std::int64_t part)
{
    const auto& entries = encoder.entries;
    const auto lower = std::lower_bound(entries.begin(), entries.end(), row,
                                        [](const chunk_id_entry& e, std::int64_t r) { return e.last_row < r; });
    const auto upper = std::upper_bound(entries.begin(), entries.end(), row,
                                        [](std::int64_t r, const chunk_id_entry& e) { return r < e.last_row; });
    if (lower == entries.end()) {
        // Not reachable for rows below the tensor's length; refuse rather
        // than read past the entries.
        throw std::out_of_range("row beyond the chunk index");
    }
    // Several entries may share a last row, and part picks among them. With last rows 4, 9, 9, 9,
    // 12 and row 9, lower is entry 1 and ending_here is 3; part 1 picks entry 2 and part 2 entry
    // 3, both with used_row 9.
    const std::int64_t ending_here = upper - lower;
    auto chosen = lower;
    std::int64_t used_row = row;
    if (part != 0) {
        chosen = lower + std::max<std::int64_t>(0, std::min(part, ending_here - 1));
        if (part - ending_here + 1 >= 0) {
            used_row = row + (part - ending_here + 1);
        }
    }
    // Taken from lower, not chosen, because the entry before chosen may end on the same row. In
    // the example above first_row is 4 + 1 = 5.
    const std::int64_t first_row = lower == entries.begin() ? 0 : std::prev(lower)->last_row + 1;
    return {static_cast<std::int32_t>(lower->last_row + 1 - first_row),
            static_cast<std::uint32_t>(used_row - first_row), chunk_name_from_id(*chosen)};
}

std::string chunk_name_from_id(const chunk_id_entry& entry)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    std::uint64_t id = entry.chunk_id;
    // The test comes after the first digit so that id 0 gives "0"; id 431 pushes f, a, 1 and is
    // reversed to 1af.
    do {
        name.push_back(digits[id & 0xf]);
        id >>= 4;
    } while (id != 0);
    std::reverse(name.begin(), name.end());
    return name;
}

} // namespace vek
