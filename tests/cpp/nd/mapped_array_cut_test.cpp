// Mapped array files cut under their arrays: reading the rows reads zeros
// for the lost pages instead of ending the process, the array then reports
// the change naming the file, and the file loaded again once it is written
// back reads the values written.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array_file_test_support.hpp"
#include "base/map_file.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/raw_data_array.hpp"

namespace {

using nd::testing::scratch_directory;
using nd::testing::write_bytes;

constexpr std::size_t page = 4096;
constexpr std::size_t header_bytes = 23 + 2 * 8;

template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

float value_at(std::size_t i, int seed)
{
    return static_cast<float>(i) * 0.5f + static_cast<float>(seed) * 1000.0f;
}

// A version-2 file of `rows` rows of 4 float32 values, laid out field by
// field: version, dynamic flag, shape dtype int64, two extents, data dtype
// float32, element count, elements.
std::string rows_file(std::size_t rows, int seed)
{
    std::string f;
    put<std::uint32_t>(f, 2);
    put<std::uint8_t>(f, 0);
    put<std::uint8_t>(f, 8);
    put<std::uint64_t>(f, 2);
    put<std::int64_t>(f, static_cast<std::int64_t>(rows));
    put<std::int64_t>(f, 4);
    put<std::uint8_t>(f, 9);
    put<std::uint64_t>(f, rows * 4);
    for (std::size_t i = 0; i < rows * 4; ++i) {
        put<float>(f, value_at(i, seed));
    }
    return f;
}

// Every element of an element area, read in place.
std::vector<float> elements_of(std::span<const std::uint8_t> bytes)
{
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::memcpy(&out[i], bytes.data() + i * 4, 4);
    }
    return out;
}

TEST(mapped_array_cut_test, rows_of_a_cut_file_read_as_zeros_and_the_array_reports_the_change)
{
    struct cut_case {
        const char* name;
        std::size_t cut;
    };
    const std::size_t rows = 1000; // 16000 bytes of elements: four pages
    const std::size_t size = header_bytes + rows * 16;
    const std::vector<cut_case> cases{
        {"inside the first page, in the elements", 100},
        {"at a page boundary", page},
        {"inside the last page", size - 7},
        {"to nothing", 0},
    };
    scratch_directory dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.file(std::string("rows") + std::to_string(c.cut));
        write_bytes(path, rows_file(rows, 1));
        const nd::array a = nd::load_array(path, true);
        ASSERT_EQ(a.shape(), (icm::shape{1000, 4}));
        EXPECT_NO_THROW(nd::require_file_unchanged(a));
        // The element area as the array gives it, before the cut takes the
        // count it is sized by.
        const auto area = a.data();
        ASSERT_EQ(area.size(), rows * 16);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut)), 0);

        const auto seen = elements_of(area);
        // A row taken after the cut reads its header fields as zeros too
        // (its dtype byte among them), and still never faults.
        const auto last = a[999].data();
        EXPECT_LE(last.size(), 16u);
        if (last.size() == 16) {
            EXPECT_EQ(elements_of(last).back(), 0.0f);
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const bool kept = header_bytes + (i + 1) * 4 <= c.cut;
            if (kept && seen[i] != value_at(i, 1)) {
                ADD_FAILURE() << "element " << i << " reads " << seen[i];
                break;
            }
            if (header_bytes + i * 4 >= c.cut && seen[i] != 0.0f) {
                ADD_FAILURE() << "element " << i << " past the cut reads " << seen[i];
                break;
            }
        }
        try {
            nd::require_file_unchanged(a);
            ADD_FAILURE() << "the cut went unnoticed";
        } catch (const base::mapped_file_changed& e) {
            EXPECT_EQ(std::string(e.what()), "The file '" + path + "' changed while it was mapped.");
        }

        write_bytes(path, rows_file(rows, 2));
        const nd::array again = nd::load_array(path, true);
        const auto restored = elements_of(again.data());
        ASSERT_EQ(restored.size(), rows * 4);
        for (std::size_t i = 0; i < restored.size(); ++i) {
            ASSERT_EQ(restored[i], value_at(i, 2)) << i;
        }
        EXPECT_NO_THROW(nd::require_file_unchanged(again));
    }
}

