// The plan of a table of stored rows, made under the container's lock: the
// stretches of the runs of row ids over the column's datafiles, planned from
// where the previous table of the column left off.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/column/stored_row_table.hpp"
#include "morvenic/container/row_id_index.hpp"

namespace morvenic::impl {

namespace {

// More stretches than this (rows deleted here and there all over a large
// column) are left to the general read: the table would cost more memory
// than the reads it serves save.
constexpr std::size_t max_stretches = std::size_t{1} << 16;

// The walk of a state's runs of row ids over the column's datafiles that
// plans the stretches of a table. The runs of a dataset grown by many
// commits name the block of the run before or the one after it, and along
// a run, and from a run to the next one of the same block, the datafile
// that follows is the next one as a rule: each is found by a step or two
// from where the walk found the last one instead of a search of the maps.
class stretch_walk {
public:
    // `file_base`, `stretch_base`: the datafiles and stretches of a base
    // table that come before those planned here.
    stretch_walk(const column_datafiles& datafiles, stored_row_table_plan& plan, std::size_t file_base,
                 std::size_t stretch_base)
        : datafiles_(datafiles)
        , plan_(plan)
        , file_base_(file_base)
        , stretch_base_(stretch_base)
        , block_(datafiles.blocks.end())
        , after_block_(datafiles.blocks.end())
    {
    }

    // Plans the stretches of `run`, or notes that its block is not found;
    // false when the table would hold more than `max_stretches` stretches
    // or datafiles.
    [[nodiscard]] bool add_run(const row_id_run& run)
    {
        if (!find_block(run.segment)) {
            plan_.origin.every_run_found = false;
            return true;
        }
        const auto& files = block_->second.datafiles;
        listed_ = files.end();
        if (after_block_ != block_) {
            after_ = files.begin();
            after_block_ = block_;
        }
        std::uint64_t position = run.first_position;
        for (const auto& [start, length] : run.intervals) {
            if (!add_interval(position, start, length)) {
                return false;
            }
        }
        return true;
    }

private:
    using block_map = std::map<std::uint32_t, block_datafiles>;
    using file_map = std::map<std::uint32_t, morvenic_core::datafile>;

    // Makes `block_` the block of `segment`, tried first at the block found
    // last and the one after it; false when the column has none.
    bool find_block(std::uint32_t segment)
    {
        const auto end = datafiles_.blocks.end();
        if (block_ == end || block_->first != segment) {
            if (block_ == end || ++block_ == end || block_->first != segment) {
                block_ = datafiles_.blocks.find(segment);
            }
        }
        return block_ != end;
    }

    // Makes `after_` the first datafile of the block that starts after
    // `offset`: a step or two on from where it was as a rule; an offset
    // behind it, or farther on (deleted rows), is searched for.
    void seek(std::uint64_t offset)
    {
        const auto& files = block_->second.datafiles;
        if (after_ == files.begin() || std::prev(after_)->first <= offset) {
            for (int step = 0; step < 4; ++step) {
                if (after_ == files.end() || after_->first > offset) {
                    return;
                }
                ++after_;
            }
        }
        after_ = files.upper_bound(static_cast<std::uint32_t>(offset));
    }

    // Plans the `left` rows of the block from `offset` on, the first of
    // them at `position`, which moves past them; false as `add_run`.
    bool add_interval(std::uint64_t& position, std::uint64_t offset, std::uint64_t left)
    {
        const auto& files = block_->second.datafiles;
        while (left > 0) {
            seek(offset);
            // The datafile that starts at or before the offset, and how many
            // of its rows it holds from there on: none when it has no file.
            const auto file = after_ == files.begin() ? files.end() : std::prev(after_);
            std::uint64_t held = 0;
            std::uint64_t row = 0;
            if (file != files.end() && file->second && !file->second->path.empty()) {
                const auto rows = static_cast<std::uint64_t>(std::max<std::int32_t>(file->second.row_count(), 0));
                row = offset - file->first;
                held = row < rows ? rows - row : 0;
            }
            std::uint64_t taken = 0;
            if (held == 0) {
                // No datafile holds the rows up to the next datafile's first.
                taken = after_ == files.end() ? left : std::min<std::uint64_t>(left, after_->first - offset);
            } else {
                taken = std::min(left, held);
                if (listed_ != file) {
                    // Listed once, though deleted rows split it.
                    plan_.files.push_back(file->second);
                    listed_ = file;
                }
                if (stretch_base_ + plan_.stretches.size() == max_stretches ||
                    file_base_ + plan_.files.size() > max_stretches) {
                    return false;
                }
                plan_.stretches.push_back({position, taken,
                                           static_cast<std::uint32_t>(file_base_ + plan_.files.size() - 1),
                                           static_cast<std::uint32_t>(row)});
            }
            position += taken;
            offset += taken;
            left -= taken;
        }
        return true;
    }

    const column_datafiles& datafiles_;
    stored_row_table_plan& plan_;
    std::size_t file_base_;
    std::size_t stretch_base_;
    block_map::const_iterator block_;
    // The block `after_` walks.
    block_map::const_iterator after_block_;
    file_map::const_iterator after_;
    // The datafile the run added last.
    file_map::const_iterator listed_;
};

// Leaves the plan's rows to the general read.
void give_up(stored_row_table_plan& plan)
{
    plan.covered = false;
    plan.base.reset();
    plan.base_files = 0;
    plan.base_stretches = 0;
    plan.files.clear();
    plan.stretches.clear();
}

} // namespace

void plan_stored_rows(const row_id_index& ids, const column_datafiles& datafiles, std::uint64_t blocks_stamp,
                      const std::shared_ptr<const stored_row_table>& previous, stored_row_table_plan& plan,
                      const moved_blocks* moved)
{
    plan.rows = ids.size();
    const auto& runs = ids.runs();
    plan.origin = {ids.append_stamp(), blocks_stamp, runs.size(), true};
    // A rewritten row may lie anywhere: the general read looks each one up.
    if (datafiles.rewritten_count() != 0) {
        plan.covered = false;
        return;
    }
    // The runs the previous table planned are there still, unchanged, when
    // no change but the addition of runs came to the row ids since, and none
    // but the registration of new blocks to the column's datafiles. Every
    // run of it found its block, so a block new since is that of a new run:
    // the previous table's stretches and datafiles are this state's first
    // ones, and only the added runs are planned.
    const auto kept = stored_row_table::keep_previous_plan(previous, ids, blocks_stamp, moved, plan);
    stretch_walk walk(datafiles, plan, kept.files, kept.stretches);
    for (std::size_t r = kept.first_run; r < runs.size(); ++r) {
        if (!walk.add_run(runs[r])) {
            give_up(plan);
            return;
        }
    }
}

} // namespace morvenic::impl
