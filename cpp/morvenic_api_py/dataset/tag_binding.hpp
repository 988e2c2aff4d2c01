#pragma once

// The Python classes of tags: `Tag` (a tag reached through a writable
// dataset), `TagView` (through a read-only dataset), and the tag tables
// `Tags` and `TagsView`, plus the `tags` member of `ReadOnlyDataset`.

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "heimdall/dataset_view.hpp"

namespace morvenic_api_py {

void define_tag(pybind11::module_& module);
void define_tag_view(pybind11::module_& module);

// `Tags` and `TagsView`; need `Tag` and `TagView`.
void define_tags(pybind11::module_& module);
void define_tags_view(pybind11::module_& module);

// The read-only property `tags` of `ReadOnlyDataset`; needs the class and
// `TagsView`.
void define_read_only_dataset_tags(pybind11::module_& module);

// `DatasetView.tag`: a `Tag` of the query result `view` (an absent name or
// message is the empty text). Waits with the interpreter lock released,
// answering Ctrl-C.
pybind11::object tag_dataset_view(const std::shared_ptr<heimdall::dataset_view>& view,
                                  const std::optional<std::string>& name, const std::optional<std::string>& message,
                                  bool fixed_version);

} // namespace morvenic_api_py
