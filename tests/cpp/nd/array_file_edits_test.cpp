/*
 * Exercises removing and replacing rows of an array file by path, and judges the result from what
 * is on disk afterwards. Tests that edit an existing file start from five_rows in a scratch
 * directory, run the edit, then compare reloaded values, shapes, raw bytes or the number of
 * directory entries. Refused edits pass through refusal, which turns the exception into text that
 * can be compared. The last test needs no file and checks only how a full shape is derived.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array_file_test_support.hpp"
#include "eval_test_support.hpp"
#include "nd/files/array_file_edits.hpp"
#include "nd/files/array_file_writer.hpp"
#include "nd/kinds/raw_data_array.hpp"

namespace {

using nd::testing::file_bytes;
using nd::testing::make;
using nd::testing::scratch_directory;
using nd::testing::values_of;

// A 5-row file of int32 pairs: row r holds 10r and 10r + 1.
std::string five_rows(const scratch_directory& dir)
{
    const std::string path = dir.file("rows.arr");
    const nd::array a = make<std::int32_t>({0, 1, 10, 11, 20, 21, 30, 31, 40, 41}, icm::shape{5, 2});
    // The header carries the shape and dtype of the whole array, so it is written before the rows.
    // The callers reopen the path at once, so the writer is finished and closed before the path is
    // returned.
    nd::array_file_writer w(path);
    w.write_header(a.shape(), a.dtype(), 0);
    w.append(a);
    w.finish();
    w.close();
    return path;
}

// Returns the text of the nd::invalid_operation thrown by edit, or an empty string if nothing was
// thrown. An edit that goes through by mistake thus fails the comparison with its expected
// message, and an unrelated exception type escapes and fails the test.
std::string refusal(const std::function<void()>& edit)
{
    try {
        edit();
    } catch (const nd::invalid_operation& e) {
        return e.what();
    }
    return "";
}

TEST(array_file_edits, removed_rows_are_gone_after_reopening)
{
    struct removal {
        std::vector<std::int64_t> indices;
        // The surviving values, flattened row by row, two per row.
        std::vector<std::int32_t> left;
    };
    // The indices {3, 1} are deliberately out of order: rows 0, 2 and 4 must remain. Removing all
    // five rows must leave a loadable file of shape {0, 2}, and an empty list must change no
    // values.
    const std::vector<removal> cases = {
        {{3, 1}, {0, 1, 20, 21, 40, 41}},
        {{0}, {10, 11, 20, 21, 30, 31, 40, 41}},
        {{4}, {0, 1, 10, 11, 20, 21, 30, 31}},
        {{0, 1, 2, 3, 4}, {}},
        {{}, {0, 1, 10, 11, 20, 21, 30, 31, 40, 41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.indices));
        scratch_directory dir;
        const std::string path = five_rows(dir);
        // The edit takes a vector it may reorder, while the case is const, so it works on a copy.
        auto indices = c.indices;
        nd::remove_array_file_rows(path, indices);
        // Sorting the caller's indices is part of the expected behaviour: {3, 1} must come back as
        // {1, 3}.
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
        // Only the edited file may remain; a leftover temporary file would make this 2.
        EXPECT_EQ(dir.entries(), 1u);
        for (const bool mapped : {true, false}) {
            const nd::array a = nd::load_array(path, mapped);
            // Two values make a row, so six values left give the shape {3, 2}.
            EXPECT_EQ(a.shape(), (icm::shape{static_cast<std::int64_t>(c.left.size() / 2), 2}));
            EXPECT_EQ(values_of<std::int32_t>(a), c.left);
        }
    }
}

// Row k of the values goes to the k-th smallest index, not to the k-th index as given. With
// indices {4, 0}, the first pair (-1, -2) lands in row 0 and the second pair (-3, -4) in row 4.
TEST(array_file_edits, replaced_rows_land_at_the_sorted_indices)
{
    struct replacement {
        std::vector<std::int64_t> indices;
        nd::array values;
        std::vector<std::int32_t> result;
    };
    const std::vector<replacement> cases = {
        {{4, 0}, make<std::int32_t>({-1, -2, -3, -4}, icm::shape{2, 2}), {-1, -2, 10, 11, 20, 21, 30, 31, -3, -4}},
        {{2}, make<std::int32_t>({7, 7}, icm::shape{1, 2}), {0, 1, 10, 11, 7, 7, 30, 31, 40, 41}},
        {{}, make<std::int32_t>({}, icm::shape{0, 2}), {0, 1, 10, 11, 20, 21, 30, 31, 40, 41}},
        // More indices than rows: the extra indices are not used.
        {{3, 1}, make<std::int32_t>({5, 6}, icm::shape{1, 2}), {0, 1, 5, 6, 20, 21, 30, 31, 40, 41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.indices));
        scratch_directory dir;
        const std::string path = five_rows(dir);
        auto indices = c.indices;
        nd::replace_array_file_rows(path, c.values, indices);
        EXPECT_EQ(dir.entries(), 1u);
        const nd::array a = nd::load_array(path, false);
        // Replacing never changes the number of rows, even when fewer values than indices are
        // given.
        EXPECT_EQ(a.shape(), (icm::shape{5, 2}));
        EXPECT_EQ(values_of<std::int32_t>(a), c.result);
    }
}

TEST(array_file_edits, a_failed_edit_leaves_the_file_and_no_debris)
{
    // The pair fits a row of the file exactly, so in the case that uses it the index is the only
    // fault. The triple differs from it in width alone, the floats in dtype alone.
    const nd::array pair = make<std::int32_t>({9, 9}, icm::shape{1, 2});
    const nd::array triple = make<std::int32_t>({9, 9, 9}, icm::shape{1, 3});
    const nd::array floats = make<float>({9, 9}, icm::shape{1, 2});
    // Shared by the cases with repeated or too many indices: they are refused because the data
    // would exceed the declared array, not by a message that names the duplicate.
    const std::string more = "Invalid Operation: Trying to write more data, than the actual array requires.";
    struct failure {
        const char* what;
        // Takes the path as a parameter because the file is created only later, once for each case
        // in the loop.
        std::function<void(const std::string&)> edit;
        std::string message;
    };
    const std::vector<failure> cases = {
        {"remove past the end",
         [](const std::string& p) {
             // Rows run from 0 to 4, so 5 is the first invalid index, although the message prints
             // it as the end of the range.
             std::vector<std::int64_t> i{5};
             nd::remove_array_file_rows(p, i);
         },
         "Invalid Operation: Index 5 is out of range [0-5]"},
        {"remove a negative index",
         [](const std::string& p) {
             // One valid index beside the bad one: the edit must be refused as a whole, without
             // removing row 2.
             std::vector<std::int64_t> i{2, -1};
             nd::remove_array_file_rows(p, i);
         },
         "Invalid Operation: Index -1 is out of range [0-5]"},
        {"remove an index twice",
         [](const std::string& p) {
             std::vector<std::int64_t> i{2, 2};
             nd::remove_array_file_rows(p, i);
         },
         more},
        {"remove more indices than rows",
         [](const std::string& p) {
             std::vector<std::int64_t> i{0, 0, 0, 0, 0, 0, 0};
             nd::remove_array_file_rows(p, i);
         },
         more},
        {"replace past the end",
         [&](const std::string& p) {
             std::vector<std::int64_t> i{7};
             nd::replace_array_file_rows(p, pair, i);
         },
         "Invalid Operation: Index 7 is out of range [0-5]"},
        {"replace with a row of another shape",
         [&](const std::string& p) {
             std::vector<std::int64_t> i{1};
             nd::replace_array_file_rows(p, triple, i);
         },
         "Invalid Operation: Shape mismatch of the sub array and main array during write."},
        {"replace with another dtype",
         [&](const std::string& p) {
             std::vector<std::int64_t> i{1};
             nd::replace_array_file_rows(p, floats, i);
         },
         "Invalid Operation: Can't write an array of dtype float32 into an array of dtype int32."},
        {"replace one index twice",
         [&](const std::string& p) {
             std::vector<std::int64_t> i{1, 1};
             nd::replace_array_file_rows(p, make<std::int32_t>({8, 8, 9, 9}, icm::shape{2, 2}), i);
         },
         more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory dir;
        const std::string path = five_rows(dir);
        // Taken before the edit, so the comparison below covers the header as well as the rows.
        const std::string before = file_bytes(path);
        EXPECT_EQ(refusal([&] { c.edit(path); }), c.message);
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(dir.entries(), 1u);
    }
}

TEST(array_file_edits, a_missing_file_is_refused_before_anything_is_written)
{
    scratch_directory dir;
    std::vector<std::int64_t> indices{0};
    EXPECT_EQ(refusal([&] { nd::remove_array_file_rows(dir.file("none"), indices); }),
              "Invalid Operation: Can't open specified file for reading.");
    // The directory started empty, so no output file may have been created before the input was
    // found missing.
    EXPECT_EQ(dir.entries(), 0u);
}

// A mapping opened before the edit must go on showing the old rows. If the edit rewrote the mapped
// file in place, row 0 of the earlier array could turn into 30, 31, the first row that survives.
TEST(array_file_edits, a_mapped_reader_keeps_the_array_it_opened)
{
    scratch_directory dir;
    const std::string path = five_rows(dir);
    const nd::array before = nd::load_array(path, true);
    std::vector<std::int64_t> indices{0, 1, 2};
    nd::remove_array_file_rows(path, indices);
    EXPECT_EQ(values_of<std::int32_t>(before[0]), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(nd::load_array(path, true).shape(), (icm::shape{2, 2}));
}

TEST(array_file_edits, full_shape_of_dynamic_arrays_takes_row_zero)
{
    const nd::array dynamic = nd::testing::dynamic_of(
        {make<std::int32_t>({1, 2, 3}, icm::shape{3}), make<std::int32_t>({4, 5, 6}, icm::shape{3})});
    // The leading 2 counts the rows and the 3 comes from the first row's own shape. An array that
    // is not dynamic, as in the next check, gives its shape unchanged.
    EXPECT_EQ(nd::impl::full_shape(dynamic), (icm::shape{2, 3}));
    EXPECT_EQ(nd::impl::full_shape(make<float>({1, 2}, icm::shape{1, 2})), (icm::shape{1, 2}));
}

} // namespace
