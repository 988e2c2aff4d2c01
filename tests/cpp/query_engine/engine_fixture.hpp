#pragma once

// What the bridge's tests share: the process set-up datasets need, and
// bounded waits for promises.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic/column/column.hpp"
#include "morvlog/operations/registration.hpp"
#include "nd/values/json_conversion.hpp"
#include "support/await_promise.hpp"

namespace query_engine_test {

using test_support::await;

// Datasets commit through the log's operations and encode on the general
// background queue.
inline void install_dataset_services()
{
    morvenic::impl::register_operations();
    morvenic::set_column_factory(nullptr);
    if (!async::general_bg_queue()) {
        async::set_general_bg_queue(async::bg_queue(4));
    }
}

// Every row of the view's column `index` as JSON text.
inline std::string column_json(const heimdall::dataset_view& view, std::int32_t index)
{
    auto column = view.get_column_view(index);
    return nd::to_json(await(column->request_range(0, view.size(), {}, nullptr))).dump();
}

} // namespace query_engine_test
