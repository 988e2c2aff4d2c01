#pragma once

// The Python classes of tags: `Tag` (a tag reached through a writable
// dataset), `TagView` (through a read-only dataset), and the tag tables
// `Tags` and `TagsView`, plus the `tags` member of `ReadOnlyDataset`.

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

void define_tag(pybind11::module_& module);
void define_tag_view(pybind11::module_& module);

// `Tags` and `TagsView`; need `Tag` and `TagView`.
void define_tags(pybind11::module_& module);
void define_tags_view(pybind11::module_& module);

// The read-only property `tags` of `ReadOnlyDataset`; needs the class and
// `TagsView`.
void define_read_only_dataset_tags(pybind11::module_& module);

} // namespace morvenic_api_py
