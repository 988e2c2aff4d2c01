// `like(src, dest)`: an empty writable dataset with the metadata and the
// columns (with their metadata) of another view, but none of its rows.
//
// Interpreter lock rule: the arguments are converted with the lock held; the
// whole body runs with it released and waits plainly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/module/module_functions.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using dataset_ptr = std::shared_ptr<morvenic_api::dataset>;

// A "list" column is re-typed from its first sample: text-like elements stay
// as they are, anything numeric becomes int64. Other columns keep their type.
morvenic_core::type type_for_copy(heimdall::column_view& column)
{
    if (column.htype() != static_cast<std::uint8_t>(morvenic_core::htype::list) || column.size() == 0) {
        return column.type();
    }
    const auto first = py_core::wait_blocking(column.request_sample(0, views::read_options()));
    auto element = first.dtype();
    switch (element) {
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes:
    case nd::dtype::unknown: break;
    default: element = nd::dtype::int64;
    }
    return morvenic_core::type::make_generic(nd::type(nd::scalar_type(element)));
}

dataset_ptr create_like(const std::shared_ptr<heimdall::dataset_view>& src, const std::string& dest,
                        storage::credentials_map creds, const std::optional<std::string>& token)
{
    auto created = py_core::wait_blocking(morvenic_api::create(dest, creds, token, false, python_dataset_deleter()));
    // The dataset's own metadata first, in the source's key order.
    py_core::wait_blocking(async::post_to_main_queue([created, metadata = src->metadata()]() {
        for (const auto& key : metadata.keys()) {
            created->dataset_state()->set_metadata(key, metadata.at(key));
        }
    }));
    const auto columns = src->column_views();
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(columns.size()); ++i) {
        const auto& column = columns[static_cast<std::size_t>(i)];
        auto column_type = type_for_copy(*column);
        auto metadata = column->metadata();
        // Column changes run on the main queue with the dataset's other work.
        py_core::wait_blocking(async::post_to_main_queue(
            [created, i, name = column->name(), column_type = std::move(column_type), metadata]() {
                created->add_column(name, column_type, std::nullopt);
                const auto added = created->get_column(i);
                for (const auto& key : metadata.keys()) {
                    added->set_metadata(key, metadata.at(key));
                }
            }));
    }
    return created;
}

py::object like(const std::shared_ptr<heimdall::dataset_view>& src, const std::string& dest,
                const optional_creds& creds, const std::optional<std::string>& token)
{
    auto options = to_credentials(creds);
    dataset_ptr created;
    created = py_core::with_lock_released([&] { return create_like(src, dest, std::move(options), token); });
    return wrap_dataset(std::move(created));
}

} // namespace

void define_like(py::module_& module)
{
    module.def("like", &like, py::arg("src").none(false), py::arg("dest"), py::arg("creds") = py::none(),
               py::arg("token") = py::none());
}

} // namespace morvenic_api_py
