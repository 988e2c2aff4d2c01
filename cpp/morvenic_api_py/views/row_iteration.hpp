#pragma once

// Python iterators over the selected rows of a view. Run with the
// interpreter lock held.

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "heimdall/row.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_api_py/views/typed_iterator.hpp"

namespace morvenic_api_py::views {

// Walks a selection position by position, making one Row (row_view or row)
// per selected index. Each iterator owns the view and a (cheap, shared) copy
// of the selection, so nothing it points at can go away under it.
template <typename Row>
class selected_row_iterator {
public:
    using view_type = std::conditional_t<std::is_same_v<Row, heimdall::row>, heimdall::dataset, heimdall::dataset_view>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    selected_row_iterator() = default;
    selected_row_iterator(std::shared_ptr<view_type> view, std::shared_ptr<const icm::index_mapping_t<long>> rows,
                          std::size_t position)
        : view_(std::move(view))
        , rows_(std::move(rows))
        , position_(position)
    {
    }

    Row operator*() const { return Row(view_, (*rows_)[position_]); }
    selected_row_iterator& operator++() noexcept
    {
        ++position_;
        return *this;
    }
    selected_row_iterator operator++(int) noexcept
    {
        auto copy = *this;
        ++position_;
        return copy;
    }
    friend bool operator==(const selected_row_iterator& a, const selected_row_iterator& b) noexcept
    {
        return a.position_ == b.position_;
    }

private:
    std::shared_ptr<view_type> view_;
    std::shared_ptr<const icm::index_mapping_t<long>> rows_;
    std::size_t position_ = 0;
};

// A Python iterator yielding one `RowView` (Row = heimdall::row_view) or `Row`
// (Row = heimdall::row) per selected row, in selection order.
template <typename Row>
typed_iterator<Row> iterate_rows(std::shared_ptr<typename selected_row_iterator<Row>::view_type> view,
                                 icm::index_mapping_t<long> rows)
{
    auto shared_rows = std::make_shared<const icm::index_mapping_t<long>>(std::move(rows));
    const auto count = shared_rows->size();
    selected_row_iterator<Row> first(view, shared_rows, 0);
    selected_row_iterator<Row> last(std::move(view), std::move(shared_rows), count);
    return {pybind11::make_iterator<pybind11::return_value_policy::move>(std::move(first), std::move(last))};
}

// Ties `owner` to `iterator`: the owner lives at least as long.
inline void keep_owner_alive(pybind11::handle iterator, pybind11::handle owner)
{
    if (owner && !owner.is_none()) {
        pybind11::detail::keep_alive_impl(iterator, owner);
    }
}

} // namespace morvenic_api_py::views
