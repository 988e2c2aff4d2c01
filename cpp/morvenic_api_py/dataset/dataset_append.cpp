// `Dataset.append`: rows as a list of dictionaries, columns as one
// dictionary, or all rows of another dataset view.
//
// Interpreter lock rule: Python values are converted with the lock held;
// the appends are started and waited for with the lock released. Every
// conversion of a run happens before its append starts, and each append
// completes before the values of the next run are converted.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/when_all.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/appendable_rows.hpp"
#include "morvenic_api_py/dataset/dataset_append.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/object_to_array.hpp"
#include "storage/dispatch/records.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

using row_values = heimdall::dataset::row_values;

row_values convert_values(const python_row& row)
{
    row_values out;
    for (const auto& [name, value] : row) {
        out.emplace(name, py_core::object_to_array(value));
    }
    return out;
}

void append_rows_blocking(const dataset_ptr& ds, row_values columns)
{
    py_core::with_lock_released([&] { py_core::wait_blocking(ds->append_rows(std::move(columns))); });
}

// Consecutive rows with the same keys, column-wise.
class row_run {
public:
    [[nodiscard]] bool open() const noexcept { return !columns_.empty(); }

    [[nodiscard]] bool matches(const python_row& row) const
    {
        if (row.size() != columns_.size()) {
            return false;
        }
        for (const auto& entry : row) {
            if (columns_.find(entry.first) == columns_.end()) {
                return false;
            }
        }
        return true;
    }

    void add(const python_row& row)
    {
        for (const auto& [name, value] : row) {
            columns_[name].push_back(py_core::object_to_array(value));
        }
    }

    void flush(const dataset_ptr& ds)
    {
        auto columns = std::exchange(columns_, {});
        py_core::with_lock_released([&] {
            row_values batch;
            for (auto& [name, values] : columns) {
                batch.emplace(name, nd::impl::make_dynamic_array(std::move(values)));
            }
            py_core::wait_blocking(ds->append_rows(std::move(batch)));
        });
    }

private:
    std::map<std::string, icm::vector<nd::array>> columns_;
};

// The whole of every column of `source`, read at once.
async::promise<void> append_view_columns(dataset_ptr target, const std::shared_ptr<heimdall::dataset_view>& source)
{
    std::vector<std::string> names;
    std::vector<async::promise<nd::array>> reads;
    storage::fetch_options options;
    for (const auto& column : source->column_views()) {
        names.push_back(column->name());
        reads.push_back(column->request_range(0, column->size(), options, nullptr));
    }
    return async::when_all(std::move(reads))
        .then(
            // The source stays alive until its reads are done.
            [target = std::move(target), source, names = std::move(names)](std::vector<nd::array> arrays) {
                row_values columns;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    columns.emplace(names[i], morvenic::impl::appendable_rows(arrays[i]));
                }
                return target->append_rows(std::move(columns));
            },
            async::continuation_target::main());
}

} // namespace

void append_row_list(const dataset_ptr& ds, const std::vector<python_row>& rows)
{
    if (rows.empty()) {
        return;
    }
    if (rows.size() == 1) {
        auto values = convert_values(rows.front());
        py_core::with_lock_released([&] { py_core::wait_blocking(ds->append_row(std::move(values))); });
        return;
    }
    row_run run;
    for (const auto& row : rows) {
        if (run.open() && run.matches(row)) {
            run.add(row);
            continue;
        }
        if (run.open()) {
            run.flush(ds);
        }
        // A row without keys opens no run: it adds nothing.
        if (!row.empty()) {
            run.add(row);
        }
    }
    if (run.open()) {
        run.flush(ds);
    }
}

void append_column_dict(const dataset_ptr& ds, const python_row& columns)
{
    append_rows_blocking(ds, convert_values(columns));
}

void append_view(const dataset_ptr& ds, const std::shared_ptr<heimdall::dataset_view>& source)
{
    py_core::with_lock_released([&] { py_core::wait_blocking(append_view_columns(ds, source)); });
}

} // namespace morvenic_api_py::dataset_impl
