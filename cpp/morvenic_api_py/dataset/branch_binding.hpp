#pragma once

// The Python classes of branches: `Branch` and `BranchView` (one branch of a
// writable or read-only dataset) and `Branches` and `BranchesView` (the
// branch table of a dataset), plus the `branches` member of
// `ReadOnlyDataset`.

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `Branch`, without `open` and `open_async`.
void define_branch(pybind11::module_& module);
// `BranchView`, without `open` and `open_async`.
void define_branch_view(pybind11::module_& module);
// `Branches`; needs `Branch`.
void define_branches(pybind11::module_& module);
// `BranchesView`; needs `BranchView`.
void define_branches_view(pybind11::module_& module);

// `open` and `open_async` on `Branch` and `BranchView`, once `Dataset` and
// `ReadOnlyDataset` are registered; then the read-only property `branches`
// of `ReadOnlyDataset`.
void define_branch_open(pybind11::module_& module);

} // namespace morvenic_api_py
