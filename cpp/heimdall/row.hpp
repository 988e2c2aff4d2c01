#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include "heimdall/dataset.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/index_mapping.hpp"

namespace heimdall {

// One row of a dataset view; the index is already normalised to
// 0 <= index < the view's size by whoever builds it.
class row_view {
public:
    row_view(std::shared_ptr<dataset_view> view, std::int64_t index) noexcept : view_(std::move(view)), index_(index) {}

    [[nodiscard]] const std::shared_ptr<dataset_view>& view() const noexcept { return view_; }
    [[nodiscard]] std::int64_t index() const noexcept { return index_; }

private:
    std::shared_ptr<dataset_view> view_;
    std::int64_t index_;
};

// One row of a writable dataset.
class row : public row_view {
public:
    row(std::shared_ptr<heimdall::dataset> dataset, std::int64_t index) noexcept : row_view(std::move(dataset), index)
    {
    }

    [[nodiscard]] std::shared_ptr<heimdall::dataset> dataset() const noexcept
    {
        return std::static_pointer_cast<heimdall::dataset>(view());
    }
};

namespace impl {

// Walks the selected rows of a range in selection order, yielding one Row
// per index. Valid while the range lives.
template <typename Row, typename View>
class selected_rows_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    selected_rows_iterator() = default;
    selected_rows_iterator(std::shared_ptr<View> view, const icm::index_mapping_t<long>* rows,
                           std::size_t position) noexcept
        : view_(std::move(view))
        , rows_(rows)
        , position_(position)
    {
    }

    Row operator*() const { return Row(view_, (*rows_)[position_]); }
    selected_rows_iterator& operator++() noexcept
    {
        ++position_;
        return *this;
    }
    selected_rows_iterator operator++(int)
    {
        auto copy = *this;
        ++position_;
        return copy;
    }
    friend bool operator==(const selected_rows_iterator& a, const selected_rows_iterator& b) noexcept
    {
        return a.rows_ == b.rows_ && a.position_ == b.position_;
    }

private:
    std::shared_ptr<View> view_;
    // The selection of the range walked, which outlives its iterators.
    const icm::index_mapping_t<long>* rows_ = nullptr;
    std::size_t position_ = 0;
};

using row_view_based_iterator = selected_rows_iterator<row_view, dataset_view>;
using row_based_iterator = selected_rows_iterator<row, heimdall::dataset>;

} // namespace impl

// A selection of rows of a dataset view: a slice, a list, a single index or
// another selection form.
class row_range_view {
public:
    using iterator = impl::row_view_based_iterator;

    row_range_view(std::shared_ptr<dataset_view> view, icm::index_mapping_t<long> rows) noexcept
        : view_(std::move(view))
        , rows_(std::move(rows))
    {
    }

    [[nodiscard]] const std::shared_ptr<dataset_view>& view() const noexcept { return view_; }
    [[nodiscard]] const icm::index_mapping_t<long>& rows() const noexcept { return rows_; }
    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    // The i-th selected row; i < size().
    [[nodiscard]] row_view operator[](std::size_t i) const { return row_view(view_, rows_[i]); }

    [[nodiscard]] iterator begin() const { return iterator(view_, &rows_, 0); }
    [[nodiscard]] iterator end() const { return iterator(view_, &rows_, rows_.size()); }

private:
    std::shared_ptr<dataset_view> view_;
    icm::index_mapping_t<long> rows_;
};

// A selection of rows of a writable dataset.
class row_range : public row_range_view {
public:
    using iterator = impl::row_based_iterator;

    row_range(std::shared_ptr<heimdall::dataset> dataset, icm::index_mapping_t<long> rows) noexcept
        : row_range_view(std::move(dataset), std::move(rows))
    {
    }

    [[nodiscard]] std::shared_ptr<heimdall::dataset> dataset() const noexcept
    {
        return std::static_pointer_cast<heimdall::dataset>(view());
    }
    [[nodiscard]] row operator[](std::size_t i) const { return row(dataset(), rows()[i]); }

    [[nodiscard]] iterator begin() const { return iterator(dataset(), &rows(), 0); }
    [[nodiscard]] iterator end() const { return iterator(dataset(), &rows(), rows().size()); }
};

} // namespace heimdall
