#pragma once

#include <cstdint>
#include <string>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "morvenic_core/index_type.hpp"
#include "nd/values/array.hpp"

namespace heimdall {

// The write interface of a column of a writable dataset; the column and its
// view part are one object.
class column : public virtual column_view {
public:
    virtual async::promise<void> update_row(std::int64_t row_offset, nd::array new_value) = 0;
    // new_value holds one element per row of [start_row_offset, end_row_offset).
    virtual async::promise<void> update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                             nd::array new_value) = 0;
    virtual void set_metadata(const std::string& key, nd::array value) = 0;
    virtual void create_index(const morvenic_core::index_type& index_type) = 0;
    virtual void drop_index(const morvenic_core::index_type& index_type) = 0;
    ~column() override;
};

} // namespace heimdall
