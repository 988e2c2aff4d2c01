#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "icm/shape.hpp"
#include "morvenic_core/aggregated_statistics.hpp"
#include "morvenic_core/block_value_bounds.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "storage/fetch/fetch_options.hpp"

namespace nd {
class array_allocator;
}

namespace query_core {
class index_holder;
}

namespace heimdall {

class links_info_holder;
class sample_info_holder;

// The read interface of a column. Columns are owned by shared pointers.
// Descriptive operations answer at once; reads return promises. Rows are
// signed 64-bit; a row interval (start, end) excludes end.
class column_view : public std::enable_shared_from_this<column_view> {
public:
    column_view() = default;
    column_view(const column_view&) = delete;
    column_view& operator=(const column_view&) = delete;
    virtual ~column_view();

    virtual const std::string& name() const = 0;
    virtual morvenic_core::type type() const = 0;
    // The stored samples' compression; 0 when not stored compressed.
    virtual std::uint8_t sample_compression() const = 0;
    // The smallest and largest sample shapes; empty when not tracked.
    virtual icm::shape min_shape() const = 0;
    virtual icm::shape max_shape() const = 0;
    virtual std::int64_t size() const = 0;
    virtual nd::dict metadata() const = 0;
    virtual bool is_sequence() const = 0;
    virtual std::int64_t sequence_length(std::int64_t row) const = 0;
    // The category code of type().
    virtual std::uint8_t htype() const;
    virtual std::shared_ptr<links_info_holder> links_info() = 0;
    // Empty unless the column keeps information per sample.
    virtual std::shared_ptr<sample_info_holder> sample_info();
    // Empty unless the column carries an index.
    virtual std::shared_ptr<query_core::index_holder> index_holder();
    virtual async::promise<nd::array> request_shapes(storage::fetch_options options) = 0;
    virtual bool is_chunked() const = 0;
    virtual async::promise<nd::array> request_all_bytes(storage::fetch_options options) = 0;
    // Whether estimated_bytes may be derived from chunk sizes.
    virtual bool has_chunk_sizes() const = 0;
    // The number of entries of chunk_boundaries().
    virtual std::int64_t chunks_count() const;
    virtual std::int64_t max_chunk_size() const = 0;
    // For each chunk in order, the index one past its last row.
    virtual std::vector<std::int64_t> chunk_boundaries() const = 0;
    // From the chunk sizes when available, else from the sample shapes.
    virtual std::int64_t estimated_bytes() const;
    // The column's aggregated statistics; by default the empty record
    // carrying the column's name.
    virtual morvenic_core::aggregated_column_statistics statistics() const;
    // Bounds of every value the column returns now, when the column can vouch
    // for them (stored statistics that cover every row and no change since);
    // by default none.
    virtual std::optional<morvenic_core::column_value_bounds> value_bounds() const;
    // The lowest and highest value of each block of the column's rows, when
    // the column keeps them for the rows it returns now (rows of one number
    // each, as its container stores them); position p of a block is row p
    // of the column, and rows no block names have no bound. Computed on the
    // calling thread the first time, without a lock held, and kept; null by
    // default.
    virtual std::shared_ptr<const morvenic_core::stored_value_bounds> block_value_bounds();
    virtual async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) = 0;
    // Part of one row's value, addressed by indices along its dimensions.
    virtual async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                     storage::fetch_options options) = 0;
    // With `decode_stored_bytes` a column may fetch the row's stored bytes and
    // decode them itself; otherwise the same as request_sample.
    virtual async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                               storage::fetch_options options) = 0;
    virtual async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                               std::int64_t second, storage::fetch_options options) = 0;
    // One element per row of [start, end); the allocator, when given,
    // provides the result's memory.
    virtual async::promise<nd::array> request_range(std::int64_t start, std::int64_t end,
                                                    storage::fetch_options options,
                                                    std::shared_ptr<nd::array_allocator> allocator) = 0;
    virtual async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) = 0;
    virtual async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                          storage::fetch_options options) = 0;
    virtual async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) = 0;
    virtual async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                          storage::fetch_options options) = 0;
    // The defaults of the link operations throw std::runtime_error
    // "<operation> is not implemented.".
    virtual async::promise<std::string> creds_key();
    virtual async::promise<nd::array> request_links_info(std::int64_t row, storage::fetch_options options);
    virtual async::promise<nd::array> request_links_info_range(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options);
};

} // namespace heimdall
