// The stored form of the dataset-level operations: the reading rules that
// stored commit files rely on, the record size and the descriptions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/json.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "operation_test_support.hpp"

namespace {

using namespace morvenic::impl;
using operation_test::decode;
using operation_test::decode_error;

// Pairs a record as it may be stored with the text that decoding and writing it again must give.
// The two differ where reading narrows a value.
struct reread_case {
    std::string record;
    std::string written;
};

// Versions keep the low 16 bits of what is read: 65536 becomes 0 and 18446744073709551615 becomes
// 65535, without an error. Times are signed, and the negative one here still fits 64 bits after it
// is multiplied by 1000000 to nanoseconds.
TEST(metadata_operations_format, integers_are_read_within_their_ranges)
{
    const std::vector<reread_case> cases = {
        // Non-negative signed and unsigned integers are both versions.
        {R"({"setMinReader":{"minReader":0}})", R"({"setMinReader":{"minReader":0}})"},
        {R"({"setMinWriter":{"minWriter":18446744073709551615}})", R"({"setMinWriter":{"minWriter":65535}})"},
        {R"({"setMinWriter":{"minWriter":65536}})", R"({"setMinWriter":{"minWriter":0}})"},
        {R"({"setCreatedTime":{"createdTime":-9223372036854}})",
         R"({"setCreatedTime":{"createdTime":-9223372036854}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(decode(c.record)->to_json(), c.written);
    }
    // The whole signed range is a time (2^63 is refused below).
    for (const auto* record : {R"({"setCreatedTime":{"createdTime":9223372036854775807}})",
                               R"({"setCreatedTime":{"createdTime":-9223372036854775808}})"}) {
        // These two check acceptance alone, not the value held or the text written back.
        EXPECT_EQ(decode_error(record), "") << record;
    }
}

// Memory holds nanoseconds and the record milliseconds. Writing divides by 1000000 and drops the
// remainder towards zero, so 2999999 gives 2 and -1500000 gives -1, not -2. Reading multiplies
// back, so 2 returns as 2000000 and the part below a millisecond is lost.
TEST(metadata_operations_format, created_time_moves_between_nanoseconds_and_milliseconds)
{
    struct time_case {
        std::int64_t nanoseconds;
        std::int64_t stored;
    };
    for (const auto& c : std::vector<time_case>{{2999999, 2}, {-1500000, -1}, {123456789, 123}}) {
        SCOPED_TRACE(c.nanoseconds);
        set_created_time_op op;
        op.createdTime = c.nanoseconds;
        const auto text = op.to_json();
        EXPECT_EQ(text, R"({"setCreatedTime":{"createdTime":)" + std::to_string(c.stored) + "}}");
        // The decoded operation is a temporary that lives to the end of this statement, so the
        // field has to be read inside it. The reference cast throws if the record decoded to
        // another class.
        EXPECT_EQ(dynamic_cast<const set_created_time_op&>(*decode(text)).createdTime, c.stored * 1000000);
    }
}

struct refusal_case {
    std::string record;
    std::string error;
};

// Fields with a single key report a missing member as NO_SUCH_FIELD, while the gcArmed fields,
// looked up under a short and a long key, report "Key not found", even when the record's value is
// not an object at all. A short key holding null still counts as found: the long key beside it is
// not tried and the type error stands. An integer field refuses 1.0 although the number is whole.
TEST(metadata_operations_format, bad_records_are_refused_with_the_reader_errors)
{
    // These are the full simdjson messages, so a change of wording in that library shows up here.
    const std::string no_field = "NO_SUCH_FIELD: The JSON field referenced does not exist in this object.";
    const std::string wrong_type = "INCORRECT_TYPE: The JSON element does not have the requested type.";
    const std::string out_of_range =
        "NUMBER_OUT_OF_RANGE: The JSON number is too large or too small to fit within the requested type.";
    const std::vector<refusal_case> cases = {
        {R"({"setMinReader":{"minReader":-1}})", out_of_range},
        {R"({"setMinReader":{"minReader":1.0}})", wrong_type},
        {R"({"setMinReader":{}})", no_field},
        {R"({"setCreatedTime":{"createdTime":9223372036854775808}})", out_of_range},
        {R"({"setCreatedTime":{"createdTime":"1"}})", wrong_type},
        {R"({"setCreatedTime":{"createdTime":1.5}})", wrong_type},
        {R"({"setName":{"name":7}})", wrong_type},
        {R"({"setDescription":{"name":"x"}})", no_field},
        {R"({"createBranch":{"id":"b","name":"n","parent":"p"}})", no_field},
        // A member that is there counts as present whatever its value.
        {R"({"createBranch":{"id":"b","name":"n","parent":null,"version":"v"}})", wrong_type},
        {R"({"deleteTag":{"id":"t","branch_id":null}})", wrong_type},
        {R"({"createTag":{"id":"t","name":"n","message":null}})", wrong_type},
        {R"({"createTag":{"id":"t","name":"n","queryString":5}})", wrong_type},
        {R"({"createTag":{"id":"t"}})", no_field},
        {R"({"mergeBranch":{"source":"b","destination":{"branch":"c","version":"v"}}})", wrong_type},
        {R"({"mergeBranch":{"source":{"branch":"b","version":"v"}}})", no_field},
        {R"({"renameTag":{"id":"t"}})", no_field},
        {R"({"linkTag":{"id":"t","name":"n"}})", no_field},
        {R"({"renameBranch":"b"})", wrong_type},
        {R"({"gcArmed":{"l":null,"minCompactionLevel":1,"g":1}})", wrong_type},
        {R"({"gcArmed":{"l":1,"g":null,"graceSeconds":1}})", wrong_type},
        {R"({"gcArmed":{"l":1,"g":9223372036854775808}})", out_of_range},
        {R"({"gcArmed":5})", "Key not found"},
        {R"({"gcArmed":{"minCompactionLevel":1}})", "Key not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(decode_error(c.record), c.error);
    }
}

// With both keys present the short one decides, so l is 1 and the 3 under the long key is ignored;
// with long keys alone the record is still written back with short ones. A negative grace is kept
// as it is.
TEST(metadata_operations_format, arming_records_take_the_short_key_first)
{
    const std::vector<reread_case> cases = {
        {R"({"gcArmed":{"minCompactionLevel":3,"l":1,"g":60}})", R"({"gcArmed":{"l":1,"g":60}})"},
        {R"({"gcArmed":{"minCompactionLevel":3,"graceSeconds":-60}})", R"({"gcArmed":{"l":3,"g":-60}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto op = decode(c.record);
        EXPECT_EQ(op->to_json(), c.written);
        EXPECT_TRUE(op->is_maintenance());
        EXPECT_EQ(op->clone()->to_json(), c.written);
    }
}

// This overload writes into an object that already has members: the value under the operation's
// own type name is replaced, 1 giving way to the new object, and the neighbour stays untouched and
// in its place.
TEST(metadata_operations_format, writing_sets_only_the_member_of_the_type_name)
{
    auto parent = icm::json::object({{"setName", icm::json(1)}, {"other", icm::json("kept")}});
    set_name_op op;
    op.name = "n";
    op.to_json(parent);
    EXPECT_EQ(parent.dump(), R"({"setName":{"name":"n"},"other":"kept"})");

    set_metadata_op_v2 empty;
    EXPECT_EQ(empty.to_json(), R"({"setMetadata2":{}})");
}

TEST(metadata_operations_format, record_size_is_the_length_of_the_compact_record)
{
    set_id_op id;
    id.id = "abc";
    // The record is {"setId":{"id":"abc"}}, which is 22 bytes long with no spaces.
    EXPECT_EQ(id.size_in_bytes(), 22U);

    create_branch_op branch;
    branch.id = "b";
    branch.name = "dev \"x\"";
    // The parent is one optional pair of branch and version, so setting it adds two members to the
    // record. The size counts escaped text: the name has 7 characters but takes 9 bytes between
    // its quotes.
    branch.parent.emplace("p", "v");
    EXPECT_EQ(branch.to_json(), R"({"createBranch":{"id":"b","name":"dev \"x\"","parent":"p","version":"v"}})");
    EXPECT_EQ(branch.size_in_bytes(), branch.to_json().size());
}

// Descriptions are meant for reading, not parsing: nothing is escaped, so quotes inside a target
// stay next to the ones put around it, and an empty name leaves two bare quotes.
TEST(metadata_operations_format, descriptions_insert_the_fields_unchanged)
{
    set_name_op unnamed;
    EXPECT_EQ(unnamed.describe(), "Set dataset name to ''");

    link_tag_op link;
    link.name = "latest";
    link.target = "s3://b/ds@'v'";
    EXPECT_EQ(link.describe(), "Linked tag 'latest' to 's3://b/ds@'v''");

    set_min_writer_op writer;
    writer.minWriter = 4;
    EXPECT_EQ(writer.describe(), "Set minimum writer version to 4");
    set_min_reader_op reader;
    reader.minReader = 5;
    EXPECT_EQ(reader.describe(), "Set minimum reader version to 5");
}

// branch_id, message and version are written even when empty, whereas the selection and the query
// text leave no member behind. Reading such a record must give the empty alternative of the
// variant, not an empty query string.
TEST(metadata_operations_format, tags_without_a_selection_write_the_five_fixed_members)
{
    create_tag_op tag;
    tag.id = "t";
    tag.name = "n";
    const auto text = tag.to_json();
    EXPECT_EQ(text, R"({"createTag":{"id":"t","name":"n","branch_id":"","message":"","version":""}})");
    // Kept in a named variable because the reference below points into it.
    const auto back = decode(text);
    const auto& reread = dynamic_cast<const create_tag_op&>(*back);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(reread.selection));
    EXPECT_TRUE(reread.queryString.empty());
}

} // namespace
