/*
 * Builds, byte by byte, the chunk, index and JSON files that the tests feed to the readers. The
 * chunk builders here share one path: the samples' bytes are joined, optionally compressed, and
 * passed with the run tables to chunk_file, which lays out version, tables and payload in that
 * order. The index builders append to a buffer through the same integer and version helpers. No
 * state is kept between calls.
 */
#include "vek/former_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include <lz4.h>
#include <zlib.h>

namespace former_writer {

void put_u32(bytes& out, std::uint32_t value)
{
    // Lowest byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_u64(bytes& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

namespace {

void put_version(bytes& out, const std::string& version)
{
    // The length takes a single byte, so a version must stay below 256 characters.
    out.push_back(static_cast<std::uint8_t>(version.size()));
    out.insert(out.end(), version.begin(), version.end());
}

} // namespace

bytes chunk_file(const std::string& version, const chunk_tables& tables, const bytes& payload)
{
    bytes out;
    put_version(out, version);
    // Taken from the first row and counting its trailing index, so samples of three dimensions
    // give 4 columns.
    const std::uint32_t columns =
        tables.shape_rows.empty() ? 0 : static_cast<std::uint32_t>(tables.shape_rows[0].size());
    put_u32(out, static_cast<std::uint32_t>(tables.shape_rows.size()));
    put_u32(out, columns);
    for (const auto& row : tables.shape_rows) {
        // The header holds one width for the whole table, so rows of differing length could not be
        // told apart when read.
        if (row.size() != columns) {
            throw std::invalid_argument("shape rows of one chunk have one width");
        }
        for (auto value : row) {
            put_u32(out, value);
        }
    }
    // Only a row count precedes this table, since the array type fixes its rows at three values.
    put_u32(out, static_cast<std::uint32_t>(tables.byte_rows.size()));
    for (const auto& row : tables.byte_rows) {
        for (auto value : row) {
            put_u32(out, value);
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

chunk_tables tables_for(const std::vector<sample>& samples)
{
    chunk_tables tables;
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < samples.size(); ++i) {
        std::vector<std::uint32_t> row = samples[i].shape;
        row.push_back(i);
        auto& shapes = tables.shape_rows;
        // The stored row is compared without its last column, which is an index and not an extent.
        // Lengths count as well, so (4) and (4, 1) start separate runs.
        if (!shapes.empty() && std::equal(shapes.back().begin(), shapes.back().end() - 1, samples[i].shape.begin(),
                                          samples[i].shape.end())) {
            shapes.back().back() = i;
        } else {
            shapes.push_back(std::move(row));
        }
        const auto size = static_cast<std::uint32_t>(samples[i].data.size());
        auto& sizes = tables.byte_rows;
        // Sizes 10, 10, 4 give the rows {10, 0, 1} and {4, 20, 2}. A run keeps the start byte of
        // its first sample; only its last index moves on.
        if (!sizes.empty() && sizes.back()[0] == size) {
            sizes.back()[2] = i;
        } else {
            sizes.push_back({size, start, i});
        }
        // Advances for merged samples too, or the next run would start at the wrong byte.
        start += size;
    }
    return tables;
}

bytes concatenated(const std::vector<sample>& samples)
{
    bytes out;
    for (const auto& s : samples) {
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

bytes plain_chunk(const std::vector<sample>& samples)
{
    return chunk_file("2.8.1", tables_for(samples), concatenated(samples));
}

bytes lz4_chunk(const std::vector<sample>& samples)
{
    const bytes raw = concatenated(samples);
    bytes payload;
    // An LZ4 block does not record its decompressed length, so the raw size has to go in front of
    // it.
    put_u32(payload, static_cast<std::uint32_t>(raw.size()));
    const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    std::vector<char> block(static_cast<std::size_t>(bound));
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), block.data(),
                                             static_cast<int>(raw.size()), bound);
    if (written <= 0) {
        throw std::runtime_error("LZ4 compression failed");
    }
    // The block has the worst-case size; only the bytes actually written belong in the file.
    payload.insert(payload.end(), block.begin(), block.begin() + written);
    return chunk_file("2.8.1", tables_for(samples), payload);
}

bytes zlib_chunk(const std::vector<sample>& samples)
{
    const bytes raw = concatenated(samples);
    // Holds the buffer's capacity going into compress and the compressed length coming out, which
    // the resize below depends on.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    bytes payload(size);
    if (compress(payload.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) {
        throw std::runtime_error("zlib compression failed");
    }
    payload.resize(size);
    return chunk_file("2.8.1", tables_for(samples), payload);
}

bytes chunk_index(const std::string& version, std::uint8_t width,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries)
{
    bytes out;
    put_version(out, version);
    if (width != 0) {
        out.push_back(width);
    }
    for (const auto& [id, last] : entries) {
        // Every width except 8, including 0, gives 32-bit values, so ids and rows must fit 32 bits
        // there.
        if (width == 8) {
            put_u64(out, id);
            put_u64(out, last);
        } else {
            put_u32(out, static_cast<std::uint32_t>(id));
            put_u32(out, static_cast<std::uint32_t>(last));
        }
    }
    return out;
}

bytes tiles_index(const std::string& version, const std::vector<tile_entry>& entries)
{
    bytes out;
    put_version(out, version);
    put_u64(out, entries.size());
    // The first entry decides the dimension count for both shapes of all entries. With three
    // dimensions an entry takes 8 + 2 * 3 * 8 = 56 bytes.
    put_u64(out, entries.empty() ? 0 : entries[0].sample_shape.size());
    for (const auto& e : entries) {
        put_u64(out, e.row);
        for (auto v : e.sample_shape) {
            put_u64(out, v);
        }
        for (auto v : e.tile_shape) {
            put_u64(out, v);
        }
    }
    return out;
}

bytes creds_index(const std::string& version, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries)
{
    bytes out;
    put_version(out, version);
    // No count precedes the pairs, so it has to be derived from the length of the file.
    for (const auto& [key, last] : entries) {
        put_u32(out, key);
        put_u32(out, last);
    }
    return out;
}

} // namespace former_writer

namespace former_writer {

namespace {

// Escapes quotes and backslashes only; control characters pass through as they are, so the text
// must not hold any if the result is to be valid JSON.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

std::string version_control_json(const std::vector<std::pair<std::string, std::string>>& branches,
                                 const std::vector<commit_record>& commits)
{
    std::string out = "{\"branches\": {";
    for (std::size_t i = 0; i < branches.size(); ++i) {
        // The separator goes in front of each item but the first, which leaves no trailing comma.
        out += (i ? ", " : "") + quoted(branches[i].first) + ": " + quoted(branches[i].second);
    }
    out += "}, \"commits\": {";
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const auto& c = commits[i];
        // Branch, user, message and time are the same for every commit; the record supplies only
        // id, parent and children.
        out += (i ? ", " : "") + quoted(c.id) + ": {\"branch\": \"main\", \"commit_user_name\": \"writer\", " +
               "\"commit_message\": null, \"commit_time\": 1650000000.5, \"parent\": " +
               (c.parent.empty() ? std::string("null") : quoted(c.parent)) + ", \"children\": [";
        for (std::size_t k = 0; k < c.children.size(); ++k) {
            out += (k ? ", " : "") + quoted(c.children[k]);
        }
        out += "]}";
    }
    return out + "}}";
}

} // namespace former_writer
