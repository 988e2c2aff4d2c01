#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nd/values/array.hpp"

namespace heimdall {
class column;
class column_view;
} // namespace heimdall

namespace heimdall {
class dataset_view;
} // namespace heimdall

namespace morvenic_api {

class dataset;

// Access to one string-keyed set of metadata values. The owner of the values
// (a column, a dataset) decides where they live when it builds the object;
// every function object holds a shared reference to that owner, so the
// metadata keeps its owner alive.
struct read_only_metadata {
    std::function<nd::array(const std::string&)> get_value;
    std::function<std::vector<std::string>()> list_keys;

    // Over the metadata dictionary of a column, read afresh on every call;
    // "Key not found" (std::out_of_range) for a key it lacks.
    static std::shared_ptr<read_only_metadata> of_column(std::shared_ptr<heimdall::column_view> column);
    // Over the metadata of a dataset: each call reads a copy of the
    // dataset's current metadata map; "Key not found" for a missing key.
    static std::shared_ptr<read_only_metadata> of_dataset(std::shared_ptr<heimdall::dataset_view> ds);
};

// The same with a setter.
struct metadata : read_only_metadata {
    std::function<void(const std::string&, nd::array)> set_value;

    // Stores through the column's own setter, which records the change for
    // the next commit.
    static std::shared_ptr<metadata> of_column(std::shared_ptr<heimdall::column> column);
    // Stores through the versioned dataset's `set_metadata`: shown at once,
    // written by the next commit. The setter runs where the dataset's
    // staged operations may change (the main-queue thread).
    static std::shared_ptr<metadata> of_dataset(std::shared_ptr<dataset> ds);
};

} // namespace morvenic_api
