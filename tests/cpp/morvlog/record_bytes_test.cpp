// The records written straight to bytes against the JSON library's compact
// text of the same records' trees: the stored commit files must not change
// by a byte.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/json.hpp"
#include "icm/json_wrapper/json_append.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace {

using morvenic::impl::add_block_op;
using morvenic::impl::create_column_op;

// The record's text through its tree, as every record was written before.
std::string tree_record(const morvlog::operation& op)
{
    // The reference side of the comparisons: to_json fills an object, and dump without arguments
    // prints it with no added whitespace.
    auto record = icm::json::object();
    op.to_json(record);
    return record.dump();
}

std::string direct_record(const morvlog::operation& op)
{
    // The side under test. append_record adds to the end of the string it is given, so the string
    // starts empty here.
    std::string out;
    op.append_record(out);
    return out;
}

std::string direct_string(std::string_view text)
{
    // The result includes the surrounding quotes, as dump does for a string value.
    std::string out;
    icm::append_json_string(out, text);
    return out;
}

TEST(record_bytes, strings_and_integers_are_written_as_the_json_library_writes_them)
{
    // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
    // would not end. From 0x80 up, a single byte between two letters is not valid UTF-8, and the
    // two writers have to agree on those texts as well.
    for (int c = 0; c < 256; ++c) {
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
        SCOPED_TRACE(c);
        EXPECT_EQ(direct_string(text), icm::json(text).dump());
    }
    // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 40, '\0');
        for (auto& byte : text) {
            // Mostly the bytes that need escapes, the rest anything.
            const auto pick = random() % 4;
            // A pick of 0 gives a control character, 1 gives a quote, backslash or slash, and 2 or
            // 3 keep the low byte of a random number.
            byte = static_cast<char>(pick == 0 ? random() % 0x20 : pick == 1 ? "\"\\/"[random() % 3] : random());
        }
        EXPECT_EQ(direct_string(text), icm::json(text).dump());
    }
    EXPECT_EQ(direct_string(""), "\"\"");
    // Texts with and without escapes written after what a buffer holds.
    std::string joined = "[";
    // The writer must leave what is already in the buffer alone and add no separator of its own;
    // the empty text still has to produce its two quotes. The expected line also shows that a
    // slash is not escaped.
    for (const std::string_view text : {"plain", "tab\there", "", "q\"", "path/of/a/file"}) {
        icm::append_json_string(joined, text);
        joined += ',';
    }
    EXPECT_EQ(joined, R"(["plain","tab\there","","q\"","path/of/a/file",)");
    // The smallest value is included because its magnitude does not fit in the signed type, so a
    // writer that simply negates it would overflow.
    for (const std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-2}, std::int64_t{0},
                                     std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        icm::append_json_number(out, value);
        EXPECT_EQ(out, icm::json(value).dump());
    }
    // The largest value here is beyond the signed range and comes out right only if it is written
    // as unsigned.
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{4294967295U}, std::numeric_limits<std::uint64_t>::max()}) {
        std::string out;
        icm::append_json_number(out, value);
        EXPECT_EQ(out, icm::json(value).dump());
    }
}

