/*
 * Answers range and shape requests for a column whose rows share one shape. A range is first tried
 * as one array over whole loaded chunks; when that array cannot be formed, the same rows go
 * through request_rows, which checks each row and either joins neighbouring rows into blocks or
 * decodes them one by one. Both paths load through vek::load_range and settle a promise from its
 * callback, so the column is held by a shared pointer until the work ends. Shape requests are
 * answered from the metadata's max_shape without a load.
 */
#include <algorithm>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stack.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "vek/errors.hpp"
#include "vek/range_reads.hpp"
#include "vek_api/row_ranges.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

namespace {

// Consecutive rows whose bytes follow each other in one chunk's buffer.
struct run {
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    std::int64_t rows = 0;
    // Shares ownership of the bytes behind data, and also tells two buffers apart when rows are
    // joined into runs.
    std::shared_ptr<const void> owner;
};

} // namespace

async::promise<nd::array> static_tensor::request_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options,
                                                       std::shared_ptr<nd::array_allocator>)
{
    // An embedding column is made by its htype alone: samples that are not
    // plain numbers are read row by row.
    if (meta().sample_compression != 0 || meta().is_link) {
        return tensor::request_range(start, end, options, nullptr);
    }
    // From here on s and e are the normalized bounds. An empty range skips the whole-chunk path
    // and goes to request_rows, which shapes a result of zero rows.
    const auto [s, e] = normalize_range(start, end, size());
    if (vek::is_static(meta(), reader()->tiles()) && e > s) {
        // The chunks of the range read whole, one read each, and the range
        // cut from them as one array over their bytes. Chunks whose samples
        // are not all of the tensor's shape are read row by row instead.
        auto [result, promise] = async::make_promise_handle<nd::array>();
        // The callback may run after the caller has dropped the column; this pointer keeps it
        // alive for the fallback to request_rows.
        auto self = std::static_pointer_cast<static_tensor>(shared_from_this());
        vek::load_range(reader(), s, e,
                        [self, result = std::move(result), s = s, e = e,
                         options](std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error) mutable {
                            if (result.is_cancelled()) {
                                return;
                            }
                            // A failed load is final. Only a failure to form the array from loaded
                            // chunks leads to the second attempt below.
                            if (error) {
                                result.set_exception(error);
                                return;
                            }
                            try {
                                // A dataset_corrupted thrown here is swallowed on purpose: the
                                // empty handler falls through to request_rows. Every other
                                // exception settles the promise and stops.
                                result.set_value(vek::loaded_range::array_for_range(range));
                                return;
                            } catch (const vek::dataset_corrupted&) {
                            } catch (...) {
                                result.set_exception(std::current_exception());
                                return;
                            }
                            // The caller already holds the promise of result, so the outcome of
                            // this second promise, value or error, is passed on into that one.
                            self->request_rows(s, e, options)
                                .then(
                                    [result](async::result<nd::array>&& rows) mutable {
                                        async::settle_with(result, std::move(rows));
                                    },
                                    async::continuation_target::any_thread());
                        });
        // A structured binding is not moved implicitly on return, so the move is written out.
        return std::move(promise);
    }
    return request_rows(s, e, options);
}

