#pragma once

#include <cstdint>
#include <optional>
#include <typeinfo>
#include <vector>

#include "nd/values/array.hpp"

namespace nd {

// The groups of an array of groups of rows: element i of the array is rows
// [first[i], first[i] + count[i]) of `block`, as a grouped column's range
// read gives them. Lets a reader take every group's rows from the block in
// one pass instead of one array per group.
struct row_groups {
    array block;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> count;
};

// The groups of `a` when the kind of its holder has a reader for them;
// nothing otherwise.
[[nodiscard]] std::optional<row_groups> groups_of_rows(const array& a);

using row_groups_reader = std::optional<row_groups> (*)(const array& a);

// Makes `reader` the one groups_of_rows uses for arrays whose holder's
// dynamic type is `kind`. Only while static objects are initialised (the
// list is read without a lock afterwards); use row_groups_registration.
void add_row_groups_reader(const std::type_info& kind, row_groups_reader reader);

// Adds the reader of the holder kind of Impl when constructed: one static
// object in the source that defines the kind.
template <typename Impl>
struct row_groups_registration {
    explicit row_groups_registration(row_groups_reader reader)
    {
        add_row_groups_reader(typeid(array::concrete_holder_<Impl>), reader);
    }
};

} // namespace nd