// A commit of one new int64 column and its first block of one datafile, as
// the record layout spells it out.
TEST(record_bytes, a_small_commit_byte_for_byte)
{
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<create_column_op>(
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), 4, "id"));
    const nd::type element(nd::dtype::int64, icm::shape{});
    std::vector<morvenic_core::datafile> files;
    // The modification time may be the current time because it does not appear in the expected
    // record; the path, the size 120 and the tag e7 do.
    files.emplace_back(storage::resource_meta{"c/4/k9", 120, std::chrono::system_clock::now(), "e7"},
                       nd::header_info(icm::shape{1}, 16, true, false),
                       morvenic_core::chunk_datafile_format_v2{element}, 1);
    ops.push_back(std::make_unique<add_block_op>(std::move(files), 4, 0));
    // Each record is one line closed by a newline, the commit header first and then the operations
    // in the order they were added. With a single file the shared prefix in x is the whole path,
    // so the rest of the path in p is empty. The header flags true and false become the digits 1
    // and 0 in st and hs.
    const std::string expected =
        R"({"commit":{"release":"4.7.4","clientTimestamp":1700000000}})"
        "\n"
        R"({"createColumn":{"i":4,"n":"id","t":{"k":"generic","d":{"t":{"t":{"d":"int64"},"s":[]},)"
        R"("f":{"t":"chunk","s":{"t":"b","d":8000000},"d":{"c":null,"s":null,"is":false}}}}}})"
        "\n"
        R"({"addBlock":{"d":{"p":[""],"c":["e7"],"b":[120],"st":"1","hs":"0","h":[16],"s":[[1]],)"
        R"("f":{"t":"2","d":{"t":{"t":{"d":"int64"},"s":[]}}},"n":[1],"x":"c/4/k9"},"c":4,"b":0}})"
        "\n";
    // Without a message the header has no message key at all, rather than a null one.
    EXPECT_EQ(morvlog::serialize_commit(ops, std::nullopt, 1700000000), expected);
    // A commit with no operations is just its header line. The newline inside the message is
    // escaped, which keeps the record on one line.
    EXPECT_EQ(morvlog::serialize_commit({}, std::string("say \"hi\"\n"), 5),
              "{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":5,\"message\":\"say \\\"hi\\\"\\n\"}}\n");
}

// Texts with the bytes that need escapes among plain ones.
std::string random_text(std::mt19937_64& random, std::size_t longest)
{
    // The last two bytes form one UTF-8 character together, but they are drawn separately, so
    // texts with half a character occur too. The view takes its length up to the terminating zero,
    // so a zero byte could not be added to this literal as it stands.
    static constexpr std::string_view alphabet = "abc/_-0123\"\\\n\t\x01\x7f\xc3\xa9";
    // Lengths run from 0 to longest inclusive, so empty names and paths are covered.
    std::string text(random() % (longest + 1), '\0');
    for (auto& c : text) {
        c = alphabet[random() % alphabet.size()];
    }
    return text;
}

nd::type random_element_type(std::mt19937_64& random)
{
    static constexpr nd::dtype dtypes[] = {nd::dtype::boolean, nd::dtype::uint8,   nd::dtype::int32, nd::dtype::int64,
                                           nd::dtype::float32, nd::dtype::float64, nd::dtype::str,   nd::dtype::bytes};
    const auto dtype = dtypes[random() % std::size(dtypes)];
    // Covers the three forms of an element shape: none, a single dimension of -1, and fixed
    // dimensions whose first may be 0.
    switch (random() % 3) {
    case 0: return nd::type(dtype, icm::shape{});
    case 1: return nd::type(dtype, icm::shape{-1});
    default: return nd::type(dtype, icm::shape{static_cast<std::int64_t>(random() % 300), 3});
    }
}

morvenic_core::datafile_format random_format(std::mt19937_64& random)
{
    // The alternatives are the datafile formats a block can be given here; the small codes from 0
    // to 2 vary the compression-like fields without leaving that range.
    switch (random() % 3) {
    case 0: return morvenic_core::chunk_datafile_format_v2{random_element_type(random)};
    case 1:
        return morvenic_core::chunk_datafile_format{random_element_type(random),
                                                    static_cast<std::uint8_t>(random() % 3),
                                                    static_cast<std::uint8_t>(random() % 3), random() % 2 == 0};
    default:
        return morvenic_core::chunk_datafile_sequence_format{random_element_type(random),
                                                             static_cast<std::uint8_t>(random() % 3),
                                                             static_cast<std::uint8_t>(random() % 3), true};
    }
}

icm::shape random_shape(std::mt19937_64& random)
{
    switch (random() % 4) {
    case 0: return icm::shape();
    case 1: return icm::shape::dynamic();
    case 2: return icm::shape{static_cast<std::int64_t>(random() % 100000)};
    // Either of the first two dimensions can be 0, which gives shapes that hold no elements.
    default: return icm::shape{static_cast<std::int64_t>(random() % 50), static_cast<std::int64_t>(random() % 7), 2};
    }
}

