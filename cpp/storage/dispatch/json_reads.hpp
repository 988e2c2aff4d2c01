#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

// Reads the whole object and parses it as one JSON document on the general
// background queue. A read error fails the promise unchanged; text that does
// not parse fails it with `reader_error` (empty resource, code 400,
// "Failed to parse JSON").
async::promise<icm::const_simd_json> read_json(std::shared_ptr<reader> source, std::string path, std::int32_t priority);

// Reads the whole object as JSON lines, one value per "\n"-terminated line in
// file order, on the general background queue. A path ending in ".lz4" is
// LZ4-decompressed first. Text after the last newline is not a line. A line
// that does not parse (an empty one too) fails the whole read with the
// parser's `icm::exception`; read and decompression errors pass unchanged,
// except Boost system errors, which become `reader_error` (the path, 400).
async::promise<icm::vector<icm::const_simd_json>> read_json_lines(std::shared_ptr<reader> source, std::string path,
                                                                  std::int32_t priority);

namespace impl {
// The values of the newline-terminated lines of `text`.
icm::vector<icm::const_simd_json> parse_json_lines(std::string_view text);
} // namespace impl

} // namespace storage
