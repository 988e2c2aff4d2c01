/*
 * Presents one or more source columns as a single column whose rows a functor computes when they
 * are read. A read is normalized against the column's length, the same rows are requested from
 * each source, and once those promises are fulfilled the continuation in `evaluated` hands them to
 * `run`, which builds a named batch and calls the functor. Byte and chunk queries bypass the
 * functor and go to the source, which is possible only when there is exactly one.
 */
#include "sqx/functions/transformed_tensor.hpp"

#include <algorithm>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dict.hpp"

namespace sqx::impl {
namespace {

using heimdall_common::normalize_interval;
using heimdall_common::normalize_row;

[[noreturn]] void not_chunked()
{
    throw heimdall::invalid_operation("Virtual tensor is not chunked.");
}

// The functor over one batch that pairs each source's name with its rows;
// row 0 of the batch is row `start` of the column.
nd::array run(const transformed_tensor::range_functor& functor, const query_core::data_map& inputs,
              const std::vector<std::shared_ptr<heimdall::column_view>>& sources, std::vector<nd::array> rows,
              std::int64_t start)
{
    // Rows and sources are paired by index, so `rows` must hold one entry per source, in the order
    // of `sources`. The columns carry the sources' names, by which the batch tells them apart.
    morvenic_core::batch batch;
    batch.columns.reserve(sources.size());
    std::int64_t count = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The batch is as long as its shortest input: sizes 4 and 3 give 3. The first source seeds
        // the count, since a minimum taken against the initial 0 would stay 0. The size has to be
        // read before the array is moved into the batch below.
        count = i == 0 ? static_cast<std::int64_t>(rows[i].size())
                       : std::min(count, static_cast<std::int64_t>(rows[i].size()));
        batch.columns.push_back(morvenic_core::batch_column{sources[i]->name(), std::move(rows[i])});
    }
    // The offset lets a functor that depends on the position, such as a row number, count from the
    // column's start and not from the start of this read.
    batch.offset = start;
    return functor(morvenic_core::sample_range::slice(batch, 0, count), inputs, 0);
}

} // namespace

// The length is taken as given and not derived from the sources. Reads are bounded by it alone
// before they reach the sources, so it must not exceed the shortest source's size.
transformed_tensor::transformed_tensor(std::vector<std::shared_ptr<heimdall::column_view>> sources,
                                       query_core::data_map inputs, range_functor functor, std::string name,
                                       icm::shape min_shape, icm::shape max_shape, std::int64_t length)
    : sources_(std::move(sources))
    , inputs_(std::move(inputs))
    , functor_(std::move(functor))
    , name_(std::move(name))
    , max_shape_(std::move(max_shape))
    , min_shape_(std::move(min_shape))
    , length_(length)
{
}

morvenic_core::type transformed_tensor::type() const
{
    return morvenic_core::type::make_generic(functor_.type);
}

nd::dict transformed_tensor::metadata() const
{
    // A single source passes its metadata on, and so does the first of several when the result is
    // a class label. Other combinations have an empty dictionary.
    if (sources_.size() == 1 || functor_.htype == morvenic_core::htype::class_label) {
        return sources_.front()->metadata();
    }
    return nd::dict(nd::dict::byte_ordered_map{});
}

bool transformed_tensor::is_sequence() const
{
    // One sequence among the sources is enough to make the combination a sequence;
    // `sequence_length` counts the others as one element long.
    return std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s->is_sequence(); });
}

std::int64_t transformed_tensor::sequence_length(std::int64_t row) const
{
    // Placeholders carry only each source's dtype and the row's length; the
    // functor's result says how long the combination is.
    std::vector<nd::array> placeholders;
    placeholders.reserve(sources_.size());
    for (const auto& source : sources_) {
        // The extent stands in for the number of rows, so the functor sees a sequence's elements
        // as the rows of a batch. Two sequences of 5 and 3 elements give a batch of 3, the shorter
        // one's length.
        const std::int64_t extent = source->is_sequence() ? source->sequence_length(row) : 1;
        placeholders.push_back(nd::make_empty_array(heimdall_common::dtype_of(source->type()), icm::shape{extent}));
    }
    const nd::array result = run(functor_, query_core::data_map{}, sources_, std::move(placeholders), 0);
    const icm::shape s = result.shape();
    // A scalar result has no first dimension, so its length is reported as 0.
    return s.ndim() == 0 ? 0 : s[0];
}

std::shared_ptr<heimdall::links_info_holder> transformed_tensor::links_info()
{
    throw heimdall_common::exception("Links info is not available for transformed tensors.");
}

async::promise<nd::array> transformed_tensor::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, length_, options);
}

bool transformed_tensor::is_chunked() const
{
    // All three conditions are needed because the byte requests return the source's stored bytes
    // without running the functor. With several sources there would be no single set of bytes to
    // return.
    return functor_.column_flag && sources_.size() == 1 && sources_.front()->is_chunked();
}