morvenic_core::datafile random_file(std::mt19937_64& random, const std::string& prefix,
                                    const morvenic_core::datafile_format& format)
{
    // Half of the sizes are small and half use the full 64 bits, so numbers of different widths
    // end up side by side in one list.
    storage::resource_meta meta{prefix + random_text(random, 12), random() % 2 == 0 ? random() % 100000 : random(),
                                std::chrono::system_clock::now(), random_text(random, 20)};
    std::unique_ptr<nd::sequence_record> sequence;
    // Three files in four have no sequence record. The others get zero to two entries, so a record
    // that is present but empty is covered as well.
    if (random() % 4 == 0) {
        sequence = std::make_unique<nd::sequence_record>();
        sequence->flag = 1;
        for (auto n = random() % 3; n > 0; --n) {
            sequence->sequences.push_back({static_cast<std::uint32_t>(random() % 9),
                                           static_cast<std::uint32_t>(random() % 40),
                                           static_cast<std::uint32_t>(random() % 9)});
        }
    }
    nd::header_info info(random_shape(random), static_cast<std::int32_t>(random() % 5000), random() % 2 == 0,
                         random() % 2 == 0, std::move(sequence));
    // The remainder is at most 2147483646, so the cast to a signed 32-bit count cannot overflow.
    const auto rows = static_cast<std::int32_t>(random() % 2 == 0 ? random() % 10 : random() % 2147483647);
    const std::uint64_t offset = random() % 3 == 0 ? random() % 1000000 : 0;
    // The condition groups as offset nonzero or a draw of one in five. This yields files with
    // neither value, with a length alone and, in most cases where the offset is set, with both.
    const std::uint64_t length = offset != 0 || random() % 5 == 0 ? random() % 1000000 : 0;
    if (random() % 3 == 0) {
        morvenic_core::column_statistics statistics;
        statistics.null_count = random() % 10;
        statistics.total_bytes = random() % 100000;
        statistics.row_count = 1 + random() % 1000;
        // The bounds are set together or not at all. The minimum is a multiple of one half,
        // including negative zero when the draw is 0; the maximum can be a value such as 1/3 that
        // has no exact binary form, which tests how digits are chosen.
        if (random() % 2 == 0) {
            statistics.min_value = -0.5 * static_cast<double>(random() % 1000);
            statistics.max_value = 1.0 / static_cast<double>(1 + random() % 7);
        }
        return morvenic_core::datafile(std::move(meta), std::move(info), format, rows, std::move(statistics), offset,
                                       length);
    }
    return morvenic_core::datafile(std::move(meta), std::move(info), format, rows, offset, length);
}

TEST(record_bytes, random_blocks_write_the_bytes_of_their_trees)
{
    std::mt19937_64 random(20261231);
    for (int i = 0; i < 3000; ++i) {
        // Files of one block share a prefix most of the time, as a column's do.
        const auto prefix = random() % 4 == 0 ? std::string() : "c/" + random_text(random, 6) + "/";
        // One format is drawn per block and shared by its files, while their paths, sizes, shapes
        // and statistics differ.
        const auto format = random_format(random);
        std::vector<morvenic_core::datafile> files;
        // From zero to five files, so a block without files must match its tree too.
        for (auto n = random() % 6; n > 0; --n) {
            files.push_back(random_file(random, prefix, format));
        }
        const add_block_op op(std::move(files), static_cast<std::uint32_t>(random()),
                              static_cast<std::uint32_t>(random()));
        const auto expected = tree_record(op);
        // The trace prints the expected record on failure, and the assertion ends the test at the
        // first mismatch instead of reporting thousands.
        SCOPED_TRACE(expected);
        ASSERT_EQ(direct_record(op), expected);
    }
}

morvenic_core::storage_format random_storage_format(std::mt19937_64& random)
{
    morvenic_core::storage_format format;
    if (random() % 6 == 0) {
        morvenic_core::video_storage video;
        video.compression = static_cast<std::uint8_t>(random() % 20);
        format.layout = video;
    } else {
        // Codes past the known ones are written as null.
        format.layout = morvenic_core::chunked_storage{static_cast<std::uint8_t>(random() % 24),
                                                       static_cast<std::uint8_t>(random() % 24), random() % 2 == 0};
    }
    // Counts run from 1 to 100000000, so zero does not occur.
    format.strategy.count = static_cast<std::int64_t>(1 + random() % 100000000);
    format.strategy.unit = random() % 2 == 0 ? morvenic_core::chunk_unit::rows : morvenic_core::chunk_unit::bytes;
    return format;
}

