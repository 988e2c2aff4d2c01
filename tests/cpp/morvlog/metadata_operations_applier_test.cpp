// Applying a dataset-level operation hands the operation itself, read-only,
// and the commit that carries it to the applier entry of its class.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/dataset_operations.hpp"

namespace {

using namespace morvenic::impl;

// Holds plain addresses, not copies, so a test can tell the very object it passed in from an equal
// one. Neither pointer owns anything: both are good only while the operation and the commit
// outlive the recorder, as they do within one pass of the loop below.
struct reached_entry {
    std::string entry;
    const meta_operation* op = nullptr;
    const morvlog::commit* commit = nullptr;
};

// Each override forwards its own name to note(), so a call that lands in the wrong entry shows up
// as a wrong string. The commit and operation arrive as const references, which is the read-only
// part of the contract.
class entry_recorder final : public meta_operation_applier {
public:
    std::vector<reached_entry> reached;

    void set_id(const set_id_op& op, const morvlog::commit& c) override { note("set_id", op, c); }
    void set_name(const set_name_op& op, const morvlog::commit& c) override { note("set_name", op, c); }
    void set_description(const set_description_op& op, const morvlog::commit& c) override
    {
        note("set_description", op, c);
    }
    void set_created_time(const set_created_time_op& op, const morvlog::commit& c) override
    {
        note("set_created_time", op, c);
    }
    void set_min_reader(const set_min_reader_op& op, const morvlog::commit& c) override
    {
        note("set_min_reader", op, c);
    }
    void set_min_writer(const set_min_writer_op& op, const morvlog::commit& c) override
    {
        note("set_min_writer", op, c);
    }
    void create_branch(const create_branch_op& op, const morvlog::commit& c) override { note("create_branch", op, c); }
    void rename_branch(const rename_branch_op& op, const morvlog::commit& c) override { note("rename_branch", op, c); }
    void delete_branch(const delete_branch_op& op, const morvlog::commit& c) override { note("delete_branch", op, c); }
    void merge_branch(const merge_branch_op& op, const morvlog::commit& c) override { note("merge_branch", op, c); }
    void create_tag(const create_tag_op& op, const morvlog::commit& c) override { note("create_tag", op, c); }
    void rename_tag(const rename_tag_op& op, const morvlog::commit& c) override { note("rename_tag", op, c); }
    void delete_tag(const delete_tag_op& op, const morvlog::commit& c) override { note("delete_tag", op, c); }
    void link_tag(const link_tag_op& op, const morvlog::commit& c) override { note("link_tag", op, c); }
    void set_metadata(const set_metadata_op& op, const morvlog::commit& c) override { note("set_metadata", op, c); }
    void set_metadata_v2(const set_metadata_op_v2& op, const morvlog::commit& c) override
    {
        note("set_metadata_v2", op, c);
    }

private:
    // Taking the base class lets one helper serve all sixteen overrides. The stored address is
    // therefore a meta_operation pointer, the same type as the owner in entry_case, and the two
    // can be compared directly.
    void note(std::string entry, const meta_operation& op, const morvlog::commit& c)
    {
        reached.push_back({std::move(entry), &op, &c});
    }
};

struct entry_case {
    std::unique_ptr<meta_operation> op;
    std::string entry;
};

// The operations keep their default field values, since dispatch depends on the class alone. The
// cases are pushed one by one because an initializer list would have to copy the unique_ptr
// members. A new dataset-level class needs a row here as well as an override in entry_recorder.
std::vector<entry_case> one_of_each_class()
{
    std::vector<entry_case> cases;
    cases.push_back({std::make_unique<set_id_op>(), "set_id"});
    cases.push_back({std::make_unique<set_name_op>(), "set_name"});
    cases.push_back({std::make_unique<set_description_op>(), "set_description"});
    cases.push_back({std::make_unique<set_created_time_op>(), "set_created_time"});
    cases.push_back({std::make_unique<set_min_reader_op>(), "set_min_reader"});
    cases.push_back({std::make_unique<set_min_writer_op>(), "set_min_writer"});
    cases.push_back({std::make_unique<create_branch_op>(), "create_branch"});
    cases.push_back({std::make_unique<rename_branch_op>(), "rename_branch"});
    cases.push_back({std::make_unique<delete_branch_op>(), "delete_branch"});
    cases.push_back({std::make_unique<merge_branch_op>(), "merge_branch"});
    cases.push_back({std::make_unique<create_tag_op>(), "create_tag"});
    cases.push_back({std::make_unique<rename_tag_op>(), "rename_tag"});
    cases.push_back({std::make_unique<delete_tag_op>(), "delete_tag"});
    cases.push_back({std::make_unique<link_tag_op>(), "link_tag"});
    cases.push_back({std::make_unique<set_metadata_op>(), "set_metadata"});
    cases.push_back({std::make_unique<set_metadata_op_v2>(), "set_metadata_v2"});
    return cases;
}

TEST(metadata_operations_applier, each_class_reaches_its_entry_with_itself_and_its_commit)
{
    morvlog::commit carrier;
    // No check reads the timestamp back; the commit is recognised by its address.
    carrier.timestamp = 1700000000123456789;
    for (auto& c : one_of_each_class()) {
        SCOPED_TRACE(c.entry);
        // A fresh recorder for each case makes the count below refer to this one apply call.
        entry_recorder applier;
        c.op->apply(applier, carrier);
        // Has to stop the test on failure, because the next lines index the first element.
        ASSERT_EQ(applier.reached.size(), 1U);
        EXPECT_EQ(applier.reached[0].entry, c.entry);
        // Address equality proves that apply passed on the operation itself and not a temporary
        // copy.
        EXPECT_EQ(applier.reached[0].op, c.op.get());
        EXPECT_EQ(applier.reached[0].commit, &carrier);
        // Dataset-level operations must not report themselves as maintenance, which would keep a
        // transaction from counting as small.
        EXPECT_FALSE(c.op->is_maintenance());
        // A copy is its own object of the same class.
        const auto copy = c.op->clone();
        EXPECT_NE(copy.get(), c.op.get());
        EXPECT_EQ(copy->type_name(), c.op->type_name());
        EXPECT_EQ(copy->to_json(), c.op->to_json());
    }
}

} // namespace
