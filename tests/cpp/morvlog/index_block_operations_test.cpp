// The four index block operations as log records: what each writes, what it
// reads back (from its own records and from the older long-key forms), its
// description, the files it reports and the remapping of its rows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/datafile_list_json.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/json_conversion.hpp"
#include "operation_test_support.hpp"

namespace {

using morvenic::impl::add_clustered_block_op;
using morvenic::impl::add_indexed_block_op;
using morvenic::impl::add_inverted_block_op;
using morvenic::impl::add_json_block_op;
using morvenic::impl::add_matrix_block_op;
using morvenic::impl::index_row_range;
using morvenic::impl::inverted_data_t;
using morvenic::impl::inverted_hmaps_t;
using morvenic_core::datafile;
using operation_test::decode;
using operation_test::decode_error;

// The tests tell files apart by path alone. Size and format are the same for each, and the row
// count is 4 unless a caller passes another.
datafile file(const std::string& path, std::int32_t rows = 4)
{
    storage::resource_meta meta;
    meta.path = path;
    meta.size = 100;
    return datafile(meta, nd::header_info{}, morvenic_core::datafile_format{morvenic_core::chunk_datafile_format_v2{}},
                    rows);
}

// The text is a bare JSON object, spliced into hand-written records as a value. It must therefore
// stand without quotes around it.
std::string descriptor(const std::string& path)
{
    return morvenic_core::datafile_to_json(file(path)).dump();
}

// Makes a one-dimensional array, so a single token still prints as a list: ints({99}) dumps as
// "[99]", while a text token in these tests dumps as a bare quoted string.
nd::array ints(std::vector<std::int64_t> values)
{
    const auto n = static_cast<std::int64_t>(values.size());
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{n});
}

// Gives the paths in the order in which the operation reports its files. Callers compare whole
// vectors, so a file that is missing, extra or out of place fails the test. The cast is to a
// reference and throws std::bad_cast for an operation that is not an index block.
std::vector<std::string> visited(const morvlog::operation_ptr& op)
{
    std::vector<std::string> paths;
    dynamic_cast<const add_indexed_block_op&>(*op).visit_datafiles(
        [&](const datafile& f) { paths.push_back(f->path); });
    return paths;
}

// The reference points into the object that op owns, so the pointer must outlive it. Where a test
// passes a temporary, the result is used within the same full expression. A wrong type throws
// std::bad_cast instead of giving null.
template <typename Op>
const Op& as(const morvlog::operation_ptr& op)
{
    return dynamic_cast<const Op&>(*op);
}

// The record of an operation, decoded again.
morvlog::operation_ptr round_trip(const morvlog::operation& op)
{
    return decode(op.to_json());
}

// Parses the written record and returns the member named by the operation's type. Each parsed
// record stays in the static vector until the process ends, so what a caller holds does not depend
// on a document destroyed on return. The vector has no lock, so calls must not run at the same
// time.
icm::const_simd_json fields_of(const morvlog::operation& op, std::string_view type)
{
    static std::vector<icm::const_simd_json> keep;
    keep.push_back(icm::parse_json(op.to_json()));
    return keep.back()[type];
}

// Two entries split the tokens 1 to 99 into 1 to 50 and 51 to 99, matching the start and end
// tokens of the whole block. The second entry has an empty datafile for its frequencies, which
// covers the optional file in the same record as a full entry.
add_inverted_block_op inverted_block()
{
    add_inverted_block_op op;
    op.columnId = 3;
    // The first row is 7 * 2^32 + 5 = 30064771077, which does not fit in 32 bits. If writing or
    // reading narrowed it, 5 would come back and the comparison would fail.
    op.range = index_row_range{4294967296ull * 7 + 5, 120};
    inverted_hmaps_t data;
    data.startToken = ints({1});
    data.endToken = ints({99});
    data.documentLengthFile = file("idx/len");
    data.avgDocLength = 2.5;
    data.invertedIndexData.push_back({ints({1}), ints({50}), file("idx/t0"), file("idx/d0"), file("idx/f0")});
    data.invertedIndexData.push_back({ints({51}), ints({99}), file("idx/t1"), file("idx/d1"), datafile{}});
    // The data sits behind a shared pointer to const, so a copy of the operation, such as by_block
    // in the next test, can change its range without a second set of arrays and files.
    op.data = std::make_shared<const inverted_hmaps_t>(std::move(data));
    return op;
}