TEST(mapped_array_cut_test, text_records_of_a_cut_file_report_the_change)
{
    scratch_directory dir;
    const auto path = dir.file("text");
    std::string f;
    put<std::uint32_t>(f, 2);
    put<std::uint8_t>(f, 1);
    put<std::uint8_t>(f, 8);
    put<std::uint64_t>(f, 1);
    put<std::int64_t>(f, 2);
    put<std::uint8_t>(f, 11);
    const std::string first(3 * page, 'a');
    const std::string second = "second";
    put<std::uint64_t>(f, 16 + first.size() + second.size());
    put<std::uint64_t>(f, first.size());
    f += first;
    put<std::uint64_t>(f, second.size());
    f += second;
    write_bytes(path, f);
    const nd::array a = nd::load_array(path, true, true);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
    // The second record's length now reads as zero: an empty text, not a
    // crash, and the array tells that it is not the file's.
    const nd::array record = a[1];
    EXPECT_TRUE(record.data().empty());
    EXPECT_THROW(nd::require_file_unchanged(a), base::mapped_file_changed);
    // The record views the mapping: it tells so too.
    EXPECT_THROW(nd::require_file_unchanged(record), base::mapped_file_changed);
    // Arrays that hold no file: a record's text copied out, the null array.
    const nd::array copied =
        nd::adapt_buffer(base::read_buffer::copy_of(std::string_view(second)), icm::shape{6}, nd::dtype::str);
    EXPECT_NO_THROW(nd::require_file_unchanged(copied));
    EXPECT_NO_THROW(nd::require_file_unchanged(nd::array()));
}

// Rows, ranges and buffers over a mapping are the file's bytes as much as
// the whole array is: each tells the cut naming the file, also once the
// array it was taken from is gone, so that a reader holding only a slice
// (a partition of a graph index) still finds out.
TEST(mapped_array_cut_test, views_of_a_cut_file_report_the_change)
{
    struct view_case {
        const char* name;
        std::function<nd::array(const nd::array& whole, const std::string& path)> view;
    };
    const std::size_t rows = 1000;
    const std::vector<view_case> cases{
        {"a row", [](const nd::array& a, const std::string&) { return a[700]; }},
        {"a range", [](const nd::array& a, const std::string&) { return nd::range(a, 300, 900); }},
        {"a row of a range", [](const nd::array& a, const std::string&) { return nd::range(a, 300, 900)[5]; }},
        {"a range view",
         [](const nd::array& a, const std::string&) { return nd::impl::make_range_array(a, 300, 900); }},
        {"a range view of a range view",
         [](const nd::array& a, const std::string&) {
             return nd::impl::make_range_array(nd::impl::make_range_array(a, 100, 900), 10, 20);
         }},
        {"a row met by iteration", [](const nd::array& a, const std::string&) { return *a.begin(); }},
        {"the mapped bytes with a shape",
         [](const nd::array&, const std::string& path) {
             return nd::adapt_buffer(base::map_file(path).subspan(header_bytes, header_bytes + 64), icm::shape{4, 4},
                                     nd::dtype::float32);
         }},
        {"the mapped bytes as a flat buffer",
         [](const nd::array&, const std::string& path) {
             return nd::make_buffer_array(base::map_file(path).subspan(header_bytes, header_bytes + 64),
                                          nd::dtype::float32);
         }},
    };
    scratch_directory dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.file(std::string("view-") + c.name);
        write_bytes(path, rows_file(rows, 3));
        nd::array view;
        {
            const nd::array whole = nd::load_array(path, true);
            view = c.view(whole, path);
        }
        EXPECT_NO_THROW(nd::require_file_unchanged(view));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
        try {
            nd::require_file_unchanged(view);
            ADD_FAILURE() << "the cut went unnoticed";
        } catch (const base::mapped_file_changed& e) {
            EXPECT_EQ(std::string(e.what()), "The file '" + path + "' changed while it was mapped.");
        }
    }
    // The same views over bytes of the process's own hold no file.
    const nd::array owned = nd::adapt_buffer(base::read_buffer::adopt(rows_file(rows, 3).substr(header_bytes)),
                                             icm::shape{static_cast<std::int64_t>(rows), 4}, nd::dtype::float32);
    for (const auto& other : {owned, owned[3], nd::range(owned, 1, 9), nd::impl::make_range_array(owned, 1, 9)}) {
        EXPECT_NO_THROW(nd::require_file_unchanged(other));
    }
}

} // namespace
