/*
 * Sets up a small dataset in memory and gives tests a short way to query it and compare the ids
 * that come back. Rows are written and committed through the writable handle, while views are
 * opened separately from the same location, so they show committed data. A query takes such a
 * view, or the result of another query, and its rows are read back as plain integers.
 */
#pragma once

// A committed dataset and the readers of query results shared by the tests
// of stored view chains and view tags.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "sqx/executor/query_entry.hpp"

namespace api_test {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// The values of an int64 column, read through the view.
inline std::vector<std::int64_t> ids_of(const heimdall::dataset_view& v, const std::string& name = "id")
{
    for (std::int32_t i = 0; i < v.columns_count(); ++i) {
        auto column = v.get_column_view(i);
        if (column->name() != name) {
            continue;
        }
        // The end of the range is exclusive, so this reads every row of the view.
        const nd::array rows = await(column->request_range(0, v.size(), storage::fetch_options{}, nullptr));
        std::vector<std::int64_t> out;
        for (std::uint64_t r = 0; r < rows.size(); ++r) {
            out.push_back(rows[r].value<std::int64_t>(0));
        }
        return out;
    }
    // Marks the test as failed without stopping it; the caller goes on with an empty list.
    ADD_FAILURE() << "no column " << name;
    return {};
}

// Rows id 1..4 with scores 40, 10, 30, 20, committed at a fresh location.
struct scored_dataset {
    // Must stay declared before the writable handle, whose initializer reads it.
    std::string url;
    std::shared_ptr<morvenic_api::dataset> writable;

    explicit scored_dataset(const std::string& label) : url(fresh_memory_location(label)), writable(make_facade(url))
    {
        writable->add_column("id", int_column());
        writable->add_column("score", int_column());
        append({1, 2, 3, 4}, {40, 10, 30, 20});
        morvenic_api::register_data_source();
    }

    void append(std::initializer_list<std::int64_t> ids, std::initializer_list<std::int64_t> scores)
    {
        await(writable->append_rows({{"id", api_test::ints(ids)}, {"score", api_test::ints(scores)}}));
        await(writable->commit("rows"));
    }

    [[nodiscard]] std::shared_ptr<morvenic_api::read_only_dataset> read_only() const
    {
        // Opened anew on each call, so a view taken after an append includes the added rows.
        storage::credentials_map creds;
        return await(morvenic_api::open_read_only(url, creds, std::nullopt));
    }
};

inline view_ptr run(const std::string& text, view_ptr over)
{
    return await(sqx::query(text, std::move(over), sqx::options{}, {}));
}

} // namespace api_test
