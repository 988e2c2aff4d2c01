#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "storage/fetch/fetch_options.hpp"

namespace heimdall {

class column_view;

// Answers link-information requests about a column after checking their row
// indices: an index i is accepted for a bound n when -n <= i < n, a negative
// one counting from the end; others throw std::out_of_range
// "Index {} is out of range. Allowed range is from {} to {}.".
class links_info_holder {
public:
    explicit links_info_holder(std::shared_ptr<column_view> column) : column_(std::move(column)) {}
    virtual ~links_info_holder();

    virtual async::promise<std::string> creds_key();
    // The bound is the column's size.
    virtual async::promise<nd::array> links_info(std::int64_t row, storage::fetch_options options);
    // The bound is the size plus one, so an interval may end at the size; the
    // ends are passed on smaller first.
    virtual async::promise<nd::array> links_info_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options);
    virtual async::promise<nd::array> links_info_all(storage::fetch_options options);

    [[nodiscard]] const std::shared_ptr<column_view>& column() const noexcept { return column_; }

private:
    std::shared_ptr<column_view> column_;
};

} // namespace heimdall
