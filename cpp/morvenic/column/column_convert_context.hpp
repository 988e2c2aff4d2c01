#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "morvenic_core/conversion/convert_context.hpp"

namespace morvenic::impl {

class data_container_base;

// The conversion context of one column value of an append: the container's
// storage handles as they were when the context was made, the column id,
// and serial numbers from the column's counter in the branch's log
// directory.
class column_convert_context final : public morvenic_core::convert_context {
public:
    column_convert_context(const data_container_base& container, std::uint32_t column_id);

    std::shared_ptr<storage::reader> link_resolver() const override { return link_storage_; }
    std::shared_ptr<storage::writer> link_writer() const override { return writer_; }
    std::shared_ptr<storage::reader> dataset_reader() const override { return reader_; }
    std::shared_ptr<storage::writer> dataset_writer() const override { return counter_writer_; }
    std::uint32_t current_column_id() const override { return column_id_; }
    // Claims `count` numbers from the counter object, retried under
    // contention (1000 attempts, 90 s); numbering starts at 1.
    async::promise<std::uint64_t> claim_serial_range(std::uint64_t count) override;

    // Linked data of this conversion goes to `staging` instead of the
    // dataset's storage.
    void stage_linked_data_in(std::shared_ptr<storage::writer> staging) { writer_ = std::move(staging); }

    // "_morvenic_log/<branch id>/_sequences/<column id>".
    static std::string counter_path(const std::string& branch_id, std::uint32_t column_id);

private:
    std::shared_ptr<storage::reader> link_storage_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<storage::reader> reader_;
    std::shared_ptr<storage::writer> counter_writer_;
    std::uint32_t column_id_;
    std::string branch_id_;
};

std::shared_ptr<column_convert_context> make_column_context(const data_container_base& container,
                                                            std::uint32_t column_id);

} // namespace morvenic::impl
