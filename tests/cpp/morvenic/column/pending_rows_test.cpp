/*
 * Drives pending_rows through appends, replacements and removals, and checks what it hands back
 * against arrays built separately. In the first test every edit is applied to both the container
 * and a plain deque of single rows, and the two are compared after each step. Gathered ranges are
 * compared as serialised bytes with the same rows collected one by one. The later tests build
 * small fixed layouts and check when a gather shares the memory of the appended batches, by
 * comparing data addresses, and when it falls back to a dynamic array of rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icm/vector.hpp"
#include "morvenic/column/pending_rows.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using morvenic::impl::pending_rows;

// The dtype test passes 6 doubles with shape {2, width}, so changing this value also means
// changing that element count.
constexpr std::int64_t width = 3;

// `rows` rows of `width` floats; row r holds first + r, first + r + 0.25, ...
nd::array float_batch(std::int64_t rows, float first)
{
    icm::vector<float> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            // With first = 100, row 1 and column 2 give 100 + 1 + 0.5 = 101.5. Quarter steps at
            // these magnitudes are exact in a float, so the tests can compare with EXPECT_EQ and
            // need no tolerance.
            values.push_back(first + static_cast<float>(r) + 0.25f * static_cast<float>(c));
        }
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{rows, width});
}

nd::array float_row(float first)
{
    // Indexing takes the row out of its one-row batch, so it has the same values as row 0 of any
    // larger float_batch with the same `first`.
    return float_batch(1, first)[0];
}

// Flattens a row to its values, so comparisons made through it say nothing about shape; tests that
// care about shape check it separately.
std::vector<float> elements_of(const nd::array& row)
{
    const auto evaluated = nd::eval(row);
    std::vector<float> out;
    for (std::uint64_t i = 0; i < evaluated.volume(); ++i) {
        out.push_back(evaluated.value<float>(i));
    }
    return out;
}

// The serialised bytes of an array: what a datafile of these rows holds.
std::vector<std::uint8_t> serialized(const nd::array& rows)
{
    nd::byte_vector bytes;
    nd::serialize_array(rows, bytes);
    return {bytes.begin(), bytes.end()};
}

// The rows a plain deque of values would hold after the same edits.
using model = std::deque<nd::array>;

// Splits the batch along its first dimension, one deque entry a row, so the model never knows
// which rows arrived together.
void append_to_model(model& m, const nd::array& batch)
{
    for (std::uint64_t i = 0; i < batch.size(); ++i) {
        m.push_back(batch[i]);
    }
}

// Collects the half-open range [first, end) as a dynamic array of separate rows. This is the
// baseline whose serialised bytes a gather must match, whether or not the gather itself returns
// views.
nd::array model_gather(const model& m, std::size_t first, std::size_t end)
{
    icm::vector<nd::array> rows;
    for (auto i = first; i < end; ++i) {
        rows.push_back(m[i]);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// Checks both ways of reading rows, indexing and copy_rows, against the model. The size assertions
// come first so that neither loop indexes past the end; a fatal failure leaves just this helper,
// and the calling test carries on.
void expect_same_rows(const pending_rows& rows, const model& m)
{
    ASSERT_EQ(rows.size(), m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(elements_of(rows[i]), elements_of(m[i]));
    }
    const auto copies = rows.copy_rows(0, rows.size());
    ASSERT_EQ(copies.size(), m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(elements_of(copies[i]), elements_of(m[i]));
    }
}

enum class edit { batch, row, set, erase, erase_front };

// An edit::row step ignores n and the cases pass 0 there. For set and erase, n is an index into
// the rows as they stand at that step, after the earlier steps have moved them.
struct step {
    edit what;
    std::int64_t n; // rows of a batch, the row edited, or the rows dropped
};

// Every gather over every range gives the same datafile bytes as the rows
// one by one would.
void expect_same_gathers(const pending_rows& rows, const model& m)
{
    // Walks every non-empty range: 11 rows give 11 * 12 / 2 = 66 gathers. Empty ranges are not
    // tried here, and an empty model makes no gather at all.
    for (std::size_t first = 0; first < m.size(); ++first) {
        for (std::size_t end = first + 1; end <= m.size(); ++end) {
            SCOPED_TRACE("gather [" + std::to_string(first) + ", " + std::to_string(end) + ")");
            const auto gathered = rows.gather(first, end);
            ASSERT_EQ(gathered.size(), end - first);
            EXPECT_EQ(serialized(gathered), serialized(model_gather(m, first, end)));
            // A size for the rows is one every row of the range has, and it
            // is known exactly where the gather stacks views of batches.
            const auto bytes = rows.uniform_row_bytes(first, end);
            EXPECT_EQ(bytes.has_value(), !gathered.is_dynamic());
            if (bytes) {
                for (auto i = first; i < end; ++i) {
                    EXPECT_EQ(m[i].volume() * sizeof(float), *bytes) << "row " << i;
                }
            }
        }
    }
}

// Rows are compared after every step, so a failure points to the edit that caused it. The gathers
// over all ranges grow with the square of the row count and run once, on the final state of a
// case.
TEST(pending_rows, edits_keep_the_rows_a_deque_of_rows_would_hold)
{
    // Indices must be valid when their step runs. In "removed rows" 4 + 3 rows are appended:
    // erasing 4 takes the first row of the second batch, erasing 0 leaves 5 rows, and erasing 4
    // then takes the last one. In "everything mixed" the counts go 5, 6, 10, 10, 7, 6, 9, 8, so
    // the closing set of row 6 is in range. A front drop may ask for more rows than there are.
    const std::vector<std::pair<std::string, std::vector<step>>> cases = {
        {"batches only", {{edit::batch, 4}, {edit::batch, 2}, {edit::batch, 5}}},
        {"rows then batches", {{edit::row, 0}, {edit::row, 0}, {edit::batch, 3}, {edit::row, 0}, {edit::batch, 2}}},
        {"front drops inside and across batches",
         {{edit::batch, 4}, {edit::batch, 3}, {edit::erase_front, 2}, {edit::erase_front, 3}, {edit::batch, 2}}},
        {"front drop of everything, then more", {{edit::batch, 3}, {edit::erase_front, 9}, {edit::batch, 2}}},
        {"replaced rows split their batch", {{edit::batch, 4}, {edit::batch, 3}, {edit::set, 5}, {edit::set, 0}}},
        {"removed rows move the later ones down",
         {{edit::batch, 4}, {edit::batch, 3}, {edit::erase, 4}, {edit::erase, 0}, {edit::erase, 4}}},
        {"removing a whole one-row segment", {{edit::batch, 2}, {edit::row, 0}, {edit::batch, 2}, {edit::erase, 2}}},
        {"everything mixed",
         {{edit::batch, 5},
          {edit::row, 0},
          {edit::batch, 4},
          {edit::set, 2},
          {edit::erase_front, 3},
          {edit::erase, 1},
          {edit::batch, 3},
          {edit::erase_front, 1},
          {edit::set, 6}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        pending_rows rows;
        model m;
        // Grows by 100 with each edit that brings in values. The batches here have at most 5 rows,
        // so no two edits produce the same row and a misplaced row shows up as a wrong value.
        float next = 0;
        for (const auto& s : steps) {
            switch (s.what) {
            case edit::batch: {
                const auto batch = float_batch(s.n, next);
                next += 100;
                rows.append_batch(batch);
                append_to_model(m, batch);
                break;
            }
            case edit::row:
                // The row is built twice, so container and model hold separate arrays; `next` may
                // move on only after both calls.
                rows.push_back(float_row(next));
                m.push_back(float_row(next));
                next += 100;
                break;
            case edit::set:
                // Replacement values are negated, which keeps them apart from the appended ones:
                // with next = 200 the row is -200, -199.75, -199.5.
                rows.set(static_cast<std::size_t>(s.n), float_row(-next));
                m[static_cast<std::size_t>(s.n)] = float_row(-next);
                next += 100;
                break;
            case edit::erase:
                rows.erase(static_cast<std::size_t>(s.n));
                m.erase(m.begin() + s.n);
                break;
            case edit::erase_front: {
                rows.erase_front(static_cast<std::size_t>(s.n));
                // The container gets the raw count, but the model needs it clamped, as an iterator
                // past the end of a deque is undefined. Dropping 9 of 3 rows must therefore leave
                // both empty.
                const auto drop = std::min<std::size_t>(static_cast<std::size_t>(s.n), m.size());
                m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(drop));
                break;
            }
            }
            expect_same_rows(rows, m);
        }
        EXPECT_EQ(rows.empty(), m.empty());
        expect_same_gathers(rows, m);
    }
}

TEST(pending_rows, runs_of_whole_batches_gather_as_views_and_others_as_rows)
{
    pending_rows rows;
    // Kept in a variable, unlike the other batch, because its data address is compared below. The
    // layout is rows 0 to 3 from this batch, 4 to 6 from the second, and row 7 on its own.
    const auto first = float_batch(4, 0);
    rows.append_batch(first);
    rows.append_batch(float_batch(3, 100));
    rows.push_back(float_row(200));

    // Within one batch: a view of its bytes, not a copy.
    const auto inside = rows.gather(1, 3);
    ASSERT_TRUE(inside.is_contiguous());
    // The gather starts at row 1, so its data must begin 1 * 3 * 4 = 12 bytes into the batch.
    // Equal values would not rule out a copy; an equal address does.
    EXPECT_EQ(inside.data().data(), first.data().data() + 1 * width * sizeof(float));
    EXPECT_EQ(inside.shape(), (icm::shape{2, width}));

    // Across two batches: one array of fixed shape over both.
    const auto across = rows.gather(2, 6);
    // Rows 2 and 3 come from the first batch, 4 and 5 from the second, so across[2] is the second
    // batch's row 0.
    EXPECT_FALSE(across.is_dynamic());
    EXPECT_EQ(across.shape(), (icm::shape{4, width}));
    EXPECT_EQ(elements_of(across[2]), elements_of(float_batch(3, 100)[0]));

    // A row held on its own: the rows one by one, as before.
    const auto mixed = rows.gather(5, 8);
    // Rows 5 and 6 belong to a batch, yet the single row 7 in the range is enough to make the
    // whole result dynamic.
    EXPECT_TRUE(mixed.is_dynamic());
    EXPECT_EQ(elements_of(mixed[2]), elements_of(float_row(200)));
}

// A stack appended whole: its pieces' rows gather as views of the pieces, a
// piece stays readable once the stack itself is dropped, and an edit inside
// one piece leaves the rows of the others as they were.
TEST(pending_rows, a_stack_appended_whole_gathers_as_views_of_its_pieces)
{
    pending_rows rows;
    const auto a = float_batch(3, 0);
    const auto b = float_batch(2, 100);
    const auto c = float_batch(4, 200);
    {
        icm::vector<nd::array> pieces;
        pieces.push_back(a);
        pieces.push_back(b);
        pieces.push_back(c);
        // The stack is a temporary and `pieces` ends with this block, so the checks below run with
        // just a, b and c still named. They fill rows 0 to 2, 3 to 4 and 5 to 8.
        rows.append_batch(nd::stack(std::move(pieces)));
    }
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows.uniform_row_bytes(0, 9), width * sizeof(float));
    const auto inside = rows.gather(3, 5);
    ASSERT_TRUE(inside.is_contiguous());
    // Rows 3 and 4 are exactly b, so the view starts at b's first byte.
    EXPECT_EQ(inside.data().data(), b.data().data());
    const auto whole = rows.gather(0, 9);
    EXPECT_FALSE(whole.is_dynamic());
    EXPECT_EQ(elements_of(whole[4]), elements_of(b[1]));
    EXPECT_EQ(elements_of(whole[5]), elements_of(c[0]));

    // The order matters for the indices below: row 4, which is b[1], is replaced first, and
    // erasing row 0 then moves it to 3. The rows end up as a[1], a[2], b[0], the new row, then
    // c[0] to c[3].
    rows.set(4, float_row(-1));
    rows.erase(0);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(elements_of(rows[3]), elements_of(float_row(-1)));
    EXPECT_EQ(elements_of(rows[2]), elements_of(b[0]));
    EXPECT_EQ(elements_of(rows[7]), elements_of(c[3]));
    const auto tail = rows.gather(4, 8);
    ASSERT_TRUE(tail.is_contiguous());
    EXPECT_EQ(tail.data().data(), c.data().data());
}

TEST(pending_rows, batches_of_other_dtypes_or_shapes_gather_as_rows)
{
    pending_rows rows;
    rows.append_batch(float_batch(2, 0));
    rows.append_batch(
        nd::impl::make_vector_array_with_shape<double>(icm::vector<double>(6, 1.5), icm::shape{2, width}));
    rows.append_batch(nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(8, 2.0f), icm::shape{2, 4}));
    // Each range takes one row from either side of a batch boundary. Rows 1 and 2 differ in dtype
    // alone, rows 3 and 4 in both dtype and shape.
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {3, 5}}) {
        SCOPED_TRACE(std::to_string(first));
        const auto gathered = rows.gather(first, end);
        EXPECT_TRUE(gathered.is_dynamic());
        EXPECT_EQ(gathered.size(), end - first);
        model m;
        for (auto i = first; i < end; ++i) {
            // The model is filled from the container's own indexing, so this checks that gather
            // and operator[] agree, not the values themselves.
            m.push_back(rows[i]);
        }
        EXPECT_EQ(serialized(gathered), serialized(model_gather(m, 0, m.size())));
        EXPECT_FALSE(rows.uniform_row_bytes(first, end).has_value());
    }
    // Within one batch the rows have its row size: 3 floats, then 3 doubles.
    EXPECT_EQ(rows.uniform_row_bytes(0, 2), width * sizeof(float));
    EXPECT_EQ(rows.uniform_row_bytes(2, 4), width * sizeof(double));
    // An empty range has no size, even when it lies inside a batch.
    EXPECT_FALSE(rows.uniform_row_bytes(2, 2).has_value());
}

TEST(pending_rows, rows_without_elements_have_no_uniform_size)
{
    pending_rows rows;
    rows.append_batch(nd::impl::make_vector_array_with_shape<float>(icm::vector<float>{}, icm::shape{3, 0}));
    // Each row here would take 0 bytes, and the answer must be no value rather than a size of 0.
    EXPECT_FALSE(rows.uniform_row_bytes(0, 3).has_value());
}

} // namespace

namespace {

// The literal "<missing>" marks a row without a text, so it cannot be used as an ordinary text in
// these tests.
nd::array text_batch(const std::vector<std::string>& texts)
{
    nd::text_block_builder builder;
    for (const auto& text : texts) {
        if (text == "<missing>") {
            builder.push_missing();
        } else {
            builder.push(text);
        }
    }
    return builder.finish(nd::dtype::str);
}

} // namespace

// Rows of batches of texts gather as views of those batches, within one and
// across several, missing rows included: each text read in place is the text
// written and lies in its batch's own bytes.
TEST(pending_rows, rows_of_text_batches_gather_as_views_of_their_bytes)
{
    const std::vector<std::vector<std::string>> written = {
        {"alpha", "", "b"}, {"gamma", "<missing>", "delta epsilon"}, {"z"}};
    pending_rows rows;
    std::vector<nd::array> batches;
    std::vector<std::string> all;
    std::vector<std::size_t> batch_of;
    for (std::size_t b = 0; b < written.size(); ++b) {
        batches.push_back(text_batch(written[b]));
        rows.append_batch(batches.back());
        for (const auto& text : written[b]) {
            all.push_back(text);
            batch_of.push_back(b);
        }
    }
    // Seven rows lie in batches of 3, 3 and 1. The ranges cover everything, part of the first
    // batch, a run across the first two, and row 4 alone, which is the missing one.
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 7}, {1, 3}, {2, 6}, {4, 5}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        const auto gathered = rows.gather(first, end);
        ASSERT_EQ(gathered.size(), end - first);
        std::vector<std::string_view> texts(end - first);
        // A vector of char because std::vector<bool> packs its elements and has no bool array for
        // text_rows to write into.
        std::vector<char> missing(end - first);
        ASSERT_TRUE(nd::text_rows(gathered, 0, end - first, texts.data(), reinterpret_cast<bool*>(missing.data())));
        for (auto i = first; i < end; ++i) {
            SCOPED_TRACE(i);
            const bool absent = all[i] == "<missing>";
            EXPECT_EQ(missing[i - first] != 0, absent);
            if (absent) {
                continue;
            }
            EXPECT_EQ(texts[i - first], all[i]);
            std::string_view own[1];
            bool own_missing[1];
            const auto& batch = batches[batch_of[i]];
            // Turns the overall row into one within its batch by taking off the sizes of the
            // batches before it: row 5 becomes 5 - 3 = 2, "delta epsilon".
            std::size_t in_batch = i;
            for (std::size_t b = 0; b < batch_of[i]; ++b) {
                in_batch -= written[b].size();
            }
            ASSERT_TRUE(nd::text_rows(batch, in_batch, 1, own, own_missing));
            // Compares addresses, not characters: the gathered text must be the very bytes read
            // from the batch, which `batches` keeps alive.
            EXPECT_EQ(texts[i - first].data(), own[0].data());
        }
    }
}