void transformed_tensor::refuse_bytes() const
{
    // Each byte request calls this first. Passing it also proves that there is exactly one source,
    // which is what lets the callers use `sources_.front()` unchecked.
    if (!is_chunked()) {
        throw heimdall::invalid_operation("Can't fetch bytes of the virtual tensor.");
    }
}

async::promise<nd::array> transformed_tensor::request_all_bytes(storage::fetch_options options)
{
    refuse_bytes();
    return sources_.front()->request_all_bytes(options);
}

bool transformed_tensor::has_chunk_sizes() const
{
    // Unlike `is_chunked`, this does not look at the functor's column flag: a column computed from
    // one source still reports that source's chunk sizes and boundaries, even where its bytes are
    // refused.
    return sources_.size() == 1 && sources_.front()->has_chunk_sizes();
}

std::int64_t transformed_tensor::max_chunk_size() const
{
    if (sources_.size() != 1) {
        not_chunked();
    }
    return sources_.front()->max_chunk_size();
}

std::vector<std::int64_t> transformed_tensor::chunk_boundaries() const
{
    if (sources_.size() != 1) {
        not_chunked();
    }
    return sources_.front()->chunk_boundaries();
}

// Joins the reads, which must be in the order of `sources_`, and runs the functor over them.
// `start` is the already normalized first row and becomes the batch offset. The column must be
// owned by a shared_ptr, or `shared_from_this` throws.
async::promise<nd::array> transformed_tensor::evaluated(std::vector<async::promise<nd::array>> reads,
                                                        std::int64_t start, bool one_row) const
{
    // The continuation keeps the column alive; it runs on the main queue,
    // and a cancelled read drops it, with the rows it was handed, unrun.
    auto self = std::static_pointer_cast<const transformed_tensor>(shared_from_this());
    return async::when_all(std::move(reads))
        .then(
            [self = std::move(self), start, one_row](std::vector<nd::array> rows) {
                // A single row arrives without a row dimension, so a row of 10 elements would be
                // taken for 10 rows. Wrapping each one in an array of one row makes the count 1,
                // and the final [0] takes that dimension off the result again.
                if (one_row) {
                    for (auto& r : rows) {
                        r = nd::impl::make_dynamic_array(icm::vector<nd::array>{std::move(r)});
                    }
                    return run(self->functor_, self->inputs_, self->sources_, std::move(rows), start)[0];
                }
                return run(self->functor_, self->inputs_, self->sources_, std::move(rows), start);
            },
            async::targets::main_queue());
}

// Rows are checked against the column's length, the shortest source's, so
// an end of -1 means the same last row for every source and no source is
// read past it; each source then checks the row against its own size.
async::promise<nd::array> transformed_tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(sources_.size());
    for (const auto& source : sources_) {
        reads.push_back(source->request_sample(normalize_row(r, source->size()), options));
    }
    // The normalized row is passed on, not the caller's: row -1 of a column of 10 rows is read and
    // numbered as row 9.
    return evaluated(std::move(reads), r, true);
}

async::promise<nd::array> transformed_tensor::request_range(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options,
                                                            std::shared_ptr<nd::array_allocator>)
{
    const auto rows = normalize_interval(start, end, length_);
    // An empty request is answered at once with an empty array of the declared dtype; no source is
    // read and the functor does not run. The second test catches intervals that become empty only
    // after normalization.
    if (start == end || rows.start == rows.end) {
        return heimdall_common::fulfilled(nd::make_empty_array(heimdall_common::dtype_of(type()), icm::shape{0}));
    }
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(sources_.size());
    for (const auto& source : sources_) {
        const auto own = normalize_interval(rows.start, rows.end, source->size());
        // The reads of all sources are requested before any is waited for, and `evaluated` joins
        // them.
        reads.push_back(source->request_range(own.start, own.end, options, nullptr));
    }
    return evaluated(std::move(reads), rows.start, false);
}

async::promise<nd::array> transformed_tensor::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> transformed_tensor::request_range_shape(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    return request_range(start, end, options, nullptr);
}

async::promise<nd::array> transformed_tensor::request_bytes(std::int64_t row, storage::fetch_options options)
{
    // The refusal comes before the row is normalized, so a column without bytes reports that
    // first, whatever row was asked for.
    refuse_bytes();
    return heimdall_common::bytes_of(*sources_.front(), normalize_row(row, length_), options);
}

async::promise<nd::array> transformed_tensor::request_range_bytes(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    refuse_bytes();
    // The interval is normalized against this column's length, not the source's, so that byte
    // reads cover the same rows as value reads.
    const auto rows = normalize_interval(start, end, length_);
    return heimdall_common::bytes_range_of(*sources_.front(), rows.start, rows.end, options);
}

} // namespace sqx::impl
