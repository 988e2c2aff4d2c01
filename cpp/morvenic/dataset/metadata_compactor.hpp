#pragma once

// Folding a run of `_meta` commits into one transaction with the same
// effect, for the commit log's small-commit compaction.

#include <memory>
#include <span>
#include <utility>

#include "async/promise.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

// The operations of `run` (oldest commit first, each commit's operations in
// stored order) as one new transaction: at most one operation per dataset
// property (the first id and creation time met, the last name, description
// and minimum versions), then one `set_metadata_op_v2` holding every
// metadata key with its last value, in key order, then copies of every
// branch and tag operation in the order met. The commits are left
// unchanged; an operation that is not dataset-level is carried over as a
// copy after the others, so nothing the run stored is lost. The promise is
// fulfilled before the call returns; a failure while copying is thrown.
async::promise<std::shared_ptr<morvlog::transaction>>
compact_metadata_commits(std::shared_ptr<morvlog::snapshot> snapshot,
                         std::span<const std::shared_ptr<morvlog::commit>> run);

// Moves every element of `source`, in order, onto the end of `target` and
// leaves `source` empty; an empty `target` takes `source`'s storage whole.
template <typename Target, typename Source>
void move_append_operations(Target& target, Source& source)
{
    if (target.empty()) {
        target = std::move(source);
    } else {
        target.reserve(target.size() + source.size());
        for (auto& op : source) {
            target.push_back(std::move(op));
        }
    }
    source.clear();
}

} // namespace morvenic::impl
