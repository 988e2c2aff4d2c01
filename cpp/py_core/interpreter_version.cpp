/*
 * Decides whether the running interpreter belongs to the release series the module was built for,
 * and words the import error when it does not.
 */
#include "py_core/interpreter_version.hpp"

#include <cctype>

namespace py_core {

std::optional<std::string> interpreter_version_mismatch(std::string_view interpreter_version)
{
    const auto series = compiled_python_version;
    // `substr` stops at the end of the text, so a version shorter than the series simply compares
    // unequal.
    const bool same_series = interpreter_version.substr(0, series.size()) == series;
    const bool followed_by_digit = interpreter_version.size() > series.size() &&
                                   std::isdigit(static_cast<unsigned char>(interpreter_version[series.size()]));
    if (same_series && !followed_by_digit) {
        return std::nullopt;
    }
    return "Python version mismatch: module was compiled for Python " + std::string(series) +
           ", but the interpreter version is incompatible: " + std::string(interpreter_version) + ".";
}

} // namespace py_core
