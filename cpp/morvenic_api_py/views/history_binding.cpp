/*
 * Lets Python print, measure, index and iterate a history that both sides hold by shared pointer.
 * Indexing has two overloads, one by integer position and one by version id, and the argument's
 * type decides which runs. Versions are handed to Python as objects of their own, not as
 * references into the list.
 */
#include "morvenic_api_py/views/history_binding.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "morvenic_api/versions/history.hpp"
#include "morvenic_api_py/views/typed_iterator.hpp"
#include "morvlog/log/exceptions.hpp"
#include "nd/values/array.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using history_ptr = std::shared_ptr<morvenic_api::history>;

// One version per line, the last one also ended by a line feed; an empty history gives a fixed
// text instead of an empty string.
std::string history_text(const morvenic_api::history& history)
{
    if (history.versions.empty()) {
        return "Empty history";
    }
    std::string text;
    for (const auto& version : history.versions) {
        text += version.to_string();
        text += '\n';
    }
    return text;
}

morvenic_api::version version_at(const morvenic_api::history& history, std::int32_t offset)
{
    const auto count = static_cast<std::int64_t>(history.versions.size());
    // The offset is resolved against the number of versions before the unsigned cast below, which
    // would turn a negative value such as -1 into a huge position.
    const auto position = nd::normalize_index(offset, count);
    return history.at(static_cast<std::uint64_t>(position));
}

morvenic_api::version version_named(const morvenic_api::history& history, const std::string& id)
{
    return history.find(id);
}

} // namespace

void define_history(py::module_& module)
{
    py::class_<morvenic_api::history, history_ptr>(module, "History")
        .def("__str__", [](const history_ptr& history) { return history_text(*history); })
        .def("__repr__",
             [](py::object self) {
                 // Taken as a Python object because the address printed is that of the Python
                 // wrapper, not of the native history.
                 const auto& history = self.cast<const morvenic_api::history&>();
                 return fmt::format("History(length={}) at {:#x}", history.versions.size(),
                                    reinterpret_cast<std::uintptr_t>(self.ptr()));
             })
        .def("__len__", [](const history_ptr& history) { return history.get()->versions.size(); })
        .def(
            "__getitem__",
            [](const history_ptr& history, std::int32_t offset) {
                return std::make_shared<morvenic_api::version>(version_at(*history, offset));
            },
            py::arg("offset"))
        .def(
            "__getitem__",
            [](const history_ptr& history, const std::string& version) {
                return std::make_shared<morvenic_api::version>(version_named(*history, version));
            },
            py::arg("version"))
        .def(
            "__iter__",
            [](const history_ptr& history) {
                // The iterator points into the history's own list, so keep_alive ties the
                // history's life to it; the copy policy lets each version outlive both.
                return views::typed_iterator<morvenic_api::version>{py::make_iterator<py::return_value_policy::copy>(
                    history->versions.begin(), history->versions.end())};
            },
            py::keep_alive<0, 1>());
}

} // namespace morvenic_api_py
