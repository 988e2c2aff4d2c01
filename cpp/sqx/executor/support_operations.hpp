#pragma once

// Small operations the executor and its strategies ask of statements and
// sources.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/functor.hpp"

namespace sqx::impl {

// The smallest row count among the sources (a source's count is the length
// its every column can deliver; 0 without columns); the largest signed
// 64-bit value without sources.
std::int64_t shortest_source_length(const std::map<std::string, std::shared_ptr<heimdall::dataset_view>>& sources);

// Whether a reference of `a` names the same (alias, column) as one of `b`.
bool share_reference(const std::vector<query_core::data_reference>& a,
                     const std::vector<query_core::data_reference>& b);

// A row functor that ignores its row and returns the literal as a scalar:
// int32, float32 or bool.
query_core::generic_functor<nd::array>::row_functor constant_row_functor(std::int32_t value);
query_core::generic_functor<nd::array>::row_functor constant_row_functor(float value);
query_core::generic_functor<nd::array>::row_functor constant_row_functor(bool value);

} // namespace sqx::impl
