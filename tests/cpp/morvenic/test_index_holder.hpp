#pragma once

// A block operation that only carries its rows, and a holder whose block
// size and full-block preference a test chooses.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "morvenic/index/index_holder.hpp"
#include "morvlog/operations/operation_bases.hpp"

namespace morvenic_test {

class test_block_op final : public morvenic::impl::add_indexed_block_op {
public:
    // Rows [first_row_id, first_row_id + rows) in the range form.
    test_block_op(std::uint64_t first_row_id, std::uint64_t rows)
    {
        range = morvenic::impl::index_row_range{first_row_id, rows};
    }
    // The block-id form: the whole segment.
    explicit test_block_op(std::uint32_t block_id) { range = block_id; }

    std::string_view type_name() const override { return "testBlock"; }
    void to_json(icm::json&) const override {}
    std::string describe() const override { return "test block"; }
    std::unique_ptr<morvlog::operation> clone() const override { return std::make_unique<test_block_op>(*this); }
    void apply(morvenic::impl::operation_applier&) override {}
    void remap_row_ids(const row_id_mapping&) override {}
};

class test_index_holder final : public morvenic::impl::index_holder {
public:
    test_index_holder(std::uint64_t rows_per_block, bool prefers_full_blocks)
        : index_holder({}, 0)
        , rows_per_block_(rows_per_block)
        , prefers_full_blocks_(prefers_full_blocks)
    {
    }

    std::uint64_t rows_per_block() const override { return rows_per_block_; }
    bool prefers_full_blocks() const override { return prefers_full_blocks_; }
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "test"; }

private:
    std::uint64_t rows_per_block_;
    bool prefers_full_blocks_;
};

} // namespace morvenic_test
