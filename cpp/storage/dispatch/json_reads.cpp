/*
 * Turns the bytes of a stored object into parsed JSON, either as one document or line by line.
 * Both reads fetch the whole object with the caller's priority, then parse in a continuation
 * placed on the general work queue, which keeps the parsing off the thread that completes the
 * fetch.
 */
#include "storage/dispatch/json_reads.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "codecs/payload/lz4_codec.hpp"
#include "icm/exception.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage {

namespace {

constexpr std::string_view parse_failure = "Failed to parse JSON";

fetch_options with_priority(std::int32_t priority)
{
    fetch_options options;
    options.priority = priority;
    return options;
}

// Translates only Boost system errors, adding the path to them; a parser exception passes through
// this handler untouched.
icm::vector<icm::const_simd_json> parse_lines_of(const base::read_buffer& bytes, const std::string& path,
                                                 bool compressed)
{
    try {
        if (!compressed) {
            return impl::parse_json_lines(bytes.as_string_view());
        }
        // The string view below points into this buffer, so it has to stay a named local until
        // parsing is done.
        const auto raw = codecs::lz4_decompress(bytes.data(), bytes.size(), -1);
        return impl::parse_json_lines(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    } catch (const boost::system::system_error& e) {
        throw reader_error(path, 400, e.what());
    }
}

} // namespace

namespace impl {

// For "1\n2\n3" the newlines at 1 and 3 give the values 1 and 2; the search from 4 finds no
// newline, so "3" is dropped.
icm::vector<icm::const_simd_json> parse_json_lines(std::string_view text)
{
    icm::vector<icm::const_simd_json> values;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        values.push_back(icm::parse_json(text.substr(start, end - start)));
        start = end + 1;
    }
    return values;
}

} // namespace impl

async::promise<icm::const_simd_json> read_json(std::shared_ptr<reader> source, std::string path, std::int32_t priority)
{
    return source->get(path, whole_object, with_priority(priority))
        .then(
            [](base::read_buffer&& bytes) {
                try {
                    return icm::parse_json(bytes.as_string_view());
                } catch (const icm::exception& e) {
                    throw reader_error("", 400, e.what());
                }
            },
            async::continuation_target::on(general_work_queue()));
}

async::promise<icm::vector<icm::const_simd_json>> read_json_lines(std::shared_ptr<reader> source, std::string path,
                                                                  std::int32_t priority)
{
    // Decided before the path is moved into the continuation; the fetch, too, must be issued while
    // the path is still intact.
    const bool compressed = path.size() >= 4 && path.ends_with(".lz4");
    auto read = source->get(path, whole_object, with_priority(priority));
    return std::move(read).then([path = std::move(path), compressed](
                                    base::read_buffer&& bytes) { return parse_lines_of(bytes, path, compressed); },
                                async::continuation_target::on(general_work_queue()));
}

} // namespace storage
