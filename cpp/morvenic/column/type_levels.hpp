#pragma once

#include <vector>

#include "morvenic_core/types/records.hpp"

namespace morvenic::impl {

struct type_level {
    const morvenic_core::type* type;
    // A struct or sequence level lies above this one.
    bool nested;
};

// Walks the levels of `t` depth first, on a stack of its own (a deep type
// costs memory, not the thread's stack): the type itself, then the inner
// type of every nullable and sequence level and every field of a struct.
// `visit(level, nested)` is told whether a struct or sequence level lies
// above the level; it returns false to end the walk. The walk returns false
// when a visit ended it or a level has no kind, true when every level was
// visited.
template <typename Visit>
bool walk_type_levels(const morvenic_core::type& t, Visit&& visit)
{
    using kind = morvenic_core::type_kind;
    std::vector<type_level> open{{&t, false}};
    while (!open.empty()) {
        const auto [next, nested] = open.back();
        open.pop_back();
        if (!next->has_kind() || !visit(*next, nested)) {
            return false;
        }
        switch (next->kind()) {
        case kind::nullable: open.push_back({next->get_if<morvenic_core::nullable_type>()->inner.get(), nested}); break;
        case kind::sequence: open.push_back({next->get_if<morvenic_core::sequence_type>()->inner.get(), true}); break;
        case kind::struct_:
            if (const auto& fields = next->get_if<morvenic_core::struct_type>()->fields; fields != nullptr) {
                for (const auto& [name, field_type] : *fields) {
                    open.push_back({&field_type, true});
                }
            }
            break;
        default: break;
        }
    }
    return true;
}

} // namespace morvenic::impl
