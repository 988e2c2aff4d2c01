#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "nd/values/array.hpp"

namespace conversion_test {

// Evaluates a Python expression with numpy (as np), datetime, typing and the
// probe module (as probe, which has the classes Dict, DataType and Type)
// in scope. Variables set with `run` stay visible.
pybind11::object eval(const std::string& expression);
void run(const std::string& statements);

// The values of an array as text: numbers, "quoted" strings, b"bytes",
// None, [rows] and {key: value} dictionaries.
std::string describe(const nd::array& a);

} // namespace conversion_test
