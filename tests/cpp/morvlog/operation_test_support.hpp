#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvlog/log/operation.hpp"
#include "morvlog/operations/registration.hpp"

namespace operation_test {

inline const morvlog::operation_registry& registry()
{
    static const auto instance = morvenic::impl::make_operation_registry();
    return *instance;
}

// Decodes a one-member record line such as {"setId":{"id":"x"}}.
inline morvlog::operation_ptr decode(std::string_view line)
{
    const auto document = icm::parse_json(line);
    const auto members = document.members();
    auto it = members.begin();
    if (it == members.end()) {
        throw std::invalid_argument("record without members");
    }
    const auto [key, value] = *it;
    return registry().decode(key, value);
}

// The text of the error that decoding `line` raises; empty when it decodes.
inline std::string decode_error(std::string_view line)
{
    try {
        (void)decode(line);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace operation_test
