#pragma once

#include <map>
#include <string>

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The credentials a caller passes as a dict of str to str. Converted by the
// caster below, which never shows a value: a dict with a value or a key of
// another type, or an argument that is not a dict, raises TypeError with a
// message naming the offending key and the types involved, before the
// binding library could print the arguments (and with them the secrets).
struct credentials_argument : std::map<std::string, std::string> {
    using std::map<std::string, std::string>::map;
};

// The message of a refused credentials argument, for `src` (the Python
// object given); it holds no value of `src`.
std::string credentials_refusal(pybind11::handle src);

// Every function and method below `module` (its submodules and classes
// included) with a parameter whose name holds "creds" gets a call entry that
// rewrites the binding library's argument errors ("incompatible function
// arguments ... Invoked with: ..."): the given credentials, and any dict,
// are shown as "<hidden>". Run once, after every definition is made.
void hide_credentials_in_argument_errors(pybind11::module_& module);

} // namespace morvenic_api_py

namespace pybind11::detail {

template <>
struct type_caster<morvenic_api_py::credentials_argument> {
    PYBIND11_TYPE_CASTER(morvenic_api_py::credentials_argument, const_name("Dict[str, str]"));

    bool load(handle src, bool convert);
    static handle cast(const morvenic_api_py::credentials_argument& src, return_value_policy policy, handle parent);
};

} // namespace pybind11::detail
