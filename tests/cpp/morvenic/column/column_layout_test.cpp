// The parts of the column layer that need no container: piece sizes and cut
// points, storage prefixes, the empty value, the datafile registration with
// its weights and size estimates, and the range-map edits of the write path.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/column/block_writer.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/column/pending_rows.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

using morvenic::impl::cut_into_pieces;
using morvenic::impl::piece_cut_points;

// A one-dimensional array of `count` float32 elements, so one value weighs 4 * count bytes. The
// piece size tests steer the weight of a row through this count, and zero gives a value without
// elements.
nd::array floats(std::size_t count)
{
    return nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(count, 0.5f),
                                                         icm::shape{static_cast<std::int64_t>(count)});
}

morvenic_core::type int64_column()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

morvenic_core::type vectors(std::int64_t size)
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{size}));
}

// The cuts are positions relative to the first new value, not to the start of the pending rows.
// Two neighbouring entries bound one piece, so a lone 0 means that nothing is written.
struct cut_case {
    std::uint64_t pending;
    std::uint64_t first_new;
    std::uint64_t rows;
    std::vector<std::int64_t> cuts;
};

TEST(piece_cuts, cut_new_values_into_pieces_of_a_given_row_count)
{
    // In the case 8, 3, 2 there are 8 - 3 = 5 new values, cut at 0, 2, 4 and 5. The last piece may
    // be shorter than the row count, and a row count above the number of values gives a single
    // piece.
    const std::vector<cut_case> cases = {
        {5, 0, 2, {0, 2, 4, 5}},
        {6, 0, 2, {0, 2, 4, 6}},
        {3, 0, 10, {0, 3}},
        // Values of earlier flushes before the new ones are not cut.
        {8, 3, 2, {0, 2, 4, 5}},
        // Nothing new, or fewer values than the first new position: no piece.
        {4, 4, 2, {0}},
        {2, 4, 2, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + "/" + std::to_string(c.first_new) + "/" + std::to_string(c.rows));
        EXPECT_EQ(piece_cut_points(c.pending, c.first_new, c.rows), c.cuts);
    }
}

// `whole_only` marks an intermediate write: the tail stays pending so that later values can still
// fill it. With the flag off, the cuts run up to `count` and nothing stays behind.
struct whole_case {
    std::uint64_t count;
    std::uint64_t rows;
    bool whole_only;
    std::vector<std::int64_t> cuts;
};

TEST(piece_cuts, intermediate_writes_keep_the_last_piece_back)
{
    // With whole_only a piece is cut when more values follow it. 10 values in pieces of 4 give two
    // pieces and leave 2 behind, while 8 values give one piece, because the second full one has
    // nothing after it yet.
    const std::vector<whole_case> cases = {
        {10, 4, false, {0, 4, 8, 10}},
        {10, 4, true, {0, 4, 8}},
        // Two full pieces: only the first is written.
        {8, 4, true, {0, 4}},
        {3, 4, true, {0}},
        // Without a whole piece, 2,000,000 values are written all the same.
        {2'500'000, 3'000'000, true, {0, 2'000'000}},
        {1'999'999, 3'000'000, true, {0}},
        {6000, 2604, true, {0, 2604, 5208}},
        {6000, 2604, false, {0, 2604, 5208, 6000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.rows) + (c.whole_only ? " whole" : ""));
        EXPECT_EQ(cut_into_pieces(c.count, c.rows, c.whole_only), c.cuts);
    }
}

