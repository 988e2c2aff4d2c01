/*
 * Builds metadata handles over a column or a dataset by filling in their function members: a pair
 * for reading and, for the writable kind, one more for setting a value. The read_from overloads
 * supply the reading pair to both kinds of handle. Each function holds a shared pointer to its
 * source, so a handle keeps the column or dataset alive. No values are read when a handle is made;
 * each call asks the source again.
 */
#include "morvenic_api/dataset/metadata.hpp"

#include <stdexcept>
#include <utility>

#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/metadata_access.hpp"
#include "nd/values/dict.hpp"

namespace morvenic_api {

namespace {

void read_from(read_only_metadata& out, const std::shared_ptr<heimdall::column_view>& column)
{
    out.get_value = [column](const std::string& key) {
        const auto values = column->metadata();
        // Tested first so that a missing key gives this fixed out_of_range message, whatever at()
        // would do with it.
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

void read_from(read_only_metadata& out, const std::shared_ptr<heimdall::dataset_view>& ds)
{
    out.get_value = [ds](const std::string& key) { return metadata_value(*ds, key); };
    out.list_keys = [ds]() { return metadata_keys(*ds); };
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
    // Only the writable handle gets a setter, and it holds the column itself because the view is
    // just for reading.
    out->set_value = [column](const std::string& key, nd::array value) { column->set_metadata(key, std::move(value)); };
    return out;
}

} // namespace morvenic_api

namespace morvenic_api {

std::shared_ptr<read_only_metadata> read_only_metadata::of_dataset(std::shared_ptr<heimdall::dataset_view> ds)
{
    auto out = std::make_shared<read_only_metadata>();
    read_from(*out, ds);
    return out;
}

std::shared_ptr<metadata> metadata::of_dataset(std::shared_ptr<dataset> ds)
{
    auto out = std::make_shared<metadata>();
    read_from(*out, std::shared_ptr<heimdall::dataset_view>(ds));
    // Writes go to the dataset's state, which is asked for at each call and not when the handle is
    // made.
    out->set_value = [ds](const std::string& key, nd::array value) { ds->dataset_state()->set_metadata(key, value); };
    return out;
}

} // namespace morvenic_api
