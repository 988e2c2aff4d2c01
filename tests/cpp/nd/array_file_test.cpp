/*
 * Pins the byte layout of array files and checks how they load, both mapped and read into memory.
 * The stream writer's header is compared with one assembled by put and with literal bytes. For
 * loading, save or hand-built strings supply files, and load_array must return the same shape,
 * dtype and values in either form. Truncated or damaged files go through outcome, which loads the
 * file, reads its elements and reduces any expected error to a string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "array_file_test_support.hpp"
#include "base/bounded_read.hpp"
#include "base/exception.hpp"
#include "eval_test_support.hpp"
#include "icm/index_mapping.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/files/array_stream_writer.hpp"
#include "nd/kinds/raw_data_array.hpp"

namespace {

using nd::dtype;
using nd::testing::file_bytes;
using nd::testing::iota;
using nd::testing::scratch_directory;
using nd::testing::values_of;
using nd::testing::write_bytes;

// Appends the value's bytes in the host's memory order. Callers name T explicitly because it fixes
// the field width: a bare literal 2 would be an int and normally take four bytes, where the extent
// count needs eight.
template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The header the stream writer must produce, built field by field.
std::string expected_header(std::vector<std::int64_t> extents, dtype d, std::uint8_t dynamic)
{
    std::string h;
    put<std::uint32_t>(h, 2);
    put<std::uint8_t>(h, dynamic);
    // Code 8 announces 64-bit extents; the version-1 file further down uses 3 for 32-bit ones.
    put<std::uint8_t>(h, 8);
    put<std::uint64_t>(h, extents.size());
    // Starting at 1 gives a shape without extents a count of one element, while {0, 7} multiplies
    // down to 0.
    std::int64_t count = 1;
    for (const auto e : extents) {
        put<std::int64_t>(h, e);
        count *= e;
    }
    put<std::uint8_t>(h, nd::to_code(d));
    put<std::uint64_t>(h, static_cast<std::uint64_t>(count));
    return h;
}

TEST(array_stream_writer, writes_the_header_of_every_shape)
{
    struct header_case {
        icm::shape shape;
        std::vector<std::int64_t> extents;
        dtype d;
        std::uint8_t dynamic;
        // The header takes 23 bytes plus 8 per extent: 4 for the version, 1 for the dynamic flag,
        // 1 for the shape dtype, 8 for the extent count, 1 for the data dtype and 8 for the
        // element count. Two extents give 39, five give 63.
        std::size_t size;
    };
    const std::vector<header_case> cases = {
        {icm::shape{2, 3}, {2, 3}, dtype::float32, 0, 39},
        {icm::shape(), {}, dtype::int8, 0, 23},
        {icm::shape{4}, {4}, dtype::uint16, 1, 31},
        {icm::shape{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, dtype::int128, 0, 63},
        {icm::shape{0, 7}, {0, 7}, dtype::float64, 0, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape.to_string());
        std::ostringstream out;
        // Constructing the writer already emits the header, so the stream is checked without any
        // append.
        nd::array_stream_writer w(c.shape, c.d, c.dynamic, out);
        EXPECT_EQ(out.str().size(), c.size);
        EXPECT_EQ(out.str(), expected_header(c.extents, c.d, c.dynamic));
        // Both counters are in elements, not bytes: {2, 3} gives a total of 6, and the header
        // bytes do not count as written.
        EXPECT_EQ(w.total(), static_cast<std::uint64_t>(c.shape.volume()));
        EXPECT_EQ(w.written(), 0u);
    }
}

TEST(array_stream_writer, the_documented_float32_header_bytes)
{
    std::ostringstream out;
    nd::array_stream_writer w(icm::shape{2, 3}, dtype::float32, 0, out);
    // Literal bytes fix the order within each field, which expected_header cannot do since it
    // copies host memory. In sequence: version 2 in four bytes, dynamic 0, shape dtype 8, extent
    // count 2, extents 2 and 3 in eight bytes each, data dtype 9, element count 6.
    const std::vector<std::uint8_t> expected = {
        2, 0, 0, 0, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0,
        0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 6, 0, 0, 0, 0, 0, 0, 0,
    };
    const std::string bytes = out.str();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(array_file, open_fails_in_a_missing_directory)
{
    scratch_directory dir;
    // Two ways to fail: a parent directory that does not exist, and a path that is itself a
    // directory.
    for (const auto& path : {dir.file("missing/a.arr"), dir.path().string()}) {
        SCOPED_TRACE(path);
        try {
            nd::open_array_file(path);
            ADD_FAILURE() << "opened";
        } catch (const nd::invalid_operation& e) {
            EXPECT_STREQ(e.what(), "Invalid Operation: Can't open specified file for writing.");
        }
    }
    // A plain name in the same directory opens, so the refusals above come from the paths
    // themselves.
    EXPECT_TRUE(nd::open_array_file(dir.file("a.arr"))->is_open());
}

// Writes a through the file writer in one append.
void save(const std::string& path, const nd::array& a)
{
    nd::array_file_writer w(path);
    // The last argument is the header's dynamic flag. The header must come before the append,
    // because it declares the shape and dtype the data has to match.
    w.write_header(a.shape(), a.dtype(), a.is_dynamic() ? 1 : 0);
    w.append(a);
    w.finish();
    w.close();
}

TEST(array_file, written_then_loaded_mapped_and_read)
{
    scratch_directory dir;
    const std::string path = dir.file("a.arr");
    save(path, iota<float>({2, 3}));

    const nd::array mapped = nd::load_array(path, true);
    EXPECT_EQ(mapped.shape(), (icm::shape{2, 3}));
    EXPECT_EQ(mapped.dtype(), dtype::float32);
    // The storage mode tells the two forms apart: a mapped load has a shared holder, while the
    // read load below has an inline one. Shape, flags and values must agree.
    EXPECT_EQ(mapped.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(mapped.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(values_of<float>(mapped), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values_of<float>(mapped[1]), (std::vector<float>{3, 4, 5}));
    // The range 0 to 2 spans both rows, so it keeps the full shape.
    EXPECT_EQ(mapped.holder()->range(0, 2).shape(), (icm::shape{2, 3}));
    EXPECT_EQ(nd::testing::walked_values<float>(mapped), (std::vector<float>{0, 1, 2, 3, 4, 5}));

    const nd::array read = nd::load_array(path, false);
    EXPECT_EQ(read.shape(), (icm::shape{2, 3}));
    EXPECT_EQ(read.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(read.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(values_of<float>(read), (std::vector<float>{0, 1, 2, 3, 4, 5}));

    // Neither mapped kind selects rows through a mapping of its own.
    for (const nd::array& kind : {mapped, nd::load_array(path, true, true)}) {
        try {
            // Must throw; reaching the next line is reported as a failure.
            kind.holder()->stride(icm::index_mapping_t<long>::trivial(1));
            ADD_FAILURE() << "strided";
        } catch (const nd::invalid_operation& e) {
            EXPECT_STREQ(
                e.what(),
                "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.");
        }
    }

    // A row outlives the array it came from: it keeps the mapping.
    nd::array row;
    {
        // The loaded array is a temporary that dies at the end of this statement, leaving the row
        // as the only user of the data.
        row = nd::load_array(path, true)[0];
    }
    // On POSIX systems removing a file does not end an existing mapping of it, so the row can
    // still be read.
    std::filesystem::remove(path);
    EXPECT_EQ(values_of<float>(row), (std::vector<float>{0, 1, 2}));
}

TEST(array_file, every_numeric_dtype_round_trips)
{
    scratch_directory dir;
    for (const dtype d :
         {dtype::boolean, dtype::uint8, dtype::uint16, dtype::uint32, dtype::uint64, dtype::int8, dtype::int16,
          dtype::int32, dtype::int64, dtype::float32, dtype::float64, dtype::bfloat16, dtype::float16, dtype::int128}) {
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        const std::string path = dir.file(std::string(nd::dtype_name(d)));
        // Loaded values are compared with this array, not with literals, so any narrowing done
        // while building it, as for boolean, affects both sides equally.
        const nd::array a = nd::testing::iota_of(d, icm::shape{3, 2}, 1);
        save(path, a);
        for (const bool mapped : {true, false}) {
            const nd::array b = nd::load_array(path, mapped);
            EXPECT_EQ(b.dtype(), d);
            EXPECT_EQ(b.shape(), (icm::shape{3, 2}));
            // Reading both sides as double lets one comparison serve all fourteen dtypes.
            EXPECT_EQ(values_of<double>(b), values_of<double>(a));
        }
    }
}

// A version-1 file: 32-bit extents behind the shape dtype byte 3.
std::string version_one_file()
{
    std::string f;
    put<std::uint32_t>(f, 1);
    put<std::uint8_t>(f, 0);
    put<std::uint8_t>(f, 3);
    put<std::uint64_t>(f, 2);
    put<std::uint32_t>(f, 2);
    put<std::uint32_t>(f, 2);
    put<std::uint8_t>(f, nd::to_code(dtype::int16));
    // The element count, 2 times 2, stays 64 bits wide in version 1; only the extents are
    // narrower. The data therefore starts at byte 31 instead of 39.
    put<std::uint64_t>(f, 4);
    for (std::int16_t v : {7, 8, 9, 10}) {
        put<std::int16_t>(f, v);
    }
    return f;
}

TEST(array_file, loads_version_one_files)
{
    scratch_directory dir;
    const std::string path = dir.file("v1.arr");
    write_bytes(path, version_one_file());
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped);
        const nd::array a = nd::load_array(path, mapped);
        // The old 32-bit extents must come out as an ordinary shape, with the four values in row
        // order.
        EXPECT_EQ(a.shape(), (icm::shape{2, 2}));
        EXPECT_EQ(values_of<std::int16_t>(a), (std::vector<std::int16_t>{7, 8, 9, 10}));
    }
}

TEST(array_file, text_records_load_mapped_as_a_dynamic_list)
{
    scratch_directory dir;
    const std::string path = dir.file("text.arr");
    std::string f;
    put<std::uint32_t>(f, 2);
    // Sets the dynamic flag, since the records differ in length.
    put<std::uint8_t>(f, 1);
    put<std::uint8_t>(f, 8);
    put<std::uint64_t>(f, 1);
    put<std::int64_t>(f, 3);
    put<std::uint8_t>(f, nd::to_code(dtype::str));
    // For text this field counts payload bytes, not records: three 8-byte length prefixes plus 2,
    // 3 and 0 characters make 29.
    put<std::uint64_t>(f, 3 * 8 + 2 + 3 + 0);
    for (std::string_view record : {"ab", "cde", ""}) {
        // Each record is its length followed by its characters, so "cde" has its prefix at payload
        // byte 10, after the 8 + 2 bytes of "ab".
        put<std::uint64_t>(f, record.size());
        f += record;
    }
    write_bytes(path, f);
    const nd::array a = nd::load_array(path, true, true);
    EXPECT_EQ(a.shape(), (icm::shape{3}));
    EXPECT_EQ(a.dtype(), dtype::str);
    const nd::array second = a[1];
    EXPECT_EQ(second.dtype(), dtype::str);
    // A text record's shape is its length in bytes, here 3.
    EXPECT_EQ(second.shape(), (icm::shape{3}));
    const auto bytes = second.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "cde");
    // A zero-length record is valid and yields no bytes; it is not taken for the end of the list.
    EXPECT_TRUE(a[2].data().empty());
    // A record past the last one runs off the file and is refused.
    EXPECT_THROW(a[3], format::truncated_buffer);
}

// What loading the bytes did: "" when it loaded, else the error's class and
// text.
std::string outcome(const std::string& path, bool mapped)
{
    // Loading and reading share one try block, so a fault counts the same whether it shows up in
    // load_array or only when the elements are converted. Exception types not listed here escape
    // and fail the test.
    try {
        const nd::array a = nd::load_array(path, mapped);
        // Touch every element the shape promises.
        (void)values_of<double>(a);
        return "";
    } catch (const format::truncated_buffer&) {
        return "truncated";
    } catch (const nd::unknown_dtype& e) {
        // The prefix keeps this error distinguishable from an nd::invalid_operation, whose text is
        // returned bare.
        return std::string("unknown dtype: ") + e.what();
    } catch (const nd::non_numeric_dtype&) {
        return "non-numeric";
    } catch (const nd::invalid_operation& e) {
        return e.what();
    } catch (const base::mmap_failed& e) {
        return e.what();
    }
}

TEST(array_file, every_truncation_is_refused_in_both_forms)
{
    scratch_directory dir;
    const std::string good = dir.file("good.arr");
    save(good, iota<std::int32_t>({2, 3}));
    const std::string bytes = file_bytes(good);
    const std::string path = dir.file("cut.arr");
    // Tries every prefix of the 63-byte file, from empty up to one byte short: 39 header bytes and
    // 24 bytes of data. Cuts inside a field, between fields and inside the data must all give the
    // same error.
    for (std::size_t keep = 0; keep < bytes.size(); ++keep) {
        SCOPED_TRACE(keep);
        write_bytes(path, bytes.substr(0, keep));
        for (const bool mapped : {true, false}) {
            EXPECT_EQ(outcome(path, mapped), "truncated") << (mapped ? "mapped" : "read");
        }
    }
    // The uncut bytes must load in both forms, which shows that the refusals came from the cuts.
    write_bytes(path, bytes);
    EXPECT_EQ(outcome(path, true), "");
    EXPECT_EQ(outcome(path, false), "");
}

TEST(array_file, damaged_fields_are_refused_or_read_within_the_file)
{
    scratch_directory dir;
    const std::string good = dir.file("good.arr");
    save(good, iota<std::int32_t>({2, 3}));
    const std::string bytes = file_bytes(good);
    // Offsets in a two-extent version-2 file: version 0, shape dtype 5,
    // extent count 6, extents 14 and 22, data dtype 30, element count 31.
    struct mutation {
        const char* what;
        std::size_t offset;
        // Raw bytes laid over the good file at the offset. A single byte is enough for the
        // version, because the other three bytes of that field are already zero.
        std::string value;
        // The mapped and read forms may refuse the same damage with different errors, so each has
        // its own expected outcome.
        std::string mapped;
        std::string read;
    };
    // Turns a number into the eight bytes of a count or extent field; negative extents are cast to
    // their unsigned bit pattern first.
    const auto u64 = [](std::uint64_t v) {
        std::string s;
        put(s, v);
        return s;
    };
    // An extent count of 2^61 is chosen because 2^61 times 8 bytes wraps to 0 in 64 bits, so a
    // size check on the wrapped product would let it pass. Changing the second extent to 4 asks
    // for 8 elements where the file has 6. A wider dtype needs more than the 24 data bytes and is
    // refused, while a narrower one needs fewer, so it loads and the spare bytes are ignored.
    const std::vector<mutation> cases = {
        {"version 3", 0, std::string("\x03", 1), "Invalid Operation: Unsupported version",
         "Invalid Operation: Unsupported version of the array: 3"},
        {"shape dtype 3 in version 2", 5, std::string("\x03", 1), "truncated", "Invalid Operation: Dtype mismatch"},
        {"shape dtype past the codes", 5, std::string("\xc8", 1), "unknown dtype: Dtype is unknown.",
         "Invalid Operation: Dtype mismatch"},
        {"huge extent count", 6, u64(std::uint64_t{1} << 61), "truncated", "truncated"},
        {"extent count beyond 63 bits", 6, u64(~std::uint64_t{0}), "truncated", "truncated"},
        {"negative extent", 14, u64(static_cast<std::uint64_t>(-3)),
         "Invalid Operation: Invalid extent -3 in the array file.",
         "Invalid Operation: Invalid extent -3 in the array file."},
        {"dynamic-marker extent", 22, u64(static_cast<std::uint64_t>(-2)),
         "Invalid Operation: Invalid extent -2 in the array file.",
         "Invalid Operation: Invalid extent -2 in the array file."},
        {"extent past the elements", 22, u64(4), "truncated", "truncated"},
        {"data dtype past the codes", 30, std::string("\xc8", 1), "unknown dtype: Dtype is unknown.",
         "unknown dtype: Dtype is unknown."},
        {"data dtype unknown", 30, std::string("\x11", 1), "unknown dtype: Dtype is unknown.",
         "unknown dtype: Dtype is unknown."},
        {"data dtype str", 30, std::string("\x0b", 1), "non-numeric",
         "Invalid Operation: Can't read an array of dtype str from an array file."},
        {"element count too large", 31, u64(7), "truncated", "truncated"},
        {"element count too small", 31, u64(5), "truncated", "truncated"},
        {"element count huge", 31, u64(~std::uint64_t{0} / 2), "truncated", "truncated"},
        {"data dtype wider", 30, std::string("\x04", 1), "truncated", "truncated"},
        {"data dtype narrower", 30, std::string("\x02", 1), "", ""},
    };
    const std::string path = dir.file("bad.arr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the good bytes, so it carries one fault only.
        std::string damaged = bytes;
        // Replaces as many bytes as it inserts, so the file keeps its length and later fields keep
        // their offsets.
        damaged.replace(c.offset, c.value.size(), c.value);
        write_bytes(path, damaged);
        EXPECT_EQ(outcome(path, true), c.mapped);
        EXPECT_EQ(outcome(path, false), c.read);
    }
}

TEST(array_file, missing_files_are_refused)
{
    scratch_directory dir;
    // The two forms fail with different exception types: the mapped one names the path, the read
    // one does not. The fresh directory guarantees that the file is absent.
    EXPECT_EQ(outcome(dir.file("none"), true), "Can't open file '" + dir.file("none") + "' for mmap.");
    EXPECT_EQ(outcome(dir.file("none"), false), "Invalid Operation: Can't open specified file for reading.");
}

} // namespace