async::promise<nd::array> static_tensor::request_rows(std::int64_t s, std::int64_t e, storage::fetch_options)
{
    const auto d = static_cast<nd::dtype>(meta().dtype);
    const auto& extents = meta().max_shape;
    // Starting at 1 makes a shape without axes count as one element. With extents {3, 4} and a
    // 4-byte dtype this gives 12 elements and a row_bytes of 48.
    std::uint64_t elements = 1;
    for (const auto x : extents) {
        elements *= x;
    }
    const std::size_t row_bytes = elements * nd::dtype_size(d);
    auto self = std::static_pointer_cast<const static_tensor>(shared_from_this());
    // Every chunk of the range read whole, once, and each row taken from it.
    auto [loaded, rows_read] = async::make_promise_handle<std::vector<stored_row>>();
    vek::load_range(
        reader(), s, e,
        [loaded = std::move(loaded)](std::shared_ptr<const vek::loaded_range> range, std::exception_ptr error) mutable {
            if (loaded.is_cancelled()) {
                return;
            }
            if (error) {
                loaded.set_exception(error);
                return;
            }
            std::vector<stored_row> rows;
            try {
                rows.reserve(static_cast<std::size_t>(range->end() - range->begin()));
                for (auto row = range->begin(); row < range->end(); ++row) {
                    // The inner try covers a single row, so an empty sample is recorded as none
                    // and the loop goes on. Anything else, including a failure of sample_shape
                    // inside the handler, reaches the outer catch and fails the whole range.
                    try {
                        rows.push_back({range->sample(row), range->sample_shape(row), false});
                    } catch (const vek::none_sample_exception&) {
                        rows.push_back({{}, range->sample_shape(row), true});
                    }
                }
            } catch (...) {
                loaded.set_exception(std::current_exception());
                return;
            }
            loaded.set_value(std::move(rows));
        });
    // The extents are captured by value, although the name is a reference here, so the
    // continuation has its own copy to compare rows against.
    return std::move(rows_read).then(
        [self, d, extents, row_bytes](std::vector<stored_row> rows) {
            // A range holding an empty sample, or a row of another shape, is
            // not one block of numbers.
            if (std::any_of(rows.begin(), rows.end(), [&](const stored_row& r) {
                    return r.none || r.shape != extents || r.bytes.size() != row_bytes;
                })) {
                icm::vector<nd::array> values;
                for (const auto& row : rows) {
                    values.push_back(self->decode(row));
                }
                return nd::impl::make_dynamic_array(std::move(values));
            }
            std::vector<run> runs;
            for (const auto& row : rows) {
                // Touching addresses are not sufficient: two separate buffers may happen to lie
                // next to each other, and a run keeps just one owner alive. Rows of 48 bytes at
                // offsets 0, 48 and 96 of one buffer become one run of 144 bytes and 3 rows; a row
                // from another buffer starts a new run.
                if (!runs.empty() && runs.back().owner == row.bytes.owner() &&
                    runs.back().data + runs.back().bytes == row.bytes.data()) {
                    runs.back().bytes += row_bytes;
                    ++runs.back().rows;
                } else {
                    runs.push_back({row.bytes.data(), row_bytes, 1, row.bytes.owner()});
                }
            }
            icm::vector<nd::array> pieces;
            pieces.reserve(runs.size());
            for (auto& r : runs) {
                // The row count becomes the leading axis: a run of 3 rows with extents {3, 4} has
                // shape {3, 3, 4}.
                std::vector<std::int64_t> shape{r.rows};
                shape.insert(shape.end(), extents.begin(), extents.end());
                pieces.push_back(nd::adapt_buffer(base::read_buffer(r.data, r.bytes, std::move(r.owner)),
                                                  icm::shape(std::span<const std::int64_t>(shape)), d));
            }
            // Without rows there are no runs. The result still carries the extents behind a
            // leading 0, so callers see the usual number of axes and the dtype.
            if (pieces.empty()) {
                std::vector<std::int64_t> shape{0};
                shape.insert(shape.end(), extents.begin(), extents.end());
                return nd::adapt_buffer(base::read_buffer(), icm::shape(std::span<const std::int64_t>(shape)), d);
            }
            if (pieces.size() == 1) {
                return std::move(pieces.front());
            }
            return nd::stack(std::move(pieces));
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> static_tensor::request_sample_shape(std::int64_t row, storage::fetch_options)
{
    // The row goes through normalize_index first, though the answer is the same for each row. The
    // extents are delivered as the shape of an array from make_empty_array, not as its elements.
    nd::normalize_index(row, size());
    const auto& extents = meta().max_shape;
    return async::make_fulfilled_promise(nd::make_empty_array(static_cast<nd::dtype>(meta().dtype),
                                                              icm::shape(std::span<const std::uint32_t>(extents))));
}

async::promise<nd::array> static_tensor::request_range_shape(std::int64_t start, std::int64_t end,
                                                             storage::fetch_options)
{
    const auto [s, e] = normalize_range(start, end, size());
    // Rows 2 to 5 of a tensor with extents {3, 4} give {3, 3, 4}: the row count first, then the
    // extents widened to the same 64-bit type.
    std::vector<std::int64_t> shape{e - s};
    for (const auto x : meta().max_shape) {
        shape.push_back(static_cast<std::int64_t>(x));
    }
    return async::make_fulfilled_promise(
        nd::make_empty_array(static_cast<nd::dtype>(meta().dtype), icm::shape(std::span<const std::int64_t>(shape))));
}

} // namespace vek_api
