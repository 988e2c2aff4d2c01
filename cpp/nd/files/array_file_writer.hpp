#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "icm/shape.hpp"
#include "nd/files/array_stream_writer.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// A binary output file stream on the path, created or truncated. Throws
// nd::invalid_operation "Can't open specified file for writing." when the
// file cannot be opened (a missing directory, no permission).
std::unique_ptr<std::ofstream> open_array_file(const std::string& path);

// Writes an array file: the array stream layout in a file of its own. Call
// write_header once, then append the rows, then finish and close. One caller
// at a time.
class array_file_writer {
public:
    // Opens the file as open_array_file does.
    explicit array_file_writer(const std::string& path);

    // Writes the header of an array of that shape, dtype and dynamic-shape
    // byte.
    void write_header(icm::shape shape, nd::dtype d, std::uint8_t dynamic);
    // The rules of array_stream_writer::append and finish.
    void append(const nd::array& a);
    void finish() const;
    // Closes the file; throws nd::invalid_operation "Can't write the array
    // file." when a write or the close failed, so that a full disk is not
    // taken for a finished file.
    void close();

private:
    std::unique_ptr<std::ofstream> file_;
    std::optional<array_stream_writer> stream_;
};

} // namespace nd
