#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace py_core {

/// The interpreter series the module is built for.
inline constexpr std::string_view compiled_python_version = "3.11";

/// Checks an interpreter version string (as `Py_GetVersion` returns it)
/// against the series the module was compiled for. A version is accepted when
/// it begins with that series and the next character is not a decimal digit,
/// so "3.11.4" and "3.11" pass while "3.110" and "3.12.1" do not.
///
/// Returns the import error's message for a refused version, nothing otherwise.
std::optional<std::string> interpreter_version_mismatch(std::string_view interpreter_version);

} // namespace py_core
