/*
 * Works out the extents to report for an array whose elements may differ in shape, with -1 where a
 * dimension has no single extent. It recurses into the elements and merges their extents into one
 * running range.
 */
#include "py_core/impl/shape_range.hpp"

#include <algorithm>

namespace py_core::impl {

namespace {

constexpr std::int64_t varying = -1;

// Smallest and largest extent per dimension over the elements visited, with
// the dimensions that only some elements have.
class extent_range {
public:
    void add(const std::vector<std::int64_t>& extents)
    {
        if (!seen_) {
            low_ = high_ = extents;
            common_rank_ = extents.size();
            seen_ = true;
            return;
        }
        common_rank_ = std::min(common_rank_, extents.size());
        const auto shared = std::min(low_.size(), extents.size());
        for (std::size_t d = 0; d < shared; ++d) {
            // Once a dimension varies it stays so; otherwise -1 would enter the minimum as if it
            // were a real extent.
            if (extents[d] == varying || low_[d] == varying) {
                low_[d] = high_[d] = varying;
            } else {
                low_[d] = std::min(low_[d], extents[d]);
                high_[d] = std::max(high_[d], extents[d]);
            }
        }
        // Dimensions that earlier elements lacked: {4} followed by {4, 7} gives {4, -1}.
        for (std::size_t d = low_.size(); d < extents.size(); ++d) {
            low_.push_back(varying);
            high_.push_back(varying);
        }
    }

    void append_to(std::vector<std::int64_t>& out) const
    {
        for (std::size_t d = 0; d < low_.size(); ++d) {
            // The rank check covers the opposite order: after {4, 7} and {4}, low_ and high_ still
            // agree on 7, but the common rank is 1.
            out.push_back(d < common_rank_ && low_[d] == high_[d] ? low_[d] : varying);
        }
    }

private:
    std::vector<std::int64_t> low_;
    std::vector<std::int64_t> high_;
    std::size_t common_rank_ = 0;
    bool seen_ = false;
};

} // namespace

std::vector<std::int64_t> reported_extents(const nd::array& a)
{
    if (a.is_null()) {
        return {};
    }
    const auto own = a.shape();
    if (!a.is_dynamic() || own.is_dynamic()) {
        return {own.begin(), own.end()};
    }
    std::vector<std::int64_t> extents;
    if (own.empty()) {
        return extents;
    }
    extents.push_back(own[0]);
    extent_range elements;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        const auto element = *it;
        // Null elements do not affect the range; if all are null, only the first extent is
        // reported.
        if (element.is_null() || element.is_null_value()) {
            continue;
        }
        elements.add(reported_extents(element));
    }
    // Two elements of shapes {4, 3} and {4, 5} give {2, 4, -1}.
    elements.append_to(extents);
    return extents;
}

} // namespace py_core::impl
