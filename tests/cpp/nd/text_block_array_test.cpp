// A column of texts kept as one byte block and row offsets, against the
// rows written: each row read as an array, the rows read in place, and the
// refusals past the rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using texts_model = std::vector<std::optional<std::string>>;

// An empty string is pushed as a text and only nullopt becomes a missing row, so the two stay
// distinct. The dtype of missing rows is given once, at finish, and holds for the whole block.
nd::array block_of(const texts_model& rows, nd::dtype missing_dtype = nd::dtype::str)
{
    nd::text_block_builder builder;
    builder.reserve(rows.size(), 0);
    for (const auto& row : rows) {
        if (row) {
            builder.push(*row);
        } else {
            builder.push_missing();
        }
    }
    // Missing rows count towards the size. The check has to come before finish, which empties the
    // builder.
    EXPECT_EQ(builder.size(), rows.size());
    return builder.finish(missing_dtype);
}

// Copies the bytes, so the result stays valid after a temporary row is gone.
std::string bytes_of(const nd::array& row)
{
    const auto data = row.data();
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The rows put an empty text next to a missing one and include bytes that are not UTF-8, lengths
// 23 and 24 on either side of the inline text limit, and an embedded NUL. That last text needs its
// explicit length 3, since a plain C string would end after "a".
const texts_model mixed = {
    std::string("alpha"),       std::string(),        std::nullopt,
    std::string(23, 'x'),       std::string(24, 'y'), std::string("\xff\xfe not UTF-8"),
    std::string("caf\xc3\xa9"), std::nullopt,         std::string(1000, 'z'),
    std::string("a\0b", 3),
};

TEST(text_block_array, every_row_reads_as_the_text_or_missing_value_written)
{
    // The missing dtype may show only on missing rows; the column itself reports str in both
    // rounds.
    for (const nd::dtype missing_dtype : {nd::dtype::str, nd::dtype::object}) {
        const nd::array a = block_of(mixed, missing_dtype);
        EXPECT_EQ(a.dtype(), nd::dtype::str);
        EXPECT_TRUE(a.is_dynamic());
        ASSERT_EQ(a.shape()[0], static_cast<std::int64_t>(mixed.size()));
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            SCOPED_TRACE(i);
            const nd::array row = a[i];
            // Missing rows have to leave the loop body here, because *mixed[i] below is undefined
            // for an empty optional.
            if (!mixed[i]) {
                EXPECT_TRUE(row.is_null_value());
                EXPECT_EQ(row.dtype(), missing_dtype);
                EXPECT_EQ(row.ndim(), 0);
                continue;
            }
            EXPECT_FALSE(row.is_null_value());
            EXPECT_EQ(row.dtype(), nd::dtype::str);
            EXPECT_EQ(row.ndim(), 0);
            EXPECT_EQ(bytes_of(row), *mixed[i]);
        }
    }
}

TEST(text_block_array, rows_read_in_place_are_the_texts_written)
{
    const nd::array a = block_of(mixed);
    // Every range, the empty ones and the whole column among them.
    for (std::uint64_t first = 0; first <= mixed.size(); ++first) {
        // first may equal the row count, where the only range left is the empty one, and that must
        // be accepted too.
        for (std::uint64_t count = 0; first + count <= mixed.size(); ++count) {
            // The extra slot gives data() real storage when count is 0. Flags start at 2, which
            // reads as missing, so a present row whose flag was never written fails the comparison
            // below. A vector of char is used because vector<bool> has no array of bool to point
            // to.
            std::vector<std::string_view> texts(count + 1);
            std::vector<char> missing(count + 1, 2);
            ASSERT_TRUE(nd::text_rows(a, first, count, texts.data(), reinterpret_cast<bool*>(missing.data())));
            for (std::uint64_t k = 0; k < count; ++k) {
                const auto& want = mixed[first + k];
                EXPECT_EQ(missing[k] != 0, !want.has_value()) << first + k;
                if (want) {
                    EXPECT_EQ(texts[k], *want) << first + k;
                }
            }
        }
    }
    std::string_view texts[2];
    bool missing[2];
    // With ten rows, two rows from row 9 run past the end and row 11 lies beyond it. text_rows
    // answers both with false, whereas a subscript past the end throws.
    EXPECT_FALSE(nd::text_rows(a, mixed.size() - 1, 2, texts, missing));
    EXPECT_FALSE(nd::text_rows(a, mixed.size() + 1, 1, texts, missing));
}

TEST(text_block_array, a_row_past_the_end_is_refused)
{
    const nd::array a = block_of({std::string("one")});
    EXPECT_THROW((void)a[1], nd::index_out_of_bounds);
}

TEST(text_block_array, a_finished_builder_starts_over_empty)
{
    nd::text_block_builder builder;
    builder.push("first");
    builder.push_missing();
    // The builder is used again after this, so first has to keep its rows independently of it.
    // They are read only once second exists, which would expose rows written over by the later
    // push.
    const nd::array first = builder.finish(nd::dtype::str);
    EXPECT_EQ(builder.size(), 0u);
    // The missing row of the first block must be forgotten as well, or "second" could be treated
    // as belonging to a block with missing rows.
    EXPECT_FALSE(builder.has_missing());
    builder.push("second");
    const nd::array second = builder.finish(nd::dtype::str);
    ASSERT_EQ(second.shape()[0], 1);
    EXPECT_EQ(bytes_of(second[0]), "second");
    EXPECT_FALSE(second[0].is_null_value());
    ASSERT_EQ(first.shape()[0], 2);
    EXPECT_EQ(bytes_of(first[0]), "first");
    EXPECT_TRUE(first[1].is_null_value());
}

TEST(text_block_array, blocks_join_into_one_block_of_their_rows)
{
    const texts_model head = {std::string("a"), std::nullopt};
    const texts_model tail = {std::string(), std::string(40, 'w'), std::nullopt};
    // The block without rows in the middle must neither add a row nor prevent the join. The result
    // has 2 + 3 = 5 rows, with row 2, the empty text, directly after the missing row 1.
    const std::vector<nd::array> pieces = {block_of(head), block_of({}), block_of(tail)};
    const auto joined = nd::join_text_blocks(pieces);
    ASSERT_TRUE(joined.has_value());
    texts_model all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    ASSERT_EQ(joined->shape()[0], static_cast<std::int64_t>(all.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const nd::array row = (*joined)[i];
        if (!all[i]) {
            EXPECT_TRUE(row.is_null_value());
            EXPECT_EQ(row.dtype(), nd::dtype::str);
        } else {
            EXPECT_EQ(bytes_of(row), *all[i]);
        }
    }
    // Blocks whose missing rows read differently, or another kind, do not join.
    EXPECT_FALSE(nd::join_text_blocks(std::vector<nd::array>{block_of(head), block_of(tail, nd::dtype::object)}));
    // An int64 scalar is not a text block, and one such piece is enough to refuse the whole join.
    EXPECT_FALSE(nd::join_text_blocks(std::vector<nd::array>{block_of(head), nd::array(std::int64_t{1})}));
    // No pieces at all gives no result, which differs from a piece that has no rows.
    EXPECT_FALSE(nd::join_text_blocks(std::vector<nd::array>{}));
}

} // namespace
