#pragma once

#include <cstdint>
#include <memory>

#include "async/promise.hpp"

namespace storage {
class reader;
class writer;
} // namespace storage

namespace morvenic_core {

// What the owner of a column hands to value conversion: the storage that
// linked data is read from and written to, and the column's own state.
class convert_context {
public:
    convert_context() = default;
    convert_context(const convert_context&) = delete;
    convert_context& operator=(const convert_context&) = delete;
    virtual ~convert_context();

    // Reads link references that point outside the dataset.
    virtual std::shared_ptr<storage::reader> link_resolver() const = 0;
    // Stores linked data that is written together with the rows.
    virtual std::shared_ptr<storage::writer> link_writer() const = 0;
    // Reads the dataset's own storage (linked data stored with it).
    virtual std::shared_ptr<storage::reader> dataset_reader() const = 0;
    // The dataset's storage writer; the same handle as link_writer().
    virtual std::shared_ptr<storage::writer> dataset_writer() const = 0;

    // The id of the column being converted.
    virtual std::uint32_t current_column_id() const = 0;
    // Reserves `count` consecutive serial values of the column; the promise
    // yields the first one.
    virtual async::promise<std::uint64_t> claim_serial_range(std::uint64_t count) = 0;
};

} // namespace morvenic_core
