/*
 * Shared helpers for the log tests: a small concrete operation that can be written to JSON, and a
 * function that registers how to read it back. Tests call install_registry before they load stored
 * operations, which then come back as add_block objects.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvlog/log/operation.hpp"
#include "support/await_promise.hpp"
#include "support/temp_dir.hpp"

namespace morvlog_test {

using test_support::await;
using test_support::failure_text;

// "addBlock" with a number and an optional padding text.
class add_block final : public morvlog::operation {
public:
    explicit add_block(std::int64_t n, std::string pad = {}, bool maintenance = false)
        : n_(n)
        , pad_(std::move(pad))
        , maintenance_(maintenance)
    {
    }
    using morvlog::operation::to_json;
    std::string_view type_name() const override { return "addBlock"; }
    std::uint64_t size_in_bytes() const override { return to_json().size(); }
    void to_json(icm::json& out) const override
    {
        out.set("addBlock", icm::json::object({{"n", icm::json(n_)}, {"pad", icm::json(pad_)}}));
    }
    std::string describe() const override { return "test block"; }
    morvlog::operation_ptr clone() const override { return std::make_unique<add_block>(*this); }
    bool is_maintenance() const override { return maintenance_; }
    std::int64_t n() const { return n_; }

private:
    std::int64_t n_;
    std::string pad_;
    bool maintenance_;
};

inline void install_registry()
{
    // A fresh registry is built on every call, so repeated calls from several tests do not add the
    // same name twice to one registry.
    auto registry = std::make_shared<morvlog::operation_registry>();
    registry->add("addBlock", [](const icm::const_simd_json& v) -> morvlog::operation_ptr {
        // The maintenance flag is not part of the JSON, so a block read back has it false even if
        // the written one had it true.
        return std::make_unique<add_block>(v["n"].get_int64(), v["pad"].as_string());
    });
    morvlog::set_operation_registry(registry);
}

using test_support::temp_dir;

} // namespace morvlog_test
