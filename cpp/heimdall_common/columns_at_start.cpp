#include "heimdall_common/columns_at_start.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace heimdall_common {

namespace {

class kept_columns final : public chained_dataset_view {
public:
    kept_columns(std::shared_ptr<heimdall::dataset_view> source, column_list columns)
        : chained_dataset_view(std::move(source))
        , columns_(std::move(columns))
    {
    }

    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_[static_cast<std::size_t>(index)];
    }
    bool columns_share_rows() const override { return true; }

    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override
    {
        try {
            auto together = source()->request_column_rows(begin, end, options, stored_bytes, allocator);
            if (same_columns(together)) {
                return together;
            }
        } catch (const std::out_of_range&) {
            // The source's state no longer holds the rows (rolled back, or
            // rows deleted): the kept columns tell the loop what they told
            // before, or report the range they lack.
        }
        return dataset_view::request_column_rows(begin, end, options, stored_bytes, allocator);
    }

private:
    // The same column objects in the same order: a column's name alone
    // would take a column dropped and added again under it (of another
    // type, with other rows) for the one the loop started with.
    [[nodiscard]] bool same_columns(const std::vector<heimdall::column_rows>& rows) const noexcept
    {
        if (rows.size() != columns_.size()) {
            return false;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].column == nullptr || rows[i].column.get() != columns_[i].get()) {
                return false;
            }
        }
        return true;
    }

    column_list columns_;
};

} // namespace

std::shared_ptr<heimdall::dataset_view> columns_at_start(std::shared_ptr<heimdall::dataset_view> source,
                                                         column_list columns)
{
    return std::make_shared<kept_columns>(std::move(source), std::move(columns));
}

} // namespace heimdall_common
