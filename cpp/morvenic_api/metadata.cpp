#include "morvenic_api/metadata.hpp"

#include <stdexcept>
#include <utility>

#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "nd/dict.hpp"

namespace morvenic_api {

namespace {

void read_from(read_only_metadata& out, const std::shared_ptr<heimdall::column_view>& column)
{
    out.get_value = [column](const std::string& key) {
        const auto values = column->metadata();
        if (!values.contains(key)) {
            throw std::out_of_range("Key not found");
        }
        return values.at(key);
    };
    out.list_keys = [column]() {
        const auto keys = column->metadata().keys();
        return std::vector<std::string>(keys.begin(), keys.end());
    };
}

} // namespace

std::shared_ptr<read_only_metadata> read_only_metadata::of_column(std::shared_ptr<heimdall::column_view> column)
{
    auto out = std::make_shared<read_only_metadata>();
    read_from(*out, column);
    return out;
}

std::shared_ptr<metadata> metadata::of_column(std::shared_ptr<heimdall::column> column)
{
    auto out = std::make_shared<metadata>();
    // The column's view part is a virtual base: the conversion adjusts the
    // pointer and shares the column's ownership.
    read_from(*out, std::shared_ptr<heimdall::column_view>(column));
    out->set_value = [column](const std::string& key, nd::array value) { column->set_metadata(key, std::move(value)); };
    return out;
}

} // namespace morvenic_api
