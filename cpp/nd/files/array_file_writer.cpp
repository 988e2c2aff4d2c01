/*
 * Puts an array stream into a file of its own. The constructor opens the file, write_header builds
 * the stream writer on it, which sends the header out at once, and append and finish pass through
 * to that writer. finish compares element counts only; failed writes surface in close.
 */
#include "nd/files/array_file_writer.hpp"

#include "base/assert.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

std::unique_ptr<std::ofstream> open_array_file(const std::string& path)
{
    auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!file->is_open()) {
        throw invalid_operation("Can't open specified file for writing.");
    }
    return file;
}

array_file_writer::array_file_writer(const std::string& path) : file_(open_array_file(path)) {}

void array_file_writer::write_header(icm::shape shape, nd::dtype d, std::uint8_t dynamic)
{
    MORVENIC_ASSERT(!stream_.has_value(), "an array file has one header");
    stream_.emplace(std::move(shape), d, dynamic, *file_);
}

void array_file_writer::append(const nd::array& a)
{
    MORVENIC_ASSERT(stream_.has_value(), "the header comes first");
    stream_->append(a);
}

void array_file_writer::finish() const
{
    MORVENIC_ASSERT(stream_.has_value(), "the header comes first");
    stream_->finish();
}

void array_file_writer::close()
{
    file_->close();
    // The stream's error state is sticky, so this test also catches a write that failed in an
    // earlier append.
    if (file_->fail()) {
        throw invalid_operation("Can't write the array file.");
    }
}

} // namespace nd
