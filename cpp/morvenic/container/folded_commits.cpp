#include "morvenic/container/folded_commits.hpp"

#include <string_view>
#include <typeinfo>

#include "morvenic/column/column_datafiles.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace morvenic::impl {

namespace {

std::string_view folder_of(std::string_view path) noexcept
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool same_file(const morvlog::commit& a, const morvlog::commit& b) noexcept
{
    return a.file && b.file && a.file->path == b.file->path;
}

// Whether `later` registers the block `earlier` registers, with the same
// rows in as many datafiles of the same kinds, each with stored rows where
// its counterpart has them.
bool same_block(const add_block_op& earlier, const add_block_op& later)
{
    if (earlier.columnId != later.columnId || earlier.blockId != later.blockId ||
        earlier.row_count != later.row_count || earlier.datafiles.size() != later.datafiles.size()) {
        return false;
    }
    for (std::size_t f = 0; f < earlier.datafiles.size(); ++f) {
        const auto& a = earlier.datafiles[f];
        const auto& b = later.datafiles[f];
        if (!a || !b || a.row_count() != b.row_count() || a->path.empty() != b->path.empty() ||
            a->format.index() != b->format.index() || datafile_weight(a) != datafile_weight(b)) {
            return false;
        }
    }
    return true;
}

// Whether `later` stands for `earlier`; a block whose rows moved is added to
// `moved`.
bool stands_for(const morvlog::operation& earlier, const morvlog::operation& later, std::vector<moved_block>& moved)
{
    if (typeid(earlier) != typeid(later)) {
        return false;
    }
    // Blocks are compared by their fields: a fold of a grown log holds
    // thousands, and their records' text would cost more than the rest of
    // the refresh. Any record that is not the very one held is taken over,
    // so that the state holds what the range file says of every datafile.
    if (typeid(earlier) == typeid(add_block_op)) {
        const auto& held = static_cast<const add_block_op&>(earlier);
        const auto& next = static_cast<const add_block_op&>(later);
        if (!same_block(held, next)) {
            return false;
        }
        for (std::size_t f = 0; f < held.datafiles.size(); ++f) {
            if (held.datafiles[f].operator->() != next.datafiles[f].operator->()) {
                moved.push_back({&held, &next});
                break;
            }
        }
        return true;
    }
    return earlier.to_json() == later.to_json();
}

// A range file's first and last ids, and its folder; nothing for a commit
// of any other kind (an in-flight marker included).
struct range_of {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::string_view folder;
};

std::optional<range_of> range_file(const morvlog::commit& c)
{
    if (!c.file || morvlog::compaction_level(c.file->kind()) < 0) {
        return std::nullopt;
    }
    const auto first = c.file->client_id();
    const auto last = c.file->commit_id();
    if (first == 0 || first > last) {
        return std::nullopt;
    }
    return range_of{first, last, folder_of(c.file->path)};
}

bool inside(const morvlog::commit& c, const range_of& range)
{
    if (!c.file || folder_of(c.file->path) != range.folder) {
        return false;
    }
    const auto id = c.file->commit_id();
    return id >= range.first && id <= range.last;
}

} // namespace

std::optional<folded_commits> fold_commits(std::span<const std::shared_ptr<const morvlog::commit>> before,
                                           std::span<const std::shared_ptr<const morvlog::commit>> after,
                                           const morvlog::shared_name_set* covered)
{
    folded_commits out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < before.size()) {
        if (j >= after.size()) {
            return std::nullopt;
        }
        const auto& held = *before[i];
        const auto& next = *after[j];
        if (before[i] == after[j] || same_file(held, next)) {
            ++i;
            ++j;
            continue;
        }
        const auto range = range_file(next);
        if (!range || !inside(held, *range)) {
            return std::nullopt;
        }
        std::size_t op = 0;
        for (; i < before.size() && inside(*before[i], *range); ++i) {
            const auto& folded = *before[i];
            if (covered != nullptr && covered->count(folded.stem) == 0) {
                return std::nullopt;
            }
            for (const auto& earlier : folded.operations) {
                if (op >= next.operations.size() || !stands_for(*earlier, *next.operations[op], out.moved)) {
                    return std::nullopt;
                }
                ++op;
            }
        }
        ++j;
        if (op < next.operations.size()) {
            // Operations of commits the earlier state never saw follow; only
            // the last commit it held can be folded with them.
            if (i != before.size()) {
                return std::nullopt;
            }
            out.tail = &next;
            out.tail_from = op;
        }
    }
    out.added_from = j;
    return out;
}

} // namespace morvenic::impl
