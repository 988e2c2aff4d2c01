/*
 * Reduces a sequence of commits to a single transaction by replaying each operation into an
 * accumulator and then emitting what has accumulated. Control goes through double dispatch: `feed`
 * hands the accumulator to an operation's `apply`, which calls back the override for its concrete
 * type, and that override picks a folding rule. Commits must be fed oldest first, since the
 * first-wins and last-wins rules know age only by arrival order. `finish` comes after the last
 * `feed` and moves the accumulated state out, so it is called once.
 */
#include "morvenic/dataset/metadata_compactor.hpp"

#include <map>
#include <string>
#include <vector>

#include "morvenic/container/metadata_value.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "nd/values/array.hpp"

namespace morvenic {

namespace {

// Copies by static type, so the result fits a typed slot such as `id_`; `clone` is used where only
// the base pointer is needed.
template <typename Op>
std::unique_ptr<Op> copy_op(const Op& op)
{
    return std::make_unique<Op>(op);
}

// Collects the dataset-level operations of a run: the property setters keep
// one value each, metadata entries merge into one map, and branch and tag
// operations are kept in order as they are, none cancelled or merged.
class compactor final : public impl::meta_operation_applier {
public:
    explicit compactor(std::shared_ptr<morvlog::snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

    void feed(const morvlog::commit& c)
    {
        for (const auto& op : c.operations) {
            // The cast separates operations that know how to visit an applier from those that do
            // not; the latter are cloned because the commit keeps ownership of its own.
            if (auto* meta = dynamic_cast<impl::meta_operation*>(op.get())) {
                meta->apply(*this, c);
            } else {
                foreign_.push_back(op->clone());
            }
        }
    }

    // Builds the result in a fixed order, whatever order the operations arrived in. An accumulator
    // that received nothing gives a transaction without operations.
    std::shared_ptr<morvlog::transaction> finish()
    {
        auto out = std::make_shared<morvlog::transaction>();
        auto& ops = out->operations;
        move_if_held(ops, id_);
        move_if_held(ops, name_);
        move_if_held(ops, description_);
        move_if_held(ops, created_time_);
        move_if_held(ops, min_reader_);
        move_if_held(ops, min_writer_);
        if (!metadata_.empty()) {
            auto merged = std::make_unique<impl::set_metadata_op_v2>();
            for (const auto& [key, value] : metadata_) {
                // Values are prepared only here, once per surviving key, so values overwritten
                // during the run never go through this step.
                merged->data.emplace(key, impl::prepare_metadata_value(value));
            }
            ops.push_back(std::move(merged));
        }
        // Appending to `ops` must follow the pushes above: with no property or metadata held,
        // `ops` is empty and simply takes over the storage of `sequence_`.
        impl::move_append_operations(ops, sequence_);
        impl::move_append_operations(ops, foreign_);
        return out;
    }

private:
    template <typename Op>
    static void move_if_held(std::vector<morvlog::operation_ptr>& ops, std::unique_ptr<Op>& held)
    {
        if (held) {
            ops.push_back(std::move(held));
        }
    }

    // The first value met survives.
    template <typename Op>
    static void keep_first(std::unique_ptr<Op>& held, const Op& op)
    {
        // For ids A then B, the slot is filled by A and B is ignored without being copied.
        if (!held) {
            held = copy_op(op);
        }
    }
    // The last value met survives.
    template <typename Op>
    static void keep_last(std::unique_ptr<Op>& held, const Op& op)
    {
        // The copy is complete before the old value is released, so a copy that throws leaves the
        // earlier value in place. For names A then B, B remains.
        held = copy_op(op);
    }

    void set_id(const impl::set_id_op& op, const morvlog::commit&) override { keep_first(id_, op); }
    void set_name(const impl::set_name_op& op, const morvlog::commit&) override { keep_last(name_, op); }
    void set_description(const impl::set_description_op& op, const morvlog::commit&) override
    {
        keep_last(description_, op);
    }
    void set_created_time(const impl::set_created_time_op& op, const morvlog::commit&) override
    {
        keep_first(created_time_, op);
    }
    void set_min_reader(const impl::set_min_reader_op& op, const morvlog::commit&) override
    {
        keep_last(min_reader_, op);
    }
    void set_min_writer(const impl::set_min_writer_op& op, const morvlog::commit&) override
    {
        keep_last(min_writer_, op);
    }
    void create_branch(const impl::create_branch_op& op, const morvlog::commit&) override { keep(op); }
    void rename_branch(const impl::rename_branch_op& op, const morvlog::commit&) override { keep(op); }
    void delete_branch(const impl::delete_branch_op& op, const morvlog::commit&) override { keep(op); }
    void merge_branch(const impl::merge_branch_op& op, const morvlog::commit&) override { keep(op); }
    void create_tag(const impl::create_tag_op& op, const morvlog::commit&) override { keep(op); }
    void rename_tag(const impl::rename_tag_op& op, const morvlog::commit&) override { keep(op); }
    void delete_tag(const impl::delete_tag_op& op, const morvlog::commit&) override { keep(op); }
    void link_tag(const impl::link_tag_op& op, const morvlog::commit&) override { keep(op); }
    void set_metadata(const impl::set_metadata_op& op, const morvlog::commit&) override { merge(op.data); }
    void set_metadata_v2(const impl::set_metadata_op_v2& op, const morvlog::commit&) override { merge(op.data); }

    void keep(const morvlog::operation& op) { sequence_.push_back(op.clone()); }
    void merge(const impl::metadata_map& entries)
    {
        // Assignment, not plain insertion, lets later commits win: {a: 1, b: 2} followed by {a: 3}
        // leaves {a: 3, b: 2}. Both metadata operation versions come through here, so older ones
        // are also written out as v2.
        for (const auto& [key, value] : entries) {
            metadata_.insert_or_assign(key, value);
        }
    }

    // Held for the compactor's lifetime only, as the run's owner.
    std::shared_ptr<morvlog::snapshot> snapshot_;
    // One list for branches and tags together, so their relative order survives too; a rename
    // stays behind the create it depends on.
    std::vector<morvlog::operation_ptr> sequence_;
    std::vector<morvlog::operation_ptr> foreign_;
    // A null slot means the run never set that property, and `finish` then emits nothing for it.
    std::unique_ptr<impl::set_id_op> id_;
    std::unique_ptr<impl::set_name_op> name_;
    std::unique_ptr<impl::set_description_op> description_;
    std::unique_ptr<impl::set_created_time_op> created_time_;
    std::unique_ptr<impl::set_min_reader_op> min_reader_;
    std::unique_ptr<impl::set_min_writer_op> min_writer_;
    std::map<std::string, nd::array> metadata_;
};

} // namespace

namespace impl {

async::promise<std::shared_ptr<morvlog::transaction>>
compact_metadata_commits(std::shared_ptr<morvlog::snapshot> snapshot,
                         std::span<const std::shared_ptr<morvlog::commit>> run)
{
    // The accumulator lives only for this call and owns copies, so the result does not depend on
    // the run staying alive. Each pointer in `run` must be non-null, as it is dereferenced
    // unchecked.
    compactor folding(std::move(snapshot));
    for (const auto& c : run) {
        folding.feed(*c);
    }
    return async::make_fulfilled_promise(folding.finish());
}

} // namespace impl

} // namespace morvenic
