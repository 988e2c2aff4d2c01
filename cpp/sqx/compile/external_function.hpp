#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "async/promise.hpp"
#include "nd/values/array.hpp"

namespace sqx {

// A function a source offers to the queries over it, by the number of array
// arguments it takes: none, one or two.
using external_function = std::variant<std::function<nd::array()>, std::function<nd::array(const nd::array&)>,
                                       std::function<nd::array(const nd::array&, const nd::array&)>>;

// Implemented by a column view (next to heimdall::column_view) that offers
// functions to the queries over its dataset. No column of this system
// implements it; a host that embeds the system may.
class functions_registry {
public:
    virtual ~functions_registry();
    // The names of the functions offered.
    virtual std::vector<std::string> function_names() const = 0;
    virtual async::promise<external_function> get_function(const std::string& name, std::uint32_t argument_count) = 0;
};

} // namespace sqx