morvenic_core::type random_column_type(std::mt19937_64& random)
{
    // One of the nine values from 0 to 8. It is drawn before the switch even though only the text
    // case and half of the default case use it.
    const auto index = static_cast<morvenic_core::morvenic_index_type::type>(random() % 9);
    // The draws 5 and 6 both reach the default case, so generic columns with random storage come
    // up twice as often as each other kind.
    switch (random() % 7) {
    case 0: {
        static constexpr std::uint8_t text_compressions[] = {
            morvenic_core::compression::null, morvenic_core::compression::lz4, morvenic_core::compression::zstd};
        return morvenic_core::type::make_text(text_compressions[random() % 3], index);
    }
    case 1: return morvenic_core::type::make_sequence(morvenic_core::type::make_generic(random_element_type(random)));
    case 2: return morvenic_core::type::make_nullable(morvenic_core::type::make_generic(random_element_type(random)));
    // A structured element with two named fields; the first name may be empty or contain bytes
    // that need escapes, so field names pass through the string writer as well.
    case 3: {
        nd::type_schema fields;
        fields.add(random_text(random, 5), random_element_type(random));
        fields.add("b", random_element_type(random));
        return morvenic_core::type::make_generic(nd::type(nd::make_schema_scalar(std::move(fields)), icm::shape{}));
    }
    case 4: return morvenic_core::type::make_generic(nd::type(nd::dtype::unknown, icm::shape{}));
    default: {
        morvenic_core::generic_type generic{random_element_type(random), random_storage_format(random), {}};
        // Leaving the index out half the time covers both a default index and an explicit one.
        if (random() % 2 == 0) {
            generic.index = index;
        }
        return morvenic_core::type(std::move(generic));
    }
    }
}

TEST(record_bytes, random_new_columns_write_the_bytes_of_their_trees)
{
    std::mt19937_64 random(5);
    for (int i = 0; i < 3000; ++i) {
        // The order in which the arguments are drawn is up to the compiler, so the same seed may
        // give other columns in another build. The comparison is not affected, since both texts
        // come from the same operation.
        const create_column_op op(random_column_type(random), static_cast<std::uint32_t>(random()),
                                  random_text(random, 16));
        const auto expected = tree_record(op);
        SCOPED_TRACE(expected);
        ASSERT_EQ(direct_record(op), expected);
    }
}

// The records of a new dataset's first commit.
TEST(record_bytes, random_dataset_records_write_the_bytes_of_their_trees)
{
    std::mt19937_64 random(11);
    for (int i = 0; i < 1000; ++i) {
        std::vector<morvlog::operation_ptr> ops;
        auto id = std::make_unique<morvenic::impl::set_id_op>();
        id->id = random_text(random, 20);
        ops.push_back(std::move(id));
        auto created = std::make_unique<morvenic::impl::set_created_time_op>();
        // Negative times too: the record holds the quotient truncated toward zero.
        created->createdTime = static_cast<std::int64_t>(random());
        ops.push_back(std::move(created));
        auto reader = std::make_unique<morvenic::impl::set_min_reader_op>();
        // The cast keeps the low 16 bits, so the whole range of the field is covered.
        reader->minReader = static_cast<std::uint16_t>(random());
        ops.push_back(std::move(reader));
        auto writer = std::make_unique<morvenic::impl::set_min_writer_op>();
        writer->minWriter = static_cast<std::uint16_t>(random());
        ops.push_back(std::move(writer));
        auto branch = std::make_unique<morvenic::impl::create_branch_op>();
        branch->id = random_text(random, 12);
        branch->name = random_text(random, 12);
        // Half of the branches have no parent, which checks the record both with and without one.
        if (random() % 2 == 0) {
            branch->parent.emplace(random_text(random, 12), random_text(random, 30));
        }
        ops.push_back(std::move(branch));
        // Each operation is compared alone, so a mismatch points to one kind of record and not to
        // the whole commit.
        for (const auto& op : ops) {
            const auto expected = tree_record(*op);
            SCOPED_TRACE(expected);
            ASSERT_EQ(direct_record(*op), expected);
        }
    }
}

} // namespace
