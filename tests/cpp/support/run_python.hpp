#pragma once

#include <gtest/gtest.h>

#include <pybind11/embed.h>

namespace test_support {

// Runs Python source in the embedded interpreter's main module; a raised
// exception fails the test with its text.
inline void run_python(const char* code)
{
    try {
        pybind11::exec(code);
    } catch (pybind11::error_already_set& error) {
        FAIL() << error.what();
    }
}

} // namespace test_support
