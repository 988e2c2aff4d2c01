#include "morvenic/compaction/tail_block_ids.hpp"

#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace morvenic::impl {

namespace {

// Records the block id of every add-block operation it visits into a set
// the caller owns; every other operation is ignored.
class tail_block_ids_collector final : public default_operation_applier {
public:
    explicit tail_block_ids_collector(std::set<std::uint32_t>* block_ids) noexcept : block_ids_(block_ids) {}

    void add_block(add_block_op& op) override { block_ids_->insert(op.blockId); }

private:
    std::set<std::uint32_t>* block_ids_;
};

} // namespace

std::set<std::uint32_t> collect_tail_block_ids(std::span<const std::shared_ptr<const morvlog::commit>> commits)
{
    std::set<std::uint32_t> block_ids;
    tail_block_ids_collector collector(&block_ids);
    for (const auto& c : commits) {
        if (!c) {
            continue;
        }
        for (const auto& op : c->operations) {
            if (auto* applied = dynamic_cast<data_container_operation*>(op.get())) {
                applied->apply(collector);
            }
        }
    }
    return block_ids;
}

} // namespace morvenic::impl