// Covers both alternatives of the range: first a row range, then a block number on a copy of the
// same operation.
TEST(index_block_operations, an_inverted_block_reads_back_what_it_wrote)
{
    const auto op = inverted_block();
    const auto back = round_trip(op);
    const auto& read = as<add_inverted_block_op>(back);
    EXPECT_EQ(read.columnId, 3u);
    EXPECT_EQ(std::get<index_row_range>(read.range), (index_row_range{4294967296ull * 7 + 5, 120}));
    EXPECT_EQ(read.data->startToken.dtype(), nd::dtype::int64);
    EXPECT_EQ(nd::to_json(read.data->endToken).dump(), "[99]");
    EXPECT_EQ(read.data->avgDocLength, 2.5);
    ASSERT_EQ(read.data->invertedIndexData.size(), 2u);
    EXPECT_EQ(nd::to_json(read.data->invertedIndexData[1].startToken).dump(), "[51]");
    // The absent frequency file must come back as an empty datafile that tests false, not as a
    // descriptor with an empty path.
    EXPECT_FALSE(read.data->invertedIndexData[1].invertedTermFrequencyFile);
    // The length file comes first, then each entry's token, document id and frequency files in
    // entry order. The second entry adds two paths instead of three because it has no frequency
    // file.
    EXPECT_EQ(visited(back), (std::vector<std::string>{"idx/len", "idx/t0", "idx/d0", "idx/f0", "idx/t1", "idx/d1"}));
    EXPECT_EQ(read.describe(), "Added inverted index block (120 rows) to column 3");
    const auto fields = fields_of(op, "addInvertedBlock");
    // The order of the keys is part of the check. "d" holds the type code of the tokens, 8 for
    // these int64 arrays, and a row range takes the two keys "bg" and "s".
    EXPECT_EQ(fields.keys(), (std::vector<std::string>{"d", "c", "i", "bg", "s"}));
    EXPECT_EQ(fields["d"].get_int64(), 8);

    auto by_block = op;
    // The literal is spelled as uint32_t to select the block number alternative of the variant.
    // The record then carries the single key "b" in place of "bg" and "s", and the description
    // names the block instead of a row count.
    by_block.range = std::uint32_t{9};
    const auto block_back = round_trip(by_block);
    EXPECT_EQ(std::get<std::uint32_t>(as<add_inverted_block_op>(block_back).range), 9u);
    EXPECT_EQ(fields_of(by_block, "addInvertedBlock").keys(), (std::vector<std::string>{"d", "c", "i", "b"}));
    EXPECT_EQ(block_back->describe(), "Added inverted index block (block 9) to column 3");
}

