#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "async/parallel_for.hpp"
#include "sqx/compile/evaluation_target.hpp"

namespace sqx::impl {

// Runs a grouping of keys in stretches: every stretch numbered on the pool
// side by side, the stretches' groups merged once, every stretch's rows
// placed side by side, then the groups taken. `keep` holds what the
// grouping reads until it is taken.
template <typename Grouping, typename Kept>
auto run_stretch_grouping(std::shared_ptr<Grouping> grouping, Kept keep)
{
    const auto count = static_cast<std::int64_t>(grouping->stretch_count());
    return async::parallel_for(0, count,
                               [grouping, keep](std::int64_t s) { grouping->number(static_cast<std::size_t>(s)); })
        .then(
            [grouping, keep, count] {
                grouping->merge();
                return async::parallel_for(
                    0, count, [grouping, keep](std::int64_t s) { grouping->place(static_cast<std::size_t>(s)); });
            },
            evaluation_target())
        .then([grouping, keep] { return grouping->take(); }, evaluation_target());
}

} // namespace sqx::impl