TEST(piece_size, a_byte_budget_is_divided_by_the_sampled_value_size)
{
    morvenic::impl::pending_rows values;
    for (int i = 0; i < 300; ++i) {
        values.push_back(floats(768));
    }
    // 8,000,000 bytes over 768 float32 elements of 4 bytes.
    EXPECT_EQ(morvenic::impl::rows_per_piece(vectors(768), values, 0, values.size()), 2604u);
    // Only the new values are sampled.
    morvenic::impl::pending_rows after_old;
    // This old value weighs 8 bytes against 3072 for the new ones. If it were sampled, the average
    // could fall and the result rise above 2604, so the equality below shows that the sampling
    // starts at position 1.
    after_old.push_back(floats(2));
    for (int i = 0; i < 300; ++i) {
        after_old.push_back(floats(768));
    }
    // The last argument is the number of new values, not an end position, hence the size minus the
    // one old value.
    EXPECT_EQ(morvenic::impl::rows_per_piece(vectors(768), after_old, 1, after_old.size() - 1), 2604u);
    // No more values than samples: each counts once, for the exact average
    // (8, 16 and 24 bytes: 16); drawn at random, most draws miss it.
    morvenic::impl::pending_rows few;
    for (const std::int64_t elements : {2, 4, 6}) {
        few.push_back(floats(elements));
    }
    // 8,000,000 bytes divided by the average of 16 give 500,000 rows.
    EXPECT_EQ(morvenic::impl::rows_per_piece(vectors(768), few, 0, few.size()), 500'000u);
}

TEST(piece_size, batches_of_one_row_shape_divide_the_budget_by_their_row_size)
{
    // `first` is a row position counted through all the batches, not the index of a batch. In the
    // last case 4 skips the four rows of the first batch, so the second batch alone decides the
    // result.
    struct batch_case {
        std::string name;
        morvenic_core::type column;
        std::vector<nd::array> batches;
        std::uint64_t first;
        std::uint64_t rows;
    };
    // The leading axis holds the rows and the second one the elements of a row, so append_batch
    // adds `count` rows of `width` floats each.
    const auto float_rows = [](std::int64_t count, std::int64_t width) {
        return nd::impl::make_vector_array_with_shape<float>(
            icm::vector<float>(static_cast<std::size_t>(count * width), 0.5f), icm::shape{count, width});
    };
    // With a single axis each row is a scalar of 8 bytes, and 8,000,000 / 8 gives the 1,000,000
    // rows expected below.
    const auto int64_rows = [](std::int64_t count) {
        return nd::impl::make_vector_array_with_shape<std::int64_t>(
            icm::vector<std::int64_t>(static_cast<std::size_t>(count), 7), icm::shape{count});
    };
    const std::vector<batch_case> cases = {
        // 8,000,000 bytes over rows of 768 float32 elements of 4 bytes.
        {"one batch of vectors", vectors(768), {float_rows(300, 768)}, 0, 2604},
        {"vectors over three batches",
         vectors(768),
         {float_rows(7, 768), float_rows(1, 768), float_rows(50, 768)},
         0,
         2604},
        // 8-byte scalars, as a result's number column holds them.
        {"a batch of scalars", int64_column(), {int64_rows(100)}, 0, 1'000'000},
        // Rows without elements weigh their item size, as drawn ones do.
        {"rows without elements", vectors(0), {float_rows(5, 0)}, 0, 2'000'000},
        // Only the new rows count: the first batch's narrower rows are old.
        {"after older rows of another shape", vectors(768), {float_rows(4, 2), float_rows(20, 768)}, 4, 2604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morvenic::impl::pending_rows values;
        for (const auto& batch : c.batches) {
            values.append_batch(batch);
        }
        EXPECT_EQ(morvenic::impl::rows_per_piece(c.column, values, c.first, values.size() - c.first), c.rows);
    }
}

// Rows of blocks of texts are weighed by their texts' bytes in place: the
// rows per piece are those the same rows give drawn as arrays one by one,
// with empty, missing, inline and longer, multi-byte texts among them, over
// several blocks, after older rows and after a row was replaced.
TEST(piece_size, texts_of_a_block_weigh_what_their_rows_drawn_one_by_one_weigh)
{
    // Builds one block from a list of texts. The literal "<missing>" is a marker that becomes a
    // missing row, so a case can't use it as an ordinary text.
    const auto block = [](const std::vector<std::string>& texts) {
        nd::text_block_builder builder;
        for (const auto& text : texts) {
            if (text == "<missing>") {
                builder.push_missing();
            } else {
                builder.push(text);
            }
        }
        return builder.finish(nd::dtype::str);
    };
    const std::string longer(40, 'q');
    // The escaped text holds two characters in five bytes, which would tell a weight by characters
    // from one by bytes. Each inner list becomes a block of its own, so the cases with two lists
    // also cross a block border.
    const std::vector<std::vector<std::vector<std::string>>> cases = {
        {{"a", "bb", "ccc"}},
        {{"", "<missing>", "\xc3\xa9\xe6\xbc\xa2", longer, "tail"}, {"x", longer + longer}},
        {{"", ""}, {"<missing>"}},
        {{"", "", ""}},
        // More rows than are drawn, all of one size: every draw weighs it.
        {std::vector<std::string>(150, "fives"), {"other"}},
        {{"only old rows before", "y"}, {"zz", longer}},
    };
    const morvenic_core::type text{morvenic_core::text_type{}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        morvenic::impl::pending_rows values;
        // `edited` gets the same blocks as `values` and then has its row 0 replaced. Its first
        // block can no longer be weighed in place, so both ways of weighing are compared with the
        // rows drawn one by one.
        morvenic::impl::pending_rows edited;
        for (const auto& texts : cases[c]) {
            values.append_batch(block(texts));
            edited.append_batch(block(texts));
        }
        edited.set(0, nd::array::inline_value(nd::dtype::str, std::string_view("replaced")));
        // The last case, index 5, treats the two rows of its first block as old. The index is
        // fixed here, so a case inserted before it must move this number as well. In that case the
        // replaced row 0 lies among the old rows.
        const std::uint64_t first = c == 5 ? 2 : 0;
        for (const auto* pending : {&values, &edited}) {
            // The reference result comes from the overload that takes plain arrays. Each pending
            // row is read out through the index operator, starting at the same first new row.
            std::vector<nd::array> rows;
            for (auto i = first; i < pending->size(); ++i) {
                rows.push_back((*pending)[i]);
            }
            EXPECT_EQ(morvenic::impl::rows_per_piece(text, *pending, first, pending->size() - first),
                      morvenic::impl::rows_per_piece(text, rows));
        }
    }
    // A row's bytes in place are its array's element count; a missing row,
    // and every row of a block one of whose rows was replaced, has none.
    morvenic::impl::pending_rows values;
    // The first block holds rows 0 and 1, the second one row 2. Replacing row 0 therefore touches
    // the first block and leaves the second as it was.
    values.append_batch(block({"abc", "<missing>"}));
    values.append_batch(block({longer}));
    // The new text equals the old one, yet the block still loses its bytes in place: what counts
    // is that a row was replaced, not whether its content changed.
    values.set(0, nd::array::inline_value(nd::dtype::str, std::string_view("abc")));
    EXPECT_FALSE(values.text_bytes(0).has_value());
    EXPECT_FALSE(values.text_bytes(1).has_value());
    EXPECT_EQ(values.text_bytes(2), values[2].volume());
    EXPECT_EQ(values.text_bytes(2), 40u);
    // Texts of 8, 16 and 24 bytes: 16 on average.
    morvenic::impl::pending_rows sized;
    sized.append_batch(block({std::string(8, 'a'), std::string(16, 'b'), std::string(24, 'c'), ""}));
    EXPECT_EQ(morvenic::impl::rows_per_piece(text, sized, 0, sized.size()), 500'000u);
}

// An average of zero bytes could not divide the budget. Each empty value therefore counts as one
// float32 item of 4 bytes, and 8,000,000 / 4 gives 2,000,000 rows.
TEST(piece_size, values_without_elements_weigh_their_item_size)
{
    morvenic::impl::pending_rows values;
    for (int i = 0; i < 5; ++i) {
        values.push_back(floats(0));
    }
    EXPECT_EQ(morvenic::impl::rows_per_piece(vectors(0), values, 0, values.size()), 2'000'000u);
}

TEST(piece_size, a_row_limit_is_taken_as_it_is)
{
    morvenic_core::generic_type record;
    record.element_type = nd::type(nd::dtype::int64, icm::shape{});
    // The limit is given in rows, so the weight of the values plays no part. The byte budget would
    // give 8,000,000 / 8 = 1,000,000 rows for these scalars, and the three pending values don't
    // lower the limit either.
    record.format = {morvenic_core::chunked_storage{}, {1000, morvenic_core::chunk_unit::rows}};
    morvenic::impl::pending_rows values;
    for (int i = 0; i < 3; ++i) {
        values.push_back(nd::array(std::int64_t{1}));
    }
    EXPECT_EQ(morvenic::impl::rows_per_piece(morvenic_core::type(record), values, 0, values.size()), 1000u);
}

// The ids sit on both sides of each point where the prefix grows by a digit: 35 is the last
// one-digit id and 1295 = 35 * 36 + 35 the last with two. Digits above 9 are lower-case letters,
// and the prefix is not padded.
TEST(storage_prefix, is_the_column_id_in_base_36)
{
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "0/"}, {35, "z/"}, {36, "10/"}, {1295, "zz/"}, {1296, "100/"}};
    for (const auto& [id, prefix] : cases) {
        EXPECT_EQ(morvenic::column_storage_prefix(id), prefix) << id;
    }
}

TEST(empty_value, has_the_element_rank_with_every_extent_zero)
{
    // The type is given a rank of 2 and no extents, and the empty value turns that rank into two
    // zero extents. A text has rank 0, so below there is no extent to set to zero.
    const auto matrix =
        morvenic::impl::empty_array_of_type(morvenic_core::type::make_generic(nd::type(nd::dtype::float32, 2)));
    EXPECT_EQ(matrix.dtype(), nd::dtype::float32);
    EXPECT_EQ(matrix.shape(), (icm::shape{0, 0}));
    const auto words = morvenic::impl::empty_array_of_type(morvenic_core::type::make_text());
    EXPECT_EQ(words.dtype(), nd::dtype::str);
    EXPECT_EQ(words.ndim(), 0);
    // A link reads as its target's element.
    const auto linked = morvenic::impl::empty_array_of_type(
        morvenic_core::type::make_link(morvenic_core::type::make_generic(nd::type(nd::dtype::uint8, 3))));
    EXPECT_EQ(linked.dtype(), nd::dtype::uint8);
    EXPECT_EQ(linked.shape(), (icm::shape{0, 0, 0}));
}

// A datafile with chosen rows, size and format and an otherwise empty header. Rows come before
// bytes, and as both are integers, swapped literals would still compile and falsify the estimates.
morvenic_core::datafile stored_file(std::int32_t rows, std::uint64_t bytes, morvenic_core::datafile_format format,
                                    const std::string& path = "f")
{
    return morvenic_core::datafile(storage::resource_meta{path, bytes, {}, ""}, nd::header_info{}, std::move(format),
                                   rows);
}

// The weight is the factor by which stored bytes are multiplied in the size estimates further
// down. File size and row count are the same in each case, so the differences come from the format
// alone.
TEST(datafile_weight, follows_the_layout_and_its_compressions)
{
    const nd::type element(nd::dtype::uint8, icm::shape{});
    struct weight_case {
        morvenic_core::datafile_format format;
        float weight;
    };
    // Chunk files with both codec numbers set weigh 100, just as those with neither. The zeros
    // that give 100 in a chunk file give 20 in the sequence format with its last flag set, so the
    // numbers can't be read without the layout.
    const std::vector<weight_case> cases = {
        {morvenic_core::chunk_datafile_format_v2{element}, 1.0f},
        {morvenic_core::chunk_datafile_format{element, 0, 1, false}, 20.0f}, // png samples
        {morvenic_core::chunk_datafile_format{element, 18, 0, false}, 1.0f}, // zstd chunks
        {morvenic_core::chunk_datafile_format{element, 18, 18, false}, 100.0f},
        {morvenic_core::chunk_datafile_format{element, 0, 0, false}, 100.0f},
        {morvenic_core::chunk_datafile_sequence_format{element, 0, 0, true}, 20.0f},
        {morvenic_core::video_datafile_format{element, 3}, 20.0f},
        {morvenic_core::video_datafile_format{element, 0}, 100.0f},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FLOAT_EQ(morvenic::impl::datafile_weight(stored_file(1, 1, cases[i].format)), cases[i].weight) << i;
    }
}

TEST(column_view_sizes, come_from_the_registered_datafiles)
{
    // The weak pointer to the container is empty, so these sizes must come from the view's own
    // datafile index. Without files the largest chunk size is 0 rather than a division by a count
    // of zero.
    const auto view = std::make_shared<morvenic::column_view>(1, int64_column(),
                                                              std::weak_ptr<morvenic::impl::data_container_base>());
    EXPECT_EQ(view->chunks_count(), 0);
    EXPECT_TRUE(view->chunk_boundaries().empty());
    EXPECT_EQ(view->estimated_bytes(), 0);
    EXPECT_EQ(view->max_chunk_size(), 0);

    const nd::type element(nd::dtype::int64, icm::shape{});
    const std::vector<morvenic_core::datafile> first{
        stored_file(60, 400, morvenic_core::chunk_datafile_format_v2{element}),
        stored_file(40, 600, morvenic_core::chunk_datafile_format{element})};
    // 7 is the key of the block and 0 the first row within it. The two files follow each other
    // there, 60 and 40 rows, so the block ends at row 100.
    morvenic::impl::register_datafiles(view->datafile_index(), 7, 0, first);
    const std::vector<morvenic_core::datafile> second{
        stored_file(50, 0, morvenic_core::chunk_datafile_format_v2{element}, "")};
    morvenic::impl::register_datafiles(view->datafile_index(), 9, 0, second);
    // Weights 1, 100 and 1 over 1000 bytes: 1000 * 102 / 3.
    EXPECT_EQ(view->chunks_count(), 3);
    // The boundaries hold one running row total per block, not per file: 100 after block 7 and 100
    // + 50 = 150 after block 9, although three files are registered.
    EXPECT_EQ(view->chunk_boundaries(), (std::vector<std::int64_t>{100, 150}));
    // The file of zero bytes still counts in the average weight. Without it the estimate would be
    // 1000 * 101 / 2 = 50500.
    EXPECT_EQ(view->estimated_bytes(), 34000);
    // The result is the estimate spread evenly over the files, rounded down to 11333, and not the
    // size of the largest file.
    EXPECT_EQ(view->max_chunk_size(), 34000 / 3);

    view->reset();
    EXPECT_EQ(view->chunks_count(), 0);
    EXPECT_EQ(view->datafile_index().rewritten_count(), 0u);
}

TEST(column_view_sizes, weigh_object_values_four_times)
{
    const nd::type element(nd::dtype::int64, icm::shape{});
    const std::vector<morvenic_core::datafile> files{
        stored_file(1, 400, morvenic_core::chunk_datafile_format_v2{element}),
        stored_file(1, 600, morvenic_core::chunk_datafile_format{element})};
    // The two weights average (1 + 100) / 2 = 50.5, which over 1000 bytes gives 50500. The dict
    // column multiplies this by four to 202000, and the size per chunk is half of it in both
    // cases, as there are two files.
    for (const auto& [column_type, expected] : std::vector<std::pair<morvenic_core::type, std::int64_t>>{
             {int64_column(), 50500}, {morvenic_core::type(morvenic_core::dict_type{}), 202000}}) {
        const auto view = std::make_shared<morvenic::column_view>(1, column_type,
                                                                  std::weak_ptr<morvenic::impl::data_container_base>());
        morvenic::impl::register_datafiles(view->datafile_index(), 7, 0, files);
        EXPECT_EQ(view->estimated_bytes(), expected);
        EXPECT_EQ(view->max_chunk_size(), expected / 2);
    }
}

// Registering a second file at an occupied first row keeps the first file, but the totals still
// grow: 10 + 20 bytes and 4 + 4 rows. covered_rows goes by the files held and stays at 4, so it
// can differ from row_count.
TEST(datafile_registration, keeps_a_file_already_registered_at_a_first_row)
{
    morvenic::impl::column_datafiles index;
    const nd::type element(nd::dtype::int64, icm::shape{});
    const std::vector<morvenic_core::datafile> first{
        stored_file(4, 10, morvenic_core::chunk_datafile_format_v2{element}, "a")};
    const std::vector<morvenic_core::datafile> again{
        stored_file(4, 20, morvenic_core::chunk_datafile_format_v2{element}, "b")};
    morvenic::impl::register_datafiles(index, 3, 0, first);
    morvenic::impl::register_datafiles(index, 3, 0, again);
    EXPECT_EQ(index.blocks.at(3).datafiles.at(0)->path, "a");
    EXPECT_EQ(index.total_bytes, 30u);
    EXPECT_EQ(index.blocks.at(3).row_count, 8u);
    EXPECT_EQ(morvenic::impl::covered_rows(index.blocks.at(3)), 4u);
}

using value_map = icm::range_map<std::uint64_t, int>;

// Each value equals the key it was set under. After an edit, a lookup thus shows which original
// entry ended up at a key. Consecutive keys join into one run.
value_map map_of(std::initializer_list<std::uint64_t> keys)
{
    value_map map;
    for (const auto key : keys) {
        map.set(key, static_cast<int>(key));
    }
    return map;
}

// Reduces a map to pairs of first key and run length, so that the tests compare how the runs are
// split and not just which keys exist.
std::vector<std::pair<std::uint64_t, std::size_t>> runs_of(const value_map& map)
{
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;
    for (const auto& [first, values] : map.runs) {
        runs.emplace_back(first, values.size());
    }
    return runs;
}

TEST(range_map_edits, extract_takes_the_first_values_and_splits_a_run)
{
    auto source = map_of({10, 11, 12, 13, 14, 20, 21, 30});
    // Six values take the whole run 10 to 14 and the first value of the run at 20. What is left of
    // that run must start at 21, and the two sizes must still add up to 8.
    auto taken = morvenic::impl::extract_first(source, 6);
    EXPECT_EQ(runs_of(taken), (std::vector<std::pair<std::uint64_t, std::size_t>>{{10, 5}, {20, 1}}));
    EXPECT_EQ(runs_of(source), (std::vector<std::pair<std::uint64_t, std::size_t>>{{21, 1}, {30, 1}}));
    EXPECT_EQ(taken.size, 6u);
    EXPECT_EQ(source.size, 2u);
    EXPECT_EQ(*source.find(21), 21);
}

TEST(range_map_edits, erasing_keys_splits_the_runs_they_cut)
{
    auto map = map_of({1, 2, 3, 4, 5, 8, 9});
    // The end key is exclusive: 3, 4, 5 and 8 go, while 9 stays. The first run keeps its head and
    // the second its tail, which must be filed under the new first key 9 with its value intact.
    morvenic::impl::erase_keys(map, std::uint64_t{3}, std::uint64_t{9});
    EXPECT_EQ(runs_of(map), (std::vector<std::pair<std::uint64_t, std::size_t>>{{1, 2}, {9, 1}}));
    EXPECT_EQ(map.size, 3u);
    EXPECT_EQ(*map.find(9), 9);
}

// Keys 5 and 6 become 4 and 5, while 2 lies before the range and 40 beyond it, so both stay. Key 4
// is free here, so the moved run lands on no existing entry.
TEST(range_map_edits, shifting_moves_later_keys_down_one)
{
    auto map = map_of({2, 5, 6, 40});
    morvenic::impl::shift_keys_down(map, std::uint64_t{3}, std::uint64_t{10});
    EXPECT_EQ(runs_of(map), (std::vector<std::pair<std::uint64_t, std::size_t>>{{2, 1}, {4, 2}, {40, 1}}));
    // The values move along with their keys: the entry now at 4 still holds the 5 it was set with,
    // and no entry is lost.
    EXPECT_EQ(*map.find(4), 5);
    EXPECT_EQ(map.size, 4u);
}

} // namespace
