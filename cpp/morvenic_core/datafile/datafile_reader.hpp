#pragma once

#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "nd/values/array.hpp"

namespace nd {
class array_allocator;
} // namespace nd

namespace morvenic_core {

// Reads one stored datafile. Rows, items and range bounds count from the
// datafile's first row; ranges exclude their end. Every read returns a
// promise that carries its failure and holds the reader alive until it
// completes. Implementations guard their own loading state: operations may
// be called from any thread at once.
class datafile_reader : public std::enable_shared_from_this<datafile_reader> {
public:
    datafile_reader() = default;
    datafile_reader(const datafile_reader&) = delete;
    datafile_reader& operator=(const datafile_reader&) = delete;
    virtual ~datafile_reader();

    // True while data is loading or loaded data is held by a read in flight.
    [[nodiscard]] virtual bool is_busy() const = 0;
    // Bytes the reader is expected to hold once loaded.
    [[nodiscard]] virtual std::uint64_t memory_estimate() const = 0;

    virtual async::promise<nd::array> value(std::int32_t row) = 0;
    // The same value as value(row), for a caller that reads one row or a few
    // of this datafile: a reader may then skip the loads that it keeps for
    // later reads. The default is value(row).
    virtual async::promise<nd::array> lone_value(std::int32_t row);
    // Told by a caller that will soon read a row or a few with lone_value:
    // the reader may start now the loads those reads wait on besides the
    // rows themselves, so that each of them then waits for its row alone.
    // Waits for nothing and never fails; a load started here that fails is
    // tried again by the read, which meets its error. The default does
    // nothing.
    virtual void expect_lone_values();
    // One item of the row's sequence; readers without items throw
    // std::runtime_error "sub_value is not implemented" from the call.
    virtual async::promise<nd::array> sub_value(std::int32_t row, std::int32_t item);
    virtual async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) = 0;
    virtual async::promise<nd::array> all_values() = 0;

    // Arrays whose dtype and shape are the row's; their data may be absent.
    virtual async::promise<nd::array> shape(std::int32_t row) = 0;
    virtual async::promise<nd::array> sub_shape(std::int32_t row, std::int32_t item);
    virtual async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) = 0;
    virtual async::promise<nd::array> all_shapes() = 0;

    // The bytes as stored (still sample-compressed where the format is).
    virtual async::promise<nd::array> bytes(std::int32_t row) = 0;
    virtual async::promise<nd::array> sub_bytes(std::int32_t row, std::int32_t item);
    virtual async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) = 0;
    virtual async::promise<nd::array> all_bytes() = 0;

    // The memory reads land in; empty when the reader allocates its own.
    [[nodiscard]] const std::shared_ptr<nd::array_allocator>& allocator() const noexcept { return allocator_; }
    void set_allocator(std::shared_ptr<nd::array_allocator> allocator) noexcept { allocator_ = std::move(allocator); }

private:
    std::shared_ptr<nd::array_allocator> allocator_;
};

} // namespace morvenic_core
