/*
 * Checks byte buffers that share ownership of their storage, whether it came from an adopted
 * container, a copy or a mapped file. The tests compare data pointers and owner counts to tell
 * sharing from copying, then drop or change the source to see that the bytes remain. Ranges are
 * given as begin and end offsets, not as offset and length.
 */
#include "base/read_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.hpp"
#include "base/map_file.hpp"
#include "base/zeroed_buffer.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(read_buffer_test, adopting_a_container_keeps_its_bytes_in_place)
{
    std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    // The address is taken before the move, since bytes may not be relied on afterwards; an equal
    // address later proves that nothing was copied.
    const auto* original = bytes.data();
    const auto buffer = base::read_buffer::adopt(std::move(bytes));
    EXPECT_EQ(buffer.data(), original);
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_EQ(buffer[3], 4);

    auto zeros = base::make_zeroed_buffer(16);
    const auto* zeros_data = zeros.data();
    const auto zero_buffer = base::read_buffer::adopt(std::move(zeros));
    EXPECT_EQ(zero_buffer.data(), zeros_data);
}

TEST(read_buffer_test, copies_and_subspans_share_the_owner)
{
    const auto buffer = base::read_buffer::adopt(std::string("hello world"));
    const auto owners_before = buffer.owner().use_count();
    const auto copy = buffer;
    const auto word = buffer.subspan(6, 11);
    // The copy and the subspan each hold one reference to the same owner, hence two more than
    // before.
    EXPECT_EQ(buffer.owner().use_count(), owners_before + 2);
    EXPECT_EQ(copy.data(), buffer.data());
    EXPECT_EQ(word.as_string_view(), "world");
    EXPECT_EQ(word.data(), buffer.data() + 6);
    EXPECT_EQ(word.owner(), buffer.owner());
    EXPECT_TRUE(buffer.subspan(11, 11).empty());
}

TEST(read_buffer_test, subspan_out_of_range_is_refused)
{
    const auto buffer = base::read_buffer::copy_of(std::string_view("abc"));
    // With 3 bytes, the first range ends past the data and the second begins after its end.
    EXPECT_THROW(buffer.subspan(2, 4), base::exception);
    EXPECT_THROW(buffer.subspan(3, 2), base::exception);
    EXPECT_THROW(base::read_buffer().subspan(0, 1), base::exception);
    EXPECT_TRUE(base::read_buffer().subspan(0, 0).empty());
}

TEST(read_buffer_test, copy_of_owns_a_separate_copy)
{
    std::string text = "bytes";
    const auto buffer = base::read_buffer::copy_of(std::string_view(text));
    text[0] = 'X';
    EXPECT_EQ(buffer.as_string_view(), "bytes");
    EXPECT_TRUE(base::read_buffer::copy_of(std::string_view()).empty());
}

TEST(read_buffer_test, zeroed_buffer_holds_n_zero_bytes)
{
    for (std::size_t n : {0u, 1u, 4097u}) {
        const auto v = base::make_zeroed_buffer(n);
        ASSERT_EQ(v.size(), n);
        for (auto b : v) {
            ASSERT_EQ(b, 0);
        }
    }
}

TEST(map_file_test, maps_the_whole_file_and_outlives_its_removal)
{
    test_support::temp_dir dir;
    // The explicit length of 12 keeps the zero byte, at which a plain literal would be cut to
    // "mapped"; "bytes" then lies at 7 to 12.
    const auto path = dir.write("data.bin", std::string("mapped\0bytes", 12));
    auto buffer = base::map_file(path.string());
    ASSERT_EQ(buffer.size(), 12u);
    const auto tail = buffer.subspan(7, 12);
    // From here on tail alone keeps the mapping alive, and the file's name is removed before its
    // bytes are read.
    buffer = {};
    std::filesystem::remove(path);
    EXPECT_EQ(tail.as_string_view(), "bytes");
}

TEST(map_file_test, empty_file_gives_empty_buffer)
{
    test_support::temp_dir dir;
    const auto path = dir.write("empty", "");
    const auto buffer = base::map_file(path.string());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST(map_file_test, unmappable_paths_raise_mmap_failed)
{
    test_support::temp_dir dir;
    // A missing file and a directory must fail with the same message. An exception of another type
    // leaves the loop and fails the test.
    for (const auto& path : {(dir.path() / "missing").string(), dir.path().string()}) {
        try {
            base::map_file(path);
            ADD_FAILURE() << "mapped " << path;
        } catch (const base::mmap_failed& e) {
            EXPECT_EQ(std::string(e.what()), "Can't open file '" + path + "' for mmap.");
        }
    }
}

} // namespace
