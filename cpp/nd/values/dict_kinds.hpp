#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

// The four dictionary kinds. Each is bound to nd::dict::holder_ through
// nd::dict::concrete_holder_; the nd::dict constructors make them.
namespace nd::impl {

// An in-memory map of named arrays. It has no JSON or text form of its own:
// eval() converts it into a JSON-backed dictionary.
template <typename Map>
struct std_map_dict {
    Map values;

    dict eval() const;
    icm::vector<std::string> keys() const;
    bool contains(const std::string& key) const;
    array at(const std::string& key) const;
};

extern template struct std_map_dict<dict::byte_ordered_map>;
extern template struct std_map_dict<dict::transparent_map>;

// A parsed JSON value (normally an object) inside a shared document.
struct const_json_dict {
    icm::const_json value;

    icm::const_json data() const { return value; }
    std::string serialize() const;
    dict eval() const;
    icm::vector<std::string> keys() const;
    bool contains(const std::string& key) const;
    array at(const std::string& key) const;
};

// An element of a document of the fast JSON parser.
struct const_simd_json_dict {
    icm::const_simd_json element;

    icm::const_json data() const;
    std::string serialize() const;
    dict eval() const;
    icm::vector<std::string> keys() const;
    bool contains(const std::string& key) const;
    array at(const std::string& key) const;
};

// JSON text as it was stored, parsed again by every query that needs its
// content; nothing checks it beforehand.
struct unsafe_serialized_dict {
    std::string_view text;
    std::shared_ptr<const void> owner;

    icm::const_json data() const;
    std::string serialize() const { return std::string(text); }
    icm::vector<std::string> keys() const;
    bool contains(const std::string& key) const;
    array at(const std::string& key) const;
};

} // namespace nd::impl
