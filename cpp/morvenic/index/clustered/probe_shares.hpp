#pragma once

// How a query's probe budget is shared among the blocks of a clustered index.
// A pure function; any thread.

#include <cstdint>
#include <vector>

namespace morvenic::impl {

// The clusters to probe in each block, given each block's candidate clusters
// (`candidates[b]`) and the query's `budget` over all of them. The budget is
// shared in proportion to the candidate counts (the shares' remainders go
// to the largest fractions, the lower block first among equal ones), and
// every block with a candidate probes at least one: a small block, such as
// the few rows appended since the last build, would otherwise rank its one
// centre against hundreds of others and almost never be read. No block gets
// more than its candidates; a budget of at least all candidates probes them
// all, and a budget below 1 none.
std::vector<std::uint64_t> probe_shares(const std::vector<std::uint64_t>& candidates, std::int64_t budget);

} // namespace morvenic::impl