// A record with no token type at block level holds its tokens as plain JSON strings. Long and
// short keys are mixed here, "blockId" beside "c" and "invertedTokenFile" beside "d", so each key
// has to be looked up in both forms on its own.
TEST(index_block_operations, an_untyped_inverted_record_reads_its_tokens_as_text)
{
    // The "d" inside the entry is the document id file. Only a "d" directly under
    // "addInvertedBlock" would name the token type, and this record has none there.
    const auto record = "{\"addInvertedBlock\":{\"c\":2,\"blockId\":9,\"i\":{\"s\":\"apple\",\"e\":\"pear\",\"l\":" +
                        descriptor("len") +
                        ",\"i\":[{\"s\":\"apple\",\"e\":\"fig\",\"invertedTokenFile\":" + descriptor("t") +
                        ",\"d\":" + descriptor("d") + ",\"f\":" + descriptor("f") + "}]}}}";
    const auto op = decode(record);
    const auto& read = as<add_inverted_block_op>(op);
    EXPECT_EQ(read.data->startToken.dtype(), nd::dtype::str);
    EXPECT_EQ(nd::to_json(read.data->startToken).dump(), "\"apple\"");
    EXPECT_EQ(nd::to_json(read.data->invertedIndexData[0].endToken).dump(), "\"fig\"");
    // The record has no "a", and a missing average reads as 0 instead of being refused.
    EXPECT_EQ(read.data->avgDocLength, 0.0);
    EXPECT_EQ(visited(op), (std::vector<std::string>{"len", "t", "d", "f"}));
    // Written again, the tokens are typed.
    const auto again = round_trip(*op);
    // 11 is the type code written for text tokens. Its presence is what makes the second reading
    // take the typed path, and that path must give the same "apple".
    EXPECT_EQ(fields_of(*op, "addInvertedBlock")["d"].get_int64(), 11);
    EXPECT_EQ(nd::to_json(as<add_inverted_block_op>(again).data->startToken).dump(), "\"apple\"");

    // The average is written as the integer 3 and must still be read as a double. The empty entry
    // list is valid as well.
    const auto with_average =
        "{\"addInvertedBlock\":{\"c\":2,\"b\":9,\"i\":{\"s\":\"a\",\"e\":\"b\",\"l\":" + descriptor("len") +
        ",\"a\":3,\"i\":[]}}}";
    EXPECT_EQ(as<add_inverted_block_op>(decode(with_average)).data->avgDocLength, 3.0);
}

// Apart from the type key, the record uses the long names throughout. With "d" as the type key it
// is a mixture of both forms, and it must read the same as with "dtype".
TEST(index_block_operations, an_inverted_record_marks_typed_tokens_under_either_key)
{
    // The tokens as base64 of serialised int64 arrays, written here from
    // the arrays, under the long key "dtype" or the short key "d".
    const auto base64 = [](const nd::array& a) {
        // The copy is made from pointer and length, so it does not rely on a terminating zero, and
        // the returned string no longer depends on the local buffer.
        const auto text = nd::to_base64(a);
        return std::string(text.data(), text.size());
    };
    const std::string one = base64(ints({1}));
    const std::string nine = base64(ints({9}));
    for (const std::string key : {"dtype", "d"}) {
        SCOPED_TRACE(key);
        const auto record = "{\"addInvertedBlock\":{\"" + key +
                            "\":8,\"columnId\":2,\"begin\":0,\"size\":4,"
                            "\"invertedIndexData\":{\"startToken\":\"" +
                            one + "\",\"endToken\":\"" + nine + "\",\"documentLengthFile\":" + descriptor("len") +
                            ",\"invertedIndexData\":[{\"startToken\":\"" + one + "\",\"endToken\":\"" + nine +
                            "\",\"invertedTokenFile\":" + descriptor("t") +
                            ",\"invertedDocidsFile\":" + descriptor("d") +
                            ",\"invertedTermFrequencyFile\":" + descriptor("f") + "}]}}}";
        const auto op = decode(record);
        const auto& read = as<add_inverted_block_op>(op);
        // Without the type code 8 the same base64 would be taken as text tokens. The int64 type
        // and the printed "[1]" together show that the strings were decoded.
        EXPECT_EQ(read.data->startToken.dtype(), nd::dtype::int64);
        EXPECT_EQ(nd::to_json(read.data->startToken).dump(), "[1]");
        EXPECT_EQ(nd::to_json(read.data->invertedIndexData[0].endToken).dump(), "[9]");
        EXPECT_EQ(visited(op), (std::vector<std::string>{"len", "t", "d", "f"}));
    }
}

// The tag prefixes the paths, so a file found after reading back shows which group it came from.
// No length or frequency file is set, so each group reports exactly two files, tag/t and then
// tag/d.
inverted_hmaps_t json_group(const std::string& tag)
{
    inverted_hmaps_t h;
    h.startToken = ints({0});
    h.endToken = ints({9});
    h.invertedIndexData.push_back({ints({0}), ints({9}), file(tag + "/t"), file(tag + "/d"), datafile{}});
    return h;
}

