/*
 * Feeds record text to the operation registry and checks which class answers, what it writes back,
 * how it describes itself and which error a bad record raises. Most tests are tables walked by one
 * loop: a record is decoded through the shared registry and the result compared with the text
 * beside it. Accepted records fall into two groups, those already in written form, which must come
 * back byte for byte, and those in another form, which must come back normalised. The last test
 * goes one level up and parses whole commit lines, where the registry is passed in and the records
 * must keep their order.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "operation_test_support.hpp"

namespace {

using operation_test::decode;
using operation_test::decode_error;

// The lookup is exact: a difference in letter case is enough to miss, and so is a known name with
// a character added, as in addBlock2. The whole message is compared, since it quotes the key as it
// was found and is what a user sees on opening a dataset with an operation this build does not
// know.
TEST(operation_registry, unknown_type_names_are_refused_with_the_key_quoted)
{
    // Declared as std::string so that the literals convert and can be joined with + below.
    for (const std::string key : {"dropIt", "setid", "SETID", "GcArmed", "addBlock2", ""}) {
        const auto line = "{\"" + key + "\":{}}";
        try {
            (void)decode(line);
            // Reached only if decode returned normally. An exception of some other type is not
            // caught here and fails the test by escaping from it.
            ADD_FAILURE() << key << " decoded";
        } catch (const morvlog::unknown_operation_exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unknown operation '" + key +
                          "'. Most probably the dataset was generated with the newer version of the morvenic. "
                          "Please try to update the morvenic and read again.");
        }
    }
}

// The names are distinct, so equal counts together with every name being found mean that the
// registry holds exactly this set. Neither check is enough alone: the count would miss one name
// exchanged for another, and the lookups would miss an extra decoder. Registering a new class
// means adding its name here.
TEST(operation_registry, holds_one_decoder_per_operation_class)
{
    const std::vector<std::string> names = {"setMinReader",
                                            "setMinWriter",
                                            "setId",
                                            "setName",
                                            "setDescription",
                                            "setCreatedTime",
                                            "setMetadata",
                                            "setMetadata2",
                                            "createBranch",
                                            "renameBranch",
                                            "deleteBranch",
                                            "mergeBranch",
                                            "createTag",
                                            "renameTag",
                                            "deleteTag",
                                            "linkTag",
                                            "createColumn",
                                            "renameColumn",
                                            "dropColumn",
                                            "setColumnMetadata",
                                            "setColumnMetadata2",
                                            "deleteRows",
                                            "addBlock",
                                            "addCompaction",
                                            "updateData",
                                            "addClusteredBlock",
                                            "addInvertedBlock",
                                            "addJsonBlock",
                                            "addMatrixBlock",
                                            "addCredsKey",
                                            "resizeEmbedding",
                                            "convertToEmbedding",
                                            "createIndex",
                                            "dropIndex",
                                            "heavyMarker",
                                            "heavyRemap",
                                            "foldWal",
                                            "gcArmed"};
    EXPECT_EQ(operation_test::registry().size(), names.size());
    for (const auto& name : names) {
        EXPECT_TRUE(operation_test::registry().contains(name)) << name;
    }
}

// Records in their written form: decoding and writing again gives the same
// text, and the copy writes it too.
struct round_trip_case {
    // The record must already be in the form the code writes, with short keys, fixed member order
    // and merged row runs, because the same string serves as input and as expected output.
    std::string record;
    std::string description;
};

// Descriptions count what the record holds. In deleteRows a pair is a start and a length, so
// [[5,3],10] means 5, 6, 7 and 10, which makes 4 rows. Superseded blocks are counted with repeats,
// so [3,3,8] gives 3. The description of addCredsKey leaves the key out.
TEST(operation_registry, records_round_trip_and_describe_themselves)
{
    // Several values sit at the edge of their type: 65535 for a 16-bit version and 4294967295 for
    // a column id. A remap start of 4294967296 no longer fits 32 bits and must survive whole, and
    // a size of -1 is written back with its sign.
    const std::vector<round_trip_case> cases = {
        {R"({"setId":{"id":"ds-1"}})", "Set dataset ID to 'ds-1'"},
        {R"({"setName":{"name":"cats"}})", "Set dataset name to 'cats'"},
        {R"({"setDescription":{"description":"many cats"}})", "Set dataset description"},
        {R"({"setCreatedTime":{"createdTime":1700000000123}})", "Set created time"},
        {R"({"setCreatedTime":{"createdTime":-5}})", "Set created time"},
        {R"({"setMinReader":{"minReader":3}})", "Set minimum reader version to 3"},
        {R"({"setMinWriter":{"minWriter":65535}})", "Set minimum writer version to 65535"},
        {R"({"createBranch":{"id":"b1","name":"dev"}})", "Created branch 'dev'"},
        {R"({"createBranch":{"id":"b1","name":"dev","parent":"b0","version":"v9"}})", "Created branch 'dev'"},
        {R"({"renameBranch":{"id":"b1","name":"prod"}})", "Renamed branch to 'prod'"},
        {R"({"deleteBranch":{"id":"b1"}})", "Deleted branch"},
        {R"({"mergeBranch":{"source":{"branch":"b1","version":"v2"},"destination":{"branch":"b0","version":"v3"}}})",
         "Merged branches"},
        {R"({"createTag":{"id":"t","name":"rel","branch_id":"","message":"","version":"v1"}})", "Created tag 'rel'"},
        {R"({"createTag":{"id":"t","name":"q","branch_id":"b","message":"m","version":"v","queryString":"SELECT 1","dialect":"tql","source":"ui"}})",
         "Created tag 'q'"},
        {R"({"renameTag":{"id":"t","name":"rel2"}})", "Renamed tag to 'rel2'"},
        {R"({"deleteTag":{"id":"t","branch_id":"b"}})", "Deleted tag"},
        {R"({"linkTag":{"id":"t","name":"latest","target":"rel"}})", "Linked tag 'latest' to 'rel'"},
        {R"({"setMetadata2":{}})", "Set dataset metadata"},
        {R"({"renameColumn":{"i":4,"n":"label"}})", "Renamed column 4 to 'label'"},
        {R"({"dropColumn":{"i":4294967295}})", "Dropped column 4294967295"},
        {R"({"createIndex":{"c":2,"i":{"type":"text_index","value":"inverted_index"}}})",
         "Created inverted_index index on column 2"},
        {R"({"createIndex":{"c":2,"i":{"type":"embeddings_matrix_index","value":"pooled_quantized"}}})",
         "Created EmbeddingsMatrixIndexType index on column 2"},
        {R"({"dropIndex":{"c":7,"i":{"type":"unique_index","value":"unique"}}})", "Dropped unique index on column 7"},
        {R"({"resizeEmbedding":{"columnId":3,"size":-1}})", "Resized embedding to -1 in column 3"},
        {R"({"convertToEmbedding":{"columnId":3,"size":768,"indexType":6}})", "Converted column 3 to embedding(768)"},
        {R"({"addCredsKey":{"c":"secret-key"}})", "Set credentials key"},
        {R"({"setColumnMetadata2":{"i":1,"d":{}}})", "Set metadata on column 1"},
        {R"({"deleteRows":{"rowIds":[[5,3],10]}})", "Deleted 4 rows"},
        {R"({"deleteRows":{"rowIds":{}}})", "Deleted 0 rows"},
        {R"({"addCompaction":{"b":[{"i":4,"o":[0,[2,3]]},{"i":9,"o":{}}]}})", "Compacted 2 blocks"},
        {R"({"addCompaction":{"b":[]}})", "Compacted 0 blocks"},
        {R"({"gcArmed":{"l":2,"g":3600}})", "Armed commit-file GC (min level 2, grace 3600s)"},
        {R"({"foldWal":{"v":1,"w":[[1,9],[7,3]],"e":[[1,9,4,0,100],[7,3,4,100,5],[7,3,5,0,2]]}})",
         "Folded WAL (3 entries, 2 writers)"},
        {R"({"foldWal":{"v":1,"w":[],"e":[]}})", "Folded WAL (0 entries, 0 writers)"},
        {R"({"heavyMarker":{"s":[3,3,8]}})", "Heavy compaction marker (superseded 3 blocks)"},
        {R"({"heavyRemap":{"m":[[100,10,500],[4294967296,1,7]],"s":[1,2]}})",
         "Heavy compaction remap (2 entries, superseded 2 blocks)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto op = decode(c.record);
        EXPECT_EQ(op->to_json(), c.record);
        EXPECT_EQ(op->describe(), c.description);
        // A record opens with a brace and a quote, so the type name starts at offset 2. The
        // closing quote is included in the comparison so that a name which is merely the beginning
        // of another, such as setMetadata against setMetadata2, does not match.
        EXPECT_EQ(c.record.substr(2, op->type_name().size() + 1), std::string(op->type_name()) + "\"");
        const auto copy = op->clone();
        EXPECT_EQ(copy->to_json(), c.record);
        EXPECT_EQ(copy->type_name(), op->type_name());
    }
}

// Records in another accepted form, with the text they are written back as.
struct rewrite_case {
    // Unlike the round-trip cases, the input and the output differ here; decoding the first must
    // give an operation that writes the second.
    std::string record;
    std::string written;
};

// Long keys are read but not written, so a record is normalised the first time it is rewritten.
// When both keys are present the short one wins even if its value is null: the offsets under the
// long key are ignored and an empty set is written.
TEST(operation_registry, short_keys_win_and_long_keys_are_accepted)
{
    // Row ids are merged into runs: 5, 6, 7 becomes [5,3], and so does [5,2] followed by 7. A run
    // of length 0, an empty list and null all end as the empty form. A version of 70000 keeps its
    // low 16 bits, 70000 - 65536 = 4464. Two watermarks for writer 7 leave one, with 4. A branch
    // version without a parent is dropped, while a missing branch_id of a tag is written as an
    // empty string.
    const std::vector<rewrite_case> cases = {
        // Long keys alone.
        {R"({"gcArmed":{"minCompactionLevel":2,"graceSeconds":3600}})", R"({"gcArmed":{"l":2,"g":3600}})"},
        {R"({"renameColumn":{"id":4,"name":"x"}})", R"({"renameColumn":{"i":4,"n":"x"}})"},
        {R"({"heavyMarker":{"supersededBlockIds":[1]}})", R"({"heavyMarker":{"s":[1]}})"},
        {R"({"heavyRemap":{"mapping":[[1,2,3]],"supersededBlockIds":[]}})", R"({"heavyRemap":{"m":[[1,2,3]],"s":[]}})"},
        {R"({"foldWal":{"version":1,"watermarks":[[2,5]],"entries":[]}})", R"({"foldWal":{"v":1,"w":[[2,5]],"e":[]}})"},
        {R"({"addCredsKey":{"creds_key":"k"}})", R"({"addCredsKey":{"c":"k"}})"},
        {R"({"addCompaction":{"blocks":[{"blockId":4,"offsets":[0,[2,3]]}]}})",
         R"({"addCompaction":{"b":[{"i":4,"o":[0,[2,3]]}]}})"},
        {R"({"createIndex":{"columnId":1,"indexType":{"type":"embeddings_matrix_index","value":"x"}}})",
         R"({"createIndex":{"c":1,"i":{"type":"embeddings_matrix_index","value":"pooled_quantized"}}})"},
        // Both keys present: the short one is read.
        {R"({"gcArmed":{"minCompactionLevel":9,"l":2,"graceSeconds":1,"g":3600}})", R"({"gcArmed":{"l":2,"g":3600}})"},
        {R"({"renameColumn":{"id":9,"i":4,"name":"old","n":"new"}})", R"({"renameColumn":{"i":4,"n":"new"}})"},
        {R"({"heavyMarker":{"s":[1],"supersededBlockIds":[2,3]}})", R"({"heavyMarker":{"s":[1]}})"},
        {R"({"addCompaction":{"b":[{"blockId":1,"i":4,"offsets":[9],"o":null}]}})",
         R"({"addCompaction":{"b":[{"i":4,"o":{}}]}})"},
        {R"({"foldWal":{"w":[[7,1],[7,4]],"watermarks":[[1,1]],"e":[]}})", R"({"foldWal":{"v":1,"w":[[7,4]],"e":[]}})"},
        // Other accepted forms.
        {R"({"deleteRows":{"rowIds":[5,6,7,10]}})", R"({"deleteRows":{"rowIds":[[5,3],10]}})"},
        {R"({"deleteRows":{"rowIds":[[5,2],7,10]}})", R"({"deleteRows":{"rowIds":[[5,3],10]}})"},
        {R"({"deleteRows":{"rowIds":null}})", R"({"deleteRows":{"rowIds":{}}})"},
        {R"({"deleteRows":{"rowIds":[]}})", R"({"deleteRows":{"rowIds":{}}})"},
        {R"({"deleteRows":{"rowIds":[[4,0]]}})", R"({"deleteRows":{"rowIds":{}}})"},
        {R"({"convertToEmbedding":{"size":8,"columnId":1,"indexType":0}})",
         R"({"convertToEmbedding":{"columnId":1,"size":8,"indexType":5}})"},
        {R"({"setMinReader":{"minReader":70000}})", R"({"setMinReader":{"minReader":4464}})"},
        {R"({"createBranch":{"name":"dev","id":"b","version":"ignored"}})",
         R"({"createBranch":{"id":"b","name":"dev"}})"},
        {R"({"deleteTag":{"id":"t"}})", R"({"deleteTag":{"id":"t","branch_id":""}})"},
        {R"({"createTag":{"id":"t","name":"n","queryString":"q"}})",
         R"({"createTag":{"id":"t","name":"n","branch_id":"","message":"","version":"","queryString":"q"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(decode(c.record)->to_json(), c.written);
    }
}

// The text comes from the decoded fields and not from the record, so it shows 4464 where the
// record says 70000, and long keys lead to the same sentence as short ones.
TEST(operation_registry, described_values_follow_the_decoded_fields)
{
    EXPECT_EQ(decode(R"({"setMinReader":{"minReader":70000}})")->describe(), "Set minimum reader version to 4464");
    EXPECT_EQ(decode(R"({"gcArmed":{"minCompactionLevel":2,"graceSeconds":3600}})")->describe(),
              "Armed commit-file GC (min level 2, grace 3600s)");
    EXPECT_EQ(decode(R"({"heavyMarker":{"s":[3,3]}})")->describe(), "Heavy compaction marker (superseded 2 blocks)");
}

// Holds the beginning of the expected message, since simdjson adds a longer explanation after the
// code name.
struct error_case {
    std::string record;
    std::string error_start;
};

// The message tells how a field is read. Fields with a short and a long key give "Key not found"
// when both are missing; fields with one key give NO_SUCH_FIELD, which is also why resizeEmbedding
// refuses s and c. "Index out of range" comes from an array that is too short: a row run needs two
// numbers, a remap entry three and a foldWal entry five.
TEST(operation_registry, bad_fields_raise_the_reading_errors)
{
    // The number rules differ by field: an unsigned id refuses -1, and the signed gcArmed level
    // refuses 18446744073709551615. Neither wraps as the 16-bit versions do. A number written with
    // a fraction is the wrong type, even 2.0.
    const std::vector<error_case> cases = {
        {R"({"gcArmed":{"l":2}})", "Key not found"},
        {R"({"gcArmed":{"g":2}})", "Key not found"},
        {R"({"renameColumn":{"i":1}})", "Key not found"},
        {R"({"renameColumn":{"i":-1,"n":"x"}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"renameColumn":{"i":2.0,"n":"x"}})", "INCORRECT_TYPE"},
        {R"({"renameColumn":{"i":1,"n":5}})", "INCORRECT_TYPE"},
        {R"({"gcArmed":{"l":18446744073709551615,"g":1}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"setId":{}})", "NO_SUCH_FIELD"},
        {R"({"setId":[]})", "INCORRECT_TYPE"},
        {R"({"setMinWriter":{"minWriter":-1}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"createBranch":{"id":"b","name":"n","parent":"p"}})", "NO_SUCH_FIELD"},
        {R"({"mergeBranch":{"source":{"branch":"b"},"destination":{"branch":"c","version":"v"}}})", "NO_SUCH_FIELD"},
        {R"({"resizeEmbedding":{"s":1,"c":2}})", "NO_SUCH_FIELD"},
        {R"({"deleteRows":{"r":[1]}})", "NO_SUCH_FIELD"},
        {R"({"deleteRows":{"rowIds":[-1]}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"deleteRows":{"rowIds":[2.5]}})", "INCORRECT_TYPE"},
        {R"({"deleteRows":{"rowIds":[[4]]}})", "Index out of range"},
        {R"({"deleteRows":{"rowIds":["x"]}})", "Index out of range"},
        {R"({"addCompaction":{"b":[{"i":1}]}})", "Key not found"},
        {R"({"foldWal":{"w":[[1,2]],"e":[[1,2,3,4]]}})", "Index out of range"},
        {R"({"foldWal":{"w":{},"e":[]}})", "INCORRECT_TYPE"},
        {R"({"heavyRemap":{"m":[[1,2]],"s":[]}})", "Index out of range"},
        {R"({"heavyRemap":{"m":[[-1,2,3]],"s":[]}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"heavyRemap":{"m":[[1,-2,3]],"s":[]}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"heavyRemap":{"m":[[1.5,2,3]],"s":[]}})", "INCORRECT_TYPE"},
        {R"({"heavyMarker":{"s":[-3]}})", "NUMBER_OUT_OF_RANGE"},
        {R"({"setMetadata2":{"k":5}})", "INCORRECT_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto error = decode_error(c.record);
        // Compares as many characters as the expected beginning has, and prints the whole message
        // when they differ.
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    }
}

} // namespace

namespace {

// One commit as its separate lines, and the type names of the operations that must come out of it,
// in order.
struct framing_case {
    std::vector<std::string> lines;
    std::vector<std::string> types;
};

// A line is not limited to one record: the second line of the second case has two members and
// yields two operations, in the order they stand in the text. The commit member carries data about
// the commit itself and yields none, so the first case ends with an empty list.
TEST(operation_registry, commit_lines_yield_their_records_in_member_order)
{
    const std::vector<framing_case> cases = {
        {{R"({"commit":{"release":"r","clientTimestamp":1}})"}, {}},
        {{R"({"commit":{"release":"r"}})", R"({"setId":{"id":"a"},"gcArmed":{"l":1,"g":2}})",
          R"({"deleteRows":{"rowIds":[1]}})"},
         {"setId", "gcArmed", "deleteRows"}},
    };
    for (const auto& c : cases) {
        std::vector<icm::const_simd_json> lines;
        for (const auto& line : c.lines) {
            lines.push_back(icm::parse_json(line));
        }
        // A new commit for each case, so that operations of an earlier case cannot be counted
        // here.
        morvlog::commit parsed;
        morvlog::parse_commit_lines(parsed, lines, &operation_test::registry());
        std::vector<std::string> types;
        for (const auto& op : parsed.operations) {
            types.emplace_back(op->type_name());
        }
        EXPECT_EQ(types, c.types);
    }
    // One bad record fails the whole commit.
    morvlog::commit failed;
    // The good record comes first on purpose of the check: it decodes before setid, with its wrong
    // letter case, is refused.
    const std::vector<icm::const_simd_json> bad = {icm::parse_json(R"({"setId":{"id":"a"}})"),
                                                   icm::parse_json(R"({"setid":{"id":"a"}})")};
    EXPECT_THROW(morvlog::parse_commit_lines(failed, bad, &operation_test::registry()),
                 morvlog::unknown_operation_exception);
    // The operation that did decode must not be left in the commit, so a caller that catches the
    // exception never sees half of a transaction.
    EXPECT_TRUE(failed.operations.empty());
}

} // namespace
