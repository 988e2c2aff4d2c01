#pragma once

#include <memory>
#include <string>

#include "heimdall_common/chained_dataset_view.hpp"

namespace heimdall_common {

// The result of a query in the PostgreSQL dialect, presented as a chained
// view over the view the query ran on: dialect "pg", source label "morvenic",
// the columns of the SQL engine's result. Tagged and pickled like the results
// of the query language.
class pg_query_view final : public chained_dataset_view {
public:
    pg_query_view(std::shared_ptr<heimdall::dataset_view> source, std::string query_string,
                  std::shared_ptr<heimdall::dataset_view> result);

    [[nodiscard]] const std::shared_ptr<heimdall::dataset_view>& result() const noexcept { return result_; }

    std::int32_t columns_count() const override { return result_->columns_count(); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return result_->get_column_view(index);
    }
    // The SQL engine's result tells.
    bool columns_share_rows() const override { return result_->columns_share_rows(); }

private:
    std::shared_ptr<heimdall::dataset_view> result_;
};

// The view of an SQL engine result once its promise is fulfilled; a failed
// query fails the returned promise and makes no view.
async::promise<std::shared_ptr<heimdall::dataset_view>>
make_pg_query_view(std::shared_ptr<heimdall::dataset_view> source, std::string query_string,
                   async::promise<std::shared_ptr<heimdall::dataset_view>> result);

} // namespace heimdall_common
