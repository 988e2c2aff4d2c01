#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall_common/forwarding_column_view.hpp"

namespace heimdall_common {

// The base of every adapter that presents exactly one other column (the
// wrapped column, `source()`). Descriptive questions are answered by the
// wrapped column; the whole-column reads are the adapter's own range reads
// over all its rows; the column is not chunked, and the two request_sample
// variants refuse.
//
// Adapters are made by make-shared factories, are immutable once the factory
// returns and hold no lock: any thread may call any operation. A request
// normalises its rows, asks the wrapped column and transforms the result in
// one continuation, which runs on the thread that fulfils the wrapped
// column's promise and owns what it touches. Refusals are thrown at the
// call; failures of the wrapped column arrive in the returned promise.
class chained_column_view : public forwarding_column_view {
public:
    using forwarding_column_view::forwarding_column_view;

    // Whether row r of this column is row r of the wrapped column (an index
    // of the wrapped column then answers for this one too); false unless an
    // adapter says so.
    virtual bool keeps_source_positions() const { return false; }
    // Whether, by construction, this column shows every row of the wrapped
    // column at its position and no other: its length is then the wrapped
    // column's at every moment, even while rows are added to it. False
    // unless an adapter says so; a column that keeps positions but cannot
    // say this (one that may stop before the wrapped column's end) has to
    // be compared by length.
    virtual bool covers_all_source_rows() const { return false; }

    // request_range_shape and request_range_bytes over rows [0, size()): the
    // rows this adapter shows, not the wrapped column's.
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;

    // Adapters present no chunks: false, and the chunk questions throw
    // invalid_operation "The column is not chunked.".
    bool has_chunk_sizes() const override;
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;
    // Both throw heimdall_common::exception "Not implemented".
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t first, std::int64_t second,
                                                       storage::fetch_options options) override;
};

// The innermost column under a chain of chained views (borrowed: the chain
// keeps it alive).
heimdall::column_view* innermost_column(heimdall::column_view* column);

} // namespace heimdall_common