// (member name, "dtype") of every member of "jsonIndexData", repeats kept.
std::vector<std::pair<std::string, std::int64_t>> json_members(const std::string& record)
{
    // Holds the parsed records for the rest of the run, as fields_of does, because the loop below
    // reads names and values out of them.
    static std::vector<icm::const_simd_json> keep;
    keep.push_back(icm::parse_json(record));
    std::vector<std::pair<std::string, std::int64_t>> out;
    // Walks the members in sequence instead of looking them up by name. A lookup of "a" yields one
    // value, and the second member of that name would go unnoticed.
    for (const auto& [name, value] : keep.back()["addJsonBlock"]["jsonIndexData"].members()) {
        out.emplace_back(std::string(name), value["dtype"].get_int64());
    }
    return out;
}

// The number by which a record names a value type, taken from the enum so that the expected lists
// need no literals.
std::int64_t code(nd::dtype t)
{
    return static_cast<std::int64_t>(t);
}

// Groups are keyed by path and value type together. The test follows four groups, two of them
// under the path "a", through writing, reading and writing again.
TEST(index_block_operations, a_json_block_orders_its_paths_and_keeps_every_value_type)
{
    add_json_block_op op;
    op.columnId = 4;
    op.range = index_row_range{0, 10};
    auto data = std::make_shared<morvenic::impl::json_index_data_t>();
    // The groups go in as a/int64, b, a/str, ab, which is not key order. The record must come out
    // as a/int64, a/str, ab, b: by path first and then by type code, where int64 is 8 and str is
    // 11.
    data->emplace(std::pair{std::string("a"), nd::dtype::int64}, json_group("a-int"));
    data->emplace(std::pair{std::string("b"), nd::dtype::float64}, json_group("b-float"));
    data->emplace(std::pair{std::string("a"), nd::dtype::str}, json_group("a-str"));
    data->emplace(std::pair{std::string("ab"), nd::dtype::boolean}, json_group("ab-bool"));
    op.jsonIndexData = data;

    // One member per group in group-key order: the path under two value
    // types is two members named "a".
    const auto record = op.to_json();
    EXPECT_EQ(json_members(record),
              (std::vector<std::pair<std::string, std::int64_t>>{{"a", code(nd::dtype::int64)},
                                                                 {"a", code(nd::dtype::str)},
                                                                 {"ab", code(nd::dtype::boolean)},
                                                                 {"b", code(nd::dtype::float64)}}));
    // Calling rfind with position 0 can only match at the very start, so this is a prefix test. It
    // also fixes the long key names and their order for JSON blocks, unlike the short keys of the
    // inverted block.
    EXPECT_EQ(record.rfind(R"({"addJsonBlock":{"columnId":4,"begin":0,"size":10,"jsonIndexData":{"a":{"dtype":)", 0),
              0u);
    const auto fields = fields_of(op, "addJsonBlock");
    // In this record an absent frequency file is an explicit null under its key. The "ab" group
    // serves for the check because its path occurs only once, so the lookup by name is
    // unambiguous.
    const auto first_entry = *fields["jsonIndexData"]["ab"]["index_data"]["invertedIndexData"].elements().begin();
    EXPECT_TRUE(first_entry["invertedTermFrequencyFile"].is_null());
    // Read back, every group keeps its own files.
    const auto back = round_trip(op);
    const auto& read = as<add_json_block_op>(back);
    ASSERT_EQ(read.jsonIndexData->size(), 4u);
    // Looks each group up by its full key and compares the path with its tag. If the two groups
    // under "a" were merged or swapped, a-int and a-str would show it.
    for (const auto& [key, tag] : std::vector<std::pair<std::pair<std::string, nd::dtype>, std::string>>{
             {{"a", nd::dtype::int64}, "a-int"},
             {{"a", nd::dtype::str}, "a-str"},
             {{"ab", nd::dtype::boolean}, "ab-bool"},
             {{"b", nd::dtype::float64}, "b-float"}}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(read.jsonIndexData->contains(key));
        EXPECT_EQ(read.jsonIndexData->at(key).invertedIndexData.at(0).invertedTokenFile->path, tag + "/t");
    }
    EXPECT_EQ(visited(back), (std::vector<std::string>{"a-int/t", "a-int/d", "a-str/t", "a-str/d", "ab-bool/t",
                                                       "ab-bool/d", "b-float/t", "b-float/d"}));
    EXPECT_EQ(read.describe(), "Added JSON index block (10 rows) to column 4");
    // The commit writer and the record text agree.
    EXPECT_EQ(back->to_json(), record);
    // A JSON value of the library cannot repeat a member name.
    icm::json value = icm::json::object();
    // This overload fills a library JSON object, in which the second "a" would replace the first
    // and lose a group's files. It has to throw instead of dropping one.
    EXPECT_THROW(op.to_json(value), morvlog::exception);

    // An operation whose groups were never set still writes an object, "{}", and not null. It
    // reads back as an empty map that can be dereferenced and reports no files.
    add_json_block_op empty;
    EXPECT_EQ(fields_of(empty, "addJsonBlock")["jsonIndexData"].dump(), "{}");
    const auto empty_back = round_trip(empty);
    EXPECT_TRUE(as<add_json_block_op>(empty_back).jsonIndexData->empty());
    EXPECT_TRUE(visited(empty_back).empty());
}

