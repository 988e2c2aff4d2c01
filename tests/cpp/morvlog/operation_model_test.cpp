/*
 * Runs operations, some decoded from record text and some built in code, through their common
 * interface and checks what comes out: their kind, their size, the applier entry they reach and
 * the text they write. One constant list of sample records feeds the checks on kind and dispatch,
 * where a dynamic cast first sorts each operation to the data side or the dataset side, because
 * the two sides size and apply themselves differently. The other tests make their own operations,
 * and several write a record, read it back, write it again and compare the texts. Apart from that
 * constant list the tests share no state.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "nd/values/json_conversion.hpp"
#include "operation_test_support.hpp"

namespace {

using namespace morvenic::impl;
using operation_test::decode;

// One record of every registered class.
const std::vector<std::string>& sample_records()
{
    // Built on the first call and then shared by the two tests that walk it. A class is covered by
    // those tests only if it has a record here, so a new operation class calls for a new line. The
    // fields hold the least that decodes, since the tests look at the class and not at the values.
    static const std::vector<std::string> records = {
        R"({"setId":{"id":"x"}})",
        R"({"setName":{"name":"x"}})",
        R"({"setDescription":{"description":"x"}})",
        R"({"setCreatedTime":{"createdTime":1}})",
        R"({"setMinReader":{"minReader":1}})",
        R"({"setMinWriter":{"minWriter":1}})",
        R"({"createBranch":{"id":"b","name":"n"}})",
        R"({"renameBranch":{"id":"b","name":"n"}})",
        R"({"deleteBranch":{"id":"b"}})",
        R"({"mergeBranch":{"source":{"branch":"a","version":"1"},"destination":{"branch":"b","version":"2"}}})",
        R"({"createTag":{"id":"t","name":"n"}})",
        R"({"renameTag":{"id":"t","name":"n"}})",
        R"({"deleteTag":{"id":"t"}})",
        R"({"linkTag":{"id":"t","name":"n","target":"u"}})",
        R"({"setMetadata":{"k":1}})",
        R"({"setMetadata2":{}})",
        R"({"renameColumn":{"i":1,"n":"c"}})",
        R"({"dropColumn":{"i":1}})",
        R"({"createIndex":{"c":1,"i":{"type":"text_index","value":"bm25"}}})",
        R"({"dropIndex":{"c":1,"i":{"type":"text_index","value":"bm25"}}})",
        R"({"resizeEmbedding":{"columnId":1,"size":4}})",
        R"({"convertToEmbedding":{"columnId":1,"size":4,"indexType":5}})",
        R"({"addCredsKey":{"c":"k"}})",
        R"({"setColumnMetadata":{"i":1,"d":{"k":1}}})",
        R"({"setColumnMetadata2":{"i":1,"d":{}}})",
        R"({"deleteRows":{"rowIds":[1]}})",
        R"({"addCompaction":{"b":[]}})",
        R"({"heavyMarker":{"s":[]}})",
        R"({"heavyRemap":{"m":[],"s":[]}})",
        R"({"foldWal":{"w":[],"e":[]}})",
        R"({"gcArmed":{"l":0,"g":0}})",
    };
    return records;
}

// Each name is looked up in both sets, and the expected flag is simply whether it was found. That
// checks both directions: a listed class must report true and an unlisted one must report false.
// The two sets do not overlap, so no class here is both maintenance and schema.
TEST(operation_model, maintenance_and_schema_classes_are_exactly_the_listed_ones)
{
    const std::set<std::string> maintenance = {"gcArmed", "foldWal", "heavyMarker", "heavyRemap"};
    const std::set<std::string> schema = {"createColumn",      "renameColumn",      "dropColumn",         "createIndex",
                                          "dropIndex",         "resizeEmbedding",   "convertToEmbedding", "addCredsKey",
                                          "setColumnMetadata", "setColumnMetadata2"};
    for (const auto& record : sample_records()) {
        const auto op = decode(record);
        const std::string name(op->type_name());
        SCOPED_TRACE(name);
        EXPECT_EQ(op->is_maintenance(), maintenance.count(name) == 1);
        // The pointer cast gives null for a dataset-level operation, which sends it to the other
        // branch. is_schema_op() is asked for on the data side alone, so the cast is needed before
        // the flag can be read.
        if (const auto* data_op = dynamic_cast<const data_container_operation*>(op.get())) {
            EXPECT_EQ(data_op->is_schema_op(), schema.count(name) == 1);
            // None of these names a data file.
            EXPECT_EQ(op->size_in_bytes(), 0U);
        } else {
            // An operation that is not on the data side has to be on the dataset side; there is no
            // third kind. On this side the size is the length of the record text, which is what
            // the limit on small transactions is measured against.
            ASSERT_NE(dynamic_cast<const meta_operation*>(op.get()), nullptr);
            EXPECT_EQ(op->size_in_bytes(), op->to_json().size());
        }
    }
}

// Records which entry an operation reached.
class recording_applier final : public operation_applier, public meta_operation_applier {
public:
    // Holds one entry per call in the order they came, so a second call or a call to the wrong
    // method changes the vector. The strings are record type names and not method names, which
    // lets a test compare them with type_name() directly.
    std::vector<std::string> calls;

    // The data-side entries receive a mutable operation and no commit, unlike the dataset-side
    // ones further down, which get a const operation together with its commit.
    void add_block(add_block_op&) override { calls.push_back("addBlock"); }
    void add_clustered_block(add_clustered_block_op&) override { calls.push_back("addClusteredBlock"); }
    void add_inverted_block(add_inverted_block_op&) override { calls.push_back("addInvertedBlock"); }
    void add_matrix_block(add_matrix_block_op&) override { calls.push_back("addMatrixBlock"); }
    void add_json_block(add_json_block_op&) override { calls.push_back("addJsonBlock"); }
    void create_column(create_column_op&) override { calls.push_back("createColumn"); }
    void rename_column(rename_column_op&) override { calls.push_back("renameColumn"); }
    void drop_column(drop_column_op&) override { calls.push_back("dropColumn"); }
    void create_index(create_index_op&) override { calls.push_back("createIndex"); }
    void drop_index(drop_index_op&) override { calls.push_back("dropIndex"); }
    void delete_rows(delete_rows_op&) override { calls.push_back("deleteRows"); }
    void resize_embedding(resize_embedding_op&) override { calls.push_back("resizeEmbedding"); }
    void convert_to_embedding(convert_to_embedding_op&) override { calls.push_back("convertToEmbedding"); }
    void update_data(update_data_op&) override { calls.push_back("updateData"); }
    // The method and the record type have different names here; the string has to follow the
    // record, or the comparison with type_name() fails.
    void set_creds_key(set_creds_key_op&) override { calls.push_back("addCredsKey"); }
    void set_column_metadata(set_column_metadata_op&) override { calls.push_back("setColumnMetadata"); }
    void set_column_metadata_v2(set_column_metadata_op_v2&) override { calls.push_back("setColumnMetadata2"); }
    void add_compaction(add_compaction_op&) override { calls.push_back("addCompaction"); }
    void heavy_marker(heavy_marker_op&) override { calls.push_back("heavyMarker"); }
    void heavy_remap(heavy_remap_op&) override { calls.push_back("heavyRemap"); }
    void fold_wal(fold_wal_op&) override { calls.push_back("foldWal"); }
    void gc_armed(gc_armed_op&) override { calls.push_back("gcArmed"); }

    void set_id(const set_id_op&, const morvlog::commit&) override { calls.push_back("setId"); }
    void set_name(const set_name_op&, const morvlog::commit&) override { calls.push_back("setName"); }
    void set_description(const set_description_op&, const morvlog::commit&) override
    {
        calls.push_back("setDescription");
    }
    void set_created_time(const set_created_time_op&, const morvlog::commit&) override
    {
        calls.push_back("setCreatedTime");
    }
    void set_min_reader(const set_min_reader_op&, const morvlog::commit&) override { calls.push_back("setMinReader"); }
    void set_min_writer(const set_min_writer_op&, const morvlog::commit&) override { calls.push_back("setMinWriter"); }
    void create_branch(const create_branch_op&, const morvlog::commit&) override { calls.push_back("createBranch"); }
    void rename_branch(const rename_branch_op&, const morvlog::commit&) override { calls.push_back("renameBranch"); }
    void delete_branch(const delete_branch_op&, const morvlog::commit&) override { calls.push_back("deleteBranch"); }
    void merge_branch(const merge_branch_op&, const morvlog::commit&) override { calls.push_back("mergeBranch"); }
    void create_tag(const create_tag_op&, const morvlog::commit&) override { calls.push_back("createTag"); }
    void rename_tag(const rename_tag_op&, const morvlog::commit&) override { calls.push_back("renameTag"); }
    void delete_tag(const delete_tag_op&, const morvlog::commit&) override { calls.push_back("deleteTag"); }
    void link_tag(const link_tag_op&, const morvlog::commit&) override { calls.push_back("linkTag"); }
    void set_metadata(const set_metadata_op&, const morvlog::commit&) override { calls.push_back("setMetadata"); }
    void set_metadata_v2(const set_metadata_op_v2&, const morvlog::commit&) override
    {
        calls.push_back("setMetadata2");
    }
};

// One applier object implements both interfaces, so the same recorder can be handed to either
// side, and each apply picks the base class it needs. Comparing the whole vector with a
// single-element one checks two things at once: that the entry belongs to the operation's class
// and that it was called exactly once.
TEST(operation_model, apply_reaches_the_entry_of_the_operation_class)
{
    const morvlog::commit recorded_in{};
    for (const auto& record : sample_records()) {
        auto op = decode(record);
        recording_applier applier;
        // apply has a different signature on each side, one taking the applier alone and the other
        // also the commit, so the side must be known before the call.
        if (auto* data_op = dynamic_cast<data_container_operation*>(op.get())) {
            data_op->apply(applier);
        } else {
            // A reference cast throws on a mismatch, so an operation belonging to neither side
            // fails the test instead of being passed over.
            dynamic_cast<meta_operation&>(*op).apply(applier, recorded_in);
        }
        EXPECT_EQ(applier.calls, std::vector<std::string>{std::string(op->type_name())});
    }
}

// A dataset-level operation whose record text is exactly `bytes` long.
morvlog::operation_ptr name_of_record_size(std::size_t bytes)
{
    // The new operation still has an empty name, so its record {"setName":{"name":""}} measures 23
    // bytes, and asking for 100 gives a name of 77 letters. The letter needs no escaping, so each
    // adds one byte. The request must be at least 23: the subtraction is unsigned and would wrap
    // to a huge length below that.
    auto op = std::make_unique<set_name_op>();
    op->name = std::string(bytes - op->to_json().size(), 'n');
    return op;
}

// Sizes are the record lengths of the dataset-level operations to build, in order. The flag adds
// one maintenance operation after them, and small is the expected answer for the whole list.
struct small_case {
    std::vector<std::size_t> sizes;
    bool with_maintenance;
    bool small;
};

// The limit applies to each operation and not to their sum: 100, 32767 and 5000 add up to 37867
// and still count as small, while a single 32768 in the middle does not. An empty list is small.
// One maintenance operation is enough to refuse, whether it stands alone or follows a short
// operation.
TEST(operation_model, small_transactions_stop_at_32767_bytes_and_at_maintenance)
{
    const std::vector<small_case> cases = {
        {{}, false, true},
        {{32767}, false, true},
        {{32768}, false, false},
        {{100, 32767, 5000}, false, true},
        {{100, 32768, 5000}, false, false},
        {{100}, true, false},
        {{}, true, false},
    };
    for (const auto& c : cases) {
        std::vector<morvlog::operation_ptr> ops;
        for (const auto size : c.sizes) {
            ops.push_back(name_of_record_size(size));
            // Checks the helper before the rule: were the size off by one, the cases on either
            // side of the limit would prove nothing.
            ASSERT_EQ(ops.back()->size_in_bytes(), size);
        }
        if (c.with_maintenance) {
            // Appended last, so a short operation ahead of it must not settle the answer early.
            ops.push_back(std::make_unique<gc_armed_op>(1, 60));
        }
        EXPECT_EQ(morvlog::is_small_transaction(ops), c.small) << ops.size() << " operations";
    }
}

// Both 999999 and -999999 are less than a millisecond away from zero and are written as 0, so the
// division does not round down to -1. The last check goes the other way: 1700000000123 in a record
// becomes 1700000000123000000 in memory, and the 456789 nanoseconds of the third case could not be
// recovered.
TEST(operation_model, created_time_keeps_milliseconds_in_records)
{
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {999999, R"({"setCreatedTime":{"createdTime":0}})"},
        {-999999, R"({"setCreatedTime":{"createdTime":0}})"},
        {1700000000123456789, R"({"setCreatedTime":{"createdTime":1700000000123}})"},
        {-2000000, R"({"setCreatedTime":{"createdTime":-2}})"},
    };
    for (const auto& [ns, text] : cases) {
        set_created_time_op op;
        op.createdTime = ns;
        EXPECT_EQ(op.to_json(), text);
    }
    const auto decoded = decode(R"({"setCreatedTime":{"createdTime":1700000000123}})");
    EXPECT_EQ(dynamic_cast<const set_created_time_op&>(*decoded).createdTime, 1700000000123000000);
}

TEST(operation_model, tag_selections_keep_query_text_and_rows)
{
    // A query text held only in the selection is written as queryString and
    // reads back into both.
    create_tag_op query_tag;
    query_tag.id = "t";
    query_tag.name = "n";
    // queryString is deliberately left unset, so the text that comes back in it can only have come
    // from the selection.
    query_tag.selection = std::string("SELECT *");
    const auto reread = decode(query_tag.to_json());
    const auto& tag = dynamic_cast<const create_tag_op&>(*reread);
    EXPECT_EQ(tag.queryString, "SELECT *");
    ASSERT_TRUE(std::holds_alternative<std::string>(tag.selection));
    EXPECT_EQ(std::get<std::string>(tag.selection), "SELECT *");

    // Rows with and without the query that produced them.
    const auto rows =
        icm::index_mapping_t<std::int64_t>::from_json(icm::parse_json(R"({"type":"list","data":[4,9,2]})"));
    // Rows take precedence on reading: with both rows and a query in the record, the selection
    // holds the rows and the query text stays in queryString. Without a query the member is
    // absent, not empty. The rows keep their order, so position 1 is still 9 in the list 4, 9, 2,
    // which a sorted form would have lost.
    for (const bool with_query : {true, false}) {
        create_tag_op rows_tag;
        rows_tag.id = "t";
        rows_tag.name = "n";
        rows_tag.selection = rows;
        if (with_query) {
            rows_tag.queryString = "SELECT 4";
        }
        const auto text = rows_tag.to_json();
        EXPECT_NE(text.find("\"rows\""), std::string::npos) << text;
        EXPECT_EQ(text.find("\"queryString\"") != std::string::npos, with_query) << text;
        // Owns the operation that the two references below point into, so it must stay alive until
        // the last check.
        const auto back = decode(text);
        const auto& decoded = dynamic_cast<const create_tag_op&>(*back);
        ASSERT_TRUE((std::holds_alternative<icm::index_mapping_t<std::int64_t>>(decoded.selection)));
        const auto& got = std::get<icm::index_mapping_t<std::int64_t>>(decoded.selection);
        ASSERT_EQ(got.size(), 3U);
        EXPECT_EQ(got[1], 9);
        EXPECT_EQ(back->to_json(), text);
    }
}

// The first rewriting may differ from the sample in form, so the sample itself is not compared.
// What must hold is that the text is stable from then on: reading it and writing it once more
// gives the same bytes.
TEST(operation_model, metadata_values_survive_both_record_forms)
{
    const std::vector<std::string> records = {
        R"({"setMetadata":{"a":[1,2,3],"b":"text","c":[],"d":[[1,2],[3,4]],"e":7}})",
        R"({"setColumnMetadata":{"i":2,"d":{"a":[1.5,2.5],"b":"text"}}})",
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record);
        const auto op = decode(record);
        // Written again (current or older form) and read back, the values
        // are unchanged.
        const auto once = op->to_json();
        const auto twice = decode(once)->to_json();
        EXPECT_EQ(twice, once);
        // Moves the decoded values into the current metadata class, whichever of the two older
        // classes they came from, and returns its record. This works because the data members can
        // be assigned to one another. The text must then survive its own reading and writing.
        const auto v2 = [&] {
            set_metadata_op_v2 current;
            if (const auto* old = dynamic_cast<const set_metadata_op*>(op.get())) {
                current.data = old->data;
            } else {
                current.data = dynamic_cast<const set_column_metadata_op&>(*op).data;
            }
            return current.to_json();
        }();
        EXPECT_EQ(decode(v2)->to_json(), v2);
    }
    // A key met twice keeps the later value.
    const auto op = decode(R"({"setMetadata":{"k":1,"k":2}})");
    const auto& data = dynamic_cast<const set_metadata_op&>(*op).data;
    // The repeated key must replace the first value and not add a second entry.
    ASSERT_EQ(data.size(), 1U);
    EXPECT_EQ(op->to_json(), R"({"setMetadata":{"k":2}})");
}

// Stored datasets hold this text, so member order, short keys and the defaults of the chunk part
// are all fixed. The first id, 3879124550, is above the signed 32-bit range and must not come out
// negative; the second name holds quotes, which must be escaped.
TEST(operation_model, column_creation_records_are_written_byte_for_byte)
{
    const std::string chunked = R"("f":{"t":"chunk","s":{"t":"b","d":8000000},"d":{"c":null,"s":null,"is":false}})";
    struct record_case {
        morvenic_core::type column_type;
        std::uint32_t id;
        std::string name;
        std::string expected;
    };
    const std::vector<record_case> cases = {
        {morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), 3879124550U, "id",
         R"({"createColumn":{"i":3879124550,"n":"id","t":{"k":"generic","d":{"t":{"t":{"d":"int64"},"s":[]},)" +
             chunked + "}}}}"},
        {morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{})), 7, "x \"y\"",
         R"({"createColumn":{"i":7,"n":"x \"y\"","t":{"k":"generic","d":{"t":{"t":{"d":"float32"},"s":[]},)" + chunked +
             "}}}}"},
    };
    for (const auto& c : cases) {
        const create_column_op op(c.column_type, c.id, c.name);
        // Writing and reading are checked separately: the first line starts from an operation
        // built in code, the second from the expected text, so an error in one direction cannot
        // hide behind the same error in the other.
        EXPECT_EQ(op.to_json(), c.expected);
        EXPECT_EQ(decode(c.expected)->to_json(), c.expected);
    }
}

TEST(operation_model, column_creation_round_trips_with_and_without_default)
{
    const auto column_type = morvenic_core::type::make_text();
    create_column_op plain(column_type, 3, "caption");
    const auto plain_text = plain.to_json();
    // A column without a default writes no v member at all. This also shows that the rest of the
    // record for this column has no such key, which the replacement further down depends on.
    EXPECT_EQ(plain_text.find("\"v\""), std::string::npos);
    EXPECT_EQ(plain.describe(), "Created column 'caption' (" + column_type.to_string() + ")");
    const auto plain_back = decode(plain_text);
    EXPECT_FALSE(dynamic_cast<const create_column_op&>(*plain_back).default_value.has_value());
    EXPECT_EQ(plain_back->to_json(), plain_text);

    create_column_op with_default(column_type, 3, "caption", nd::from_json(icm::parse_json(R"("none")")));
    const auto text = with_default.to_json();
    ASSERT_NE(text.find("\"v\":"), std::string::npos);
    EXPECT_EQ(decode(text)->to_json(), text);
    // The long key of the default is read when the short one is absent.
    auto long_form = text;
    // Replaces the four characters of the short key with its colon. The first match is the key of
    // the default, because the same column without a default was shown above to have no such text.
    long_form.replace(long_form.find("\"v\":"), 4, "\"default_value\":");
    // Whichever key was read, writing goes back to the short one.
    EXPECT_EQ(decode(long_form)->to_json(), text);
}

} // namespace
