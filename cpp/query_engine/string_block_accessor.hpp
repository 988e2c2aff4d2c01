#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nd/array.hpp"

namespace query_engine {

// The bytes of any row of one loaded block of a text or bytes column, without
// a sub-array per row. Built once per block and dropped with it; the spans it
// hands out live as long as the accessor.
class string_block_accessor {
public:
    // Never fails: a block it cannot take apart leaves fast_path false.
    explicit string_block_accessor(const nd::array& block);

    // string_at may be used.
    [[nodiscard]] bool fast_path() const noexcept { return fast_path_; }

    // Row i's bytes. nd::invalid_operation "Null array" for a null row and
    // "String array index is out of range." for a row past the block.
    [[nodiscard]] std::span<const std::uint8_t> string_at(std::uint64_t i) const;

private:
    // Keeps the block's storage (and every element it refers to) alive.
    nd::array source_block_;
    std::vector<nd::array> materialized_;
    // The element list of a block held as a list of arrays; null otherwise.
    const nd::array* elements_ = nullptr;
    std::uint64_t element_count_ = 0;
    bool fast_path_ = false;
};

} // namespace query_engine