// Records written by hand: repeated members as the format has them, the
// array of one path's groups that earlier writers stored, and a repeated
// group key, of which the first member stands.
TEST(index_block_operations, json_block_records_with_one_path_under_two_value_types_are_read)
{
    // Builds the value of one member: the type code and one index with a single entry. The tokens
    // are base64 of the arrays [1] and [2], and the files carry the tag so that the reader's
    // choice between groups can be seen. Each c_str pointer is copied into a string before its
    // temporary ends.
    const auto group = [](std::int64_t dtype, const std::string& tag) {
        return "{\"dtype\":" + std::to_string(dtype) + ",\"index_data\":{\"startToken\":\"" +
               std::string(nd::to_base64(ints({1})).c_str()) + "\",\"endToken\":\"" +
               std::string(nd::to_base64(ints({2})).c_str()) + "\",\"invertedIndexData\":[{\"startToken\":\"" +
               std::string(nd::to_base64(ints({1})).c_str()) + "\",\"endToken\":\"" +
               std::string(nd::to_base64(ints({2})).c_str()) + "\",\"invertedTokenFile\":" + descriptor(tag + "/t") +
               ",\"invertedDocidsFile\":" + descriptor(tag + "/d") + ",\"invertedTermFrequencyFile\":null}]}}";
    };
    // Takes the members as raw text, since a JSON library object could not hold the repeated names
    // that these cases need.
    const auto block = [](const std::string& members) {
        return "{\"addJsonBlock\":{\"columnId\":2,\"begin\":7,\"size\":3,\"jsonIndexData\":{" + members + "}}}";
    };
    const auto i64 = code(nd::dtype::int64);
    const auto f64 = code(nd::dtype::float64);
    struct record_case {
        std::string name;
        std::string record;
        std::vector<std::string> files;
    };
    // The first two cases expect the same files, so the array form must read exactly like repeated
    // members. In the third, both members have the path x and the type int64, and no file of the
    // second may show up.
    const std::vector<record_case> cases = {
        {"repeated members",
         block("\"x\":" + group(i64, "x-int") + ",\"x\":" + group(f64, "x-float")),
         {"x-int/t", "x-int/d", "x-float/t", "x-float/d"}},
        {"earlier array form",
         block("\"x\":[" + group(i64, "x-int") + "," + group(f64, "x-float") + "]"),
         {"x-int/t", "x-int/d", "x-float/t", "x-float/d"}},
        {"repeated group key",
         block("\"x\":" + group(i64, "first") + ",\"x\":" + group(i64, "second")),
         {"first/t", "first/d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto op = decode(c.record);
        EXPECT_EQ(visited(op), c.files);
        const auto& read = as<add_json_block_op>(op);
        EXPECT_EQ(read.columnId, 2u);
        EXPECT_EQ(std::get<index_row_range>(read.range).begin, 7u);
        // Written again, one member per group.
        std::vector<std::pair<std::string, std::int64_t>> members;
        // The expected members come from the map just read. The array case must therefore be
        // written as two members named "x", and the repeated key as a single one.
        for (const auto& [key, data] : *read.jsonIndexData) {
            members.emplace_back(key.first, code(key.second));
        }
        EXPECT_EQ(json_members(op->to_json()), members);
    }
}

// Reads the long form, writes the short one and reads that again. The same three files must be
// reported in the same order both times.
TEST(index_block_operations, a_matrix_block_reads_long_keys_and_writes_compact_lists)
{
    const auto record = "{\"addMatrixBlock\":{\"columnId\":1,\"begin\":0,\"size\":100,\"pooledData\":[" +
                        descriptor("m/p0") + "],\"quantizedData\":[" + descriptor("m/q0") + "," + descriptor("m/q1") +
                        "]}}";
    const auto op = decode(record);
    EXPECT_EQ(op->describe(), "Added matrix index block (100 rows) to column 1");
    EXPECT_EQ(visited(op), (std::vector<std::string>{"m/p0", "m/q0", "m/q1"}));
    const auto fields = fields_of(*op, "addMatrixBlock");
    // For a matrix block "b" is the first row and "s" the number of rows. In an inverted block "b"
    // is a block number and the first row is "bg", so the short keys cannot be carried over from
    // one kind to the other.
    EXPECT_EQ(fields.keys(), (std::vector<std::string>{"c", "p", "q", "b", "s"}));
    // The files came in as an array of descriptors but go out under "p" in a form that is not an
    // array. The reader has to accept both.
    EXPECT_FALSE(fields["p"].is_array());
    EXPECT_EQ(visited(round_trip(*op)), (std::vector<std::string>{"m/p0", "m/q0", "m/q1"}));
    // Copies share what they cover and stay separate in their range.
    auto copy = op->clone();
    // The mapping sends every row to 7. Only the clone's first row may change, while the original
    // keeps 0.
    dynamic_cast<add_indexed_block_op&>(*copy).remap_row_ids([](std::uint64_t) { return 7; });
    EXPECT_EQ(std::get<index_row_range>(as<add_matrix_block_op>(op).range).begin, 0u);
    EXPECT_EQ(std::get<index_row_range>(as<add_matrix_block_op>(copy).range).begin, 7u);

    // A matrix block has no record form for a block number. Asking for one throws
    // std::bad_variant_access instead of writing a record without rows.
    add_matrix_block_op by_block;
    by_block.range = std::uint32_t{3};
    EXPECT_THROW((void)by_block.to_json(), std::bad_variant_access);
}

// The short form "v" is a plain list of files and means one file per cluster. A cluster with
// several files or with original offsets does not fit into it and is written as "clusterData".
TEST(index_block_operations, a_clustered_block_picks_the_form_that_reads_back_the_same)
{
    using cluster = add_clustered_block_op::cluster_data_t;
    // form_key is the key that must appear in the record, and files is what the operation reports
    // after it was read back.
    struct form_case {
        std::string name;
        std::vector<cluster> clusters;
        std::string form_key;
        std::vector<std::string> files;
    };
    // Each case is given a centers and a labels file. The labels are expected back only in the "v"
    // form, so the lists for "clusterData" end with centers. An empty cluster list also takes the
    // "v" form.
    const std::vector<form_case> cases = {
        {"one file each",
         {{{file("v0")}, {}}, {{file("v1")}, {}}, {{file("v2")}, {}}},
         "v",
         {"v0", "v1", "v2", "centers", "labels"}},
        {"two files in one cluster",
         {{{file("v0")}, {}}, {{file("v1"), file("v1b")}, {}}},
         "clusterData",
         {"v0", "v1", "v1b", "centers"}},
        {"original offsets", {{{file("v0")}, file("o0")}}, "clusterData", {"v0", "o0", "centers"}},
        {"no clusters", {}, "v", {"centers", "labels"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_clustered_block_op op;
        op.columnId = 5;
        op.range = index_row_range{10, 20};
        auto data = std::make_shared<add_clustered_block_op::clustered_block_t>();
        data->clusterData = c.clusters;
        data->centersFile = file("centers");
        data->labelsFile = file("labels");
        op.data = data;
        const auto fields = fields_of(op, "addClusteredBlock");
        EXPECT_TRUE(fields.contains(c.form_key));
        const auto back = round_trip(op);
        EXPECT_EQ(visited(back), c.files);
        // The file list alone would not show how files are grouped: v1 and v1b must come back in
        // one cluster, which makes two clusters for three files.
        EXPECT_EQ(as<add_clustered_block_op>(back).data->clusterData.size(), c.clusters.size());
    }
    // Mixes long keys for the column and rows with the short "v" and "m", where "m" is the centers
    // file. No labels are given, which is allowed and reads as an empty datafile.
    const auto record = "{\"addClusteredBlock\":{\"columnId\":5,\"begin\":10,\"size\":20,\"v\":" +
                        morvenic_core::datafiles_to_json({file("v0"), file("v1")}).dump() +
                        ",\"m\":" + descriptor("centers") + "}}";
    const auto op = decode(record);
    EXPECT_EQ(visited(op), (std::vector<std::string>{"v0", "v1", "centers"}));
    EXPECT_FALSE(as<add_clustered_block_op>(op).data->labelsFile);
    EXPECT_EQ(op->describe(), "Added clustered index block (20 rows) to column 5");
}

TEST(index_block_operations, remapping_moves_the_first_row_of_a_row_range_only)
{
    auto op = inverted_block();
    op.range = index_row_range{1000, 30};
    // Only row 1000 is moved, to 400. The row count stays 30, since it is a number of rows and not
    // a row id.
    op.remap_row_ids([](std::uint64_t id) { return id == 1000 ? 400 : id; });
    EXPECT_EQ(std::get<index_row_range>(op.range), (index_row_range{400, 30}));
    op.range = std::uint32_t{6};
    // The mapping would turn any id into 1, so a block number that was treated as a row id would
    // show up as 1 instead of 6.
    op.remap_row_ids([](std::uint64_t) { return 1; });
    EXPECT_EQ(std::get<std::uint32_t>(op.range), 6u);
}

// g++ 12 with -fsanitize=thread, inlining the vector's destructor after the
// reallocations of the emplace_back calls, reports a free of the vector's end
// pointer (-Wfree-nonheap-object) on a path that does not exist: the vector
// frees only the storage it allocated. The warning is off for this test alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
// The four kinds share the range and its remapping through their base class, so one loop covers
// them. The last row is optional, and each kind must keep it in its record.
TEST(index_block_operations, every_kind_records_its_last_row_and_remaps_it)
{
    auto json = std::make_unique<add_json_block_op>();
    auto matrix = std::make_unique<add_matrix_block_op>();
    auto clustered = std::make_unique<add_clustered_block_op>();
    // Holds the operations by base pointer together with the record key of each. That key is what
    // fields_of needs to find the members.
    std::vector<std::pair<std::string, std::unique_ptr<add_indexed_block_op>>> ops;
    ops.emplace_back("addInvertedBlock", std::make_unique<add_inverted_block_op>(inverted_block()));
    ops.emplace_back("addJsonBlock", std::move(json));
    ops.emplace_back("addMatrixBlock", std::move(matrix));
    ops.emplace_back("addClusteredBlock", std::move(clustered));
    for (auto& [type, op] : ops) {
        SCOPED_TRACE(type);
        // Without a last row the record is as before, and reads back without one.
        op->range = index_row_range{1000, 30};
        EXPECT_FALSE(fields_of(*op, type).contains("lastRowId"));
        EXPECT_EQ(std::get<index_row_range>(as<add_indexed_block_op>(round_trip(*op)).range),
                  (index_row_range{1000, 30}));
        // The third value is the id of the last row. Thirty consecutive rows from 1000 would end
        // at 1029, so 1035 stands for ids with gaps and cannot be worked out from the other two
        // values.
        op->range = index_row_range{1000, 30, 1035};
        EXPECT_EQ(fields_of(*op, type)["lastRowId"].get_uint64(), 1035u);
        // The text record (the JSON block writes its own) names it as well.
        std::string text;
        // append_record adds to the given string, so each round starts with a fresh one.
        op->append_record(text);
        EXPECT_EQ(std::get<index_row_range>(as<add_indexed_block_op>(decode(text)).range),
                  (index_row_range{1000, 30, 1035}));
        auto back = round_trip(*op);
        EXPECT_EQ(std::get<index_row_range>(as<add_indexed_block_op>(back).range), (index_row_range{1000, 30, 1035}));
        // Both ends move; a row that is gone maps to 0.
        dynamic_cast<add_indexed_block_op&>(*back).remap_row_ids(
            [](std::uint64_t id) -> std::uint64_t { return id == 1000 ? 400 : 0; });
        // 1000 becomes 400 and 1035 becomes 0, while the count of 30 is left alone.
        EXPECT_EQ(std::get<index_row_range>(as<add_indexed_block_op>(back).range), (index_row_range{400, 30, 0}));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Each record is well formed JSON and fails on its content alone.
TEST(index_block_operations, records_missing_what_they_need_are_refused)
{
    const auto len = descriptor("len");
    // In order, the records lack the column id, the length file, an entry's token file, the JSON
    // groups, and the row count of a matrix block. The third supplies all other keys of the entry,
    // so the token file is the only cause left.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"addInvertedBlock\":{\"b\":1,\"i\":{\"s\":\"a\",\"e\":\"b\",\"l\":" + len + ",\"i\":[]}}}",
         "Key not found"},
        {"{\"addInvertedBlock\":{\"c\":1,\"b\":1,\"i\":{\"s\":\"a\",\"e\":\"b\",\"i\":[]}}}", "Key not found"},
        {"{\"addInvertedBlock\":{\"c\":1,\"b\":1,\"i\":{\"s\":\"a\",\"e\":\"b\",\"l\":" + len +
             ",\"i\":[{\"s\":\"a\",\"e\":\"b\",\"d\":" + len + ",\"f\":" + len + "}]}}}",
         "Key not found"},
        {"{\"addJsonBlock\":{\"columnId\":1,\"begin\":0,\"size\":1}}", "Key not found"},
        {"{\"addMatrixBlock\":{\"c\":1,\"b\":0,\"p\":[],\"q\":[]}}", "Key not found"},
    };
    for (const auto& [record, message] : cases) {
        SCOPED_TRACE(record);
        EXPECT_EQ(decode_error(record), message);
    }
    // Column ids are unsigned, so -1 must be refused and not wrapped to a huge column. Here and in
    // the next check only the presence of an error counts, not its wording.
    EXPECT_NE(decode_error("{\"addMatrixBlock\":{\"c\":-1,\"b\":0,\"s\":1,\"p\":[],\"q\":[]}}"), "");
    // An empty cluster object and a null centers file leave the block without its vectors, so this
    // must not read as an empty block.
    EXPECT_NE(decode_error("{\"addClusteredBlock\":{\"columnId\":1,\"begin\":0,\"size\":1,\"clusterData\":[{}],"
                           "\"centersFile\":null}}"),
              "");
}

} // namespace
