#pragma once

// Sample arrays of every body form of the serialised array format, and a
// reader that touches every element of a deserialised array.

#include <string>
#include <vector>

#include "nd/values/array.hpp"

namespace nd::testing {

struct serialize_sample {
    std::string name;
    nd::array array;
    bool columnar = false;
};

// One sample per body form: flat numeric, scalar, null, ragged, nested,
// strings, dictionaries (flat and columnar).
std::vector<serialize_sample> serialize_samples();

// A dictionary scalar parsed from JSON text.
nd::array dict_scalar(const std::string& json);

// Reads every element (and every dictionary's text) of a, recursively.
void touch_everything(const nd::array& a);

} // namespace nd::testing
