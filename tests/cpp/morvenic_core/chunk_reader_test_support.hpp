#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "chunk_format/exception.hpp"
#include "codecs/exception.hpp"
#include "datafile_test_support.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/named_errors.hpp"

// Datafiles written by the chunk writers into a memory store, for the chunk
// reader suites.
namespace chunk_reader_test {

using bytes = std::vector<std::uint8_t>;

inline bytes int32_bytes(std::int64_t count, std::int32_t first)
{
    bytes out(std::size_t(count) * 4);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t v = first + std::int32_t(i);
        std::memcpy(out.data() + i * 4, &v, 4);
    }
    return out;
}

inline nd::array int32_array(const icm::shape& shape, std::int32_t first)
{
    const bytes data = int32_bytes(shape.volume(), first);
    return nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(data)), shape, nd::dtype::int32);
}

inline bytes bytes_of(const nd::array& a)
{
    const nd::array e = a.is_contiguous() ? a : nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

inline std::int64_t rows_of(const nd::array& a)
{
    const icm::shape s = a.shape();
    return s.empty() ? 0 : s[0];
}

// A sample as text: its shape, and its bytes unless only the shape counts.
inline std::string sample_text(const nd::array& a, bool with_bytes = true)
{
    std::string out = "[";
    for (const std::int64_t e : a.shape()) {
        out += std::to_string(e) + " ";
    }
    out += "]";
    if (with_bytes && !a.is_null()) {
        for (const std::uint8_t byte : bytes_of(a)) {
            out += " " + std::to_string(byte);
        }
    }
    return out;
}

// Every row of `a` as text, one sample_text a row.
inline std::string rows_text(const nd::array& a, bool with_bytes = true)
{
    std::string out;
    for (std::int64_t i = 0; i < rows_of(a); ++i) {
        out += sample_text(a[std::uint64_t(i)], with_bytes) + "\n";
    }
    return out;
}

// A read of cut or damaged stored bytes: its value, or nullopt when it failed
// with one of the errors of bad chunk bytes (any other error fails the test).
template <typename F>
auto value_or_bad_bytes_error(F&& read)
{
    return test_support::value_or_named_error<chunk_format::exception, codecs::exception, nd::exception>(
        std::forward<F>(read));
}

// A read that must fail with one of the errors of bad chunk bytes.
template <typename F>
void expect_bad_bytes_error(F&& read)
{
    test_support::expect_named_error<chunk_format::exception, codecs::exception, nd::exception>(std::forward<F>(read));
}

inline base::read_buffer buffer_of(const bytes& b)
{
    return base::read_buffer::copy_of(std::span<const std::uint8_t>(b));
}

// A memory store with a writer and a reader over one root.
class memory_datafiles {
public:
    memory_datafiles() = default;

    // Writes the rows with the format's writer; the record covers the object.
    morvenic_core::datafile write(const morvenic_core::datafile_format& format, const nd::array& rows,
                                  std::int32_t row_count)
    {
        const auto writer = morvenic_core::make_datafile_writer(format, writer_, "dataset/");
        const morvenic_core::datafile_header header = datafile_test::await(writer->write(rows));
        return morvenic_core::datafile(header.meta, header.info, format, row_count);
    }

    // The stored bytes of an object.
    bytes stored(const std::string& path)
    {
        const base::read_buffer b = datafile_test::await(reader()->get(path, storage::whole_object, {}));
        return {b.begin(), b.end()};
    }

    // Stores `contents` under `path`, replacing what was there.
    void put(const std::string& path, const bytes& contents)
    {
        (void)datafile_test::await(writer_->put(path, buffer_of(contents)));
    }

    std::shared_ptr<storage::reader> reader() { return writer_->get_reader(); }

private:
    std::shared_ptr<storage::memory_writer> writer_ =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "root");
};

// `inner` with `before` bytes in front and `after` bytes behind it, none of
// which are zero, as a datafile shares an object with its neighbours.
inline bytes embedded(const bytes& inner, std::size_t before, std::size_t after)
{
    bytes out(before, 0xA5);
    out.insert(out.end(), inner.begin(), inner.end());
    out.insert(out.end(), after, 0x5A);
    return out;
}

} // namespace chunk_reader_test
