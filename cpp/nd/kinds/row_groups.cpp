#include "nd/kinds/row_groups.hpp"

#include <utility>

namespace nd {
namespace {

// Never destroyed: a worker still grouping rows while the process exits
// must not meet a freed list.
std::vector<std::pair<const std::type_info*, row_groups_reader>>& readers()
{
    static auto* const list = new std::vector<std::pair<const std::type_info*, row_groups_reader>>();
    return *list;
}

} // namespace

void add_row_groups_reader(const std::type_info& kind, row_groups_reader reader)
{
    readers().emplace_back(&kind, reader);
}

std::optional<row_groups> groups_of_rows(const array& a)
{
    const array::holder_* h = a.holder();
    if (h == nullptr) {
        return std::nullopt;
    }
    const std::type_info& kind = typeid(*h);
    for (const auto& [known, reader] : readers()) {
        if (known == &kind) {
            return reader(a);
        }
    }
    return std::nullopt;
}

} // namespace nd
