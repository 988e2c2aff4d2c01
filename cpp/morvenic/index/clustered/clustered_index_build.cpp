// The build of one clustered block: k-means over the block's vectors, then
// the files of the clusters that received rows, then the operation.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "algos/kmeans_clustering.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/stored_row_table.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/clustered/clustered_index.hpp"
#include "morvenic/index/index_datafile.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

namespace {

namespace kmeans = algos::kmeans_clustering;
using block_op_ptr = std::unique_ptr<add_indexed_block_op>;
using clustered_block_t = add_clustered_block_op::clustered_block_t;
using cluster_data_t = add_clustered_block_op::cluster_data_t;

std::shared_ptr<morvenic::column> writable_column(const index_holder& holder)
{
    auto column = std::dynamic_pointer_cast<morvenic::column>(holder.locked_column());
    if (!column) {
        throw morvenic::exception("Index blocks are built only for columns of a writable dataset");
    }
    return column;
}

// The members of the clusters that received rows, in cluster order.
struct grouped_block {
    std::int32_t dims = 0;
    // Per kept cluster: its members' stored values back to back (dims
    // floats, a view of the clustering's rows, or dims / 8 code bytes each)
    // and, in the offsets form, their positions in the block.
    std::vector<nd::array> vectors;
    std::vector<icm::vector<std::uint8_t>> codes;
    std::vector<icm::vector<std::uint32_t>> offsets;
    // k' × dims.
    icm::vector<float> centres;
    // Labels form: the kept cluster of every row.
    icm::vector<std::uint16_t> labels;
    bool labels_form = true;
    [[nodiscard]] std::size_t clusters() const { return std::max(vectors.size(), codes.size()); }
};

// The sign bits of (v − centre): bit 7 − b of byte j for component 8j + b,
// set when the difference's sign bit is clear (+0.0 gives 1, −0.0 gives 0).
void append_code(icm::vector<std::uint8_t>& out, const float* v, const float* centre, std::int32_t dims)
{
    for (std::int32_t j = 0; j < dims; j += 8) {
        std::uint8_t byte = 0;
        for (std::int32_t b = 0; b < 8; ++b) {
            const float difference = v[j + b] - centre[j + b];
            if (!std::signbit(difference)) {
                byte = static_cast<std::uint8_t>(byte | (0x80u >> b));
            }
        }
        out.push_back(byte);
    }
}

// `result` holds its rows grouped by cluster (row_order::by_cluster): the
// members of a cluster are a view of its run of rows, never a copy of them.
grouped_block group_by_cluster(bool quantized, const kmeans::result_t& result)
{
    grouped_block out;
    out.dims = static_cast<std::int32_t>(result.vectors.shape()[1]);
    const auto d = static_cast<std::uint64_t>(out.dims);
    if (quantized && d % 8 != 0) {
        throw nd::invalid_operation("Quantization requires arrays of size divisible by 8");
    }
    const auto k = static_cast<std::uint64_t>(result.centroids.shape()[0]);
    const float* rows = result.vectors.typed_data<float>().data();
    const float* centroids = result.centroids.typed_data<float>().data();
    const auto n = result.labels.size();
    out.labels_form = result.input_indices.empty();

    std::vector<std::uint64_t> members(k, 0);
    for (const auto label : result.labels) {
        ++members[label];
    }
    // Kept cluster numbers count the kept clusters below; dropped clusters
    // leave no centre, file or entry. A cluster's run of rows starts where
    // the runs of the clusters before it end.
    std::vector<std::uint32_t> kept_number(k, 0);
    std::vector<std::uint64_t> next_row(k, 0);
    std::uint32_t kept = 0;
    std::uint64_t first_row = 0;
    for (std::uint64_t c = 0; c < k; ++c) {
        kept_number[c] = kept;
        next_row[c] = first_row;
        if (members[c] > 0) {
            out.centres.insert(out.centres.end(), centroids + c * d, centroids + (c + 1) * d);
            if (quantized) {
                out.codes.emplace_back().reserve(members[c] * d / 8);
            } else {
                out.vectors.push_back(result.vectors.holder()->range(first_row, first_row + members[c]));
            }
            ++kept;
        }
        first_row += members[c];
    }
    if (!out.labels_form) {
        out.offsets.resize(kept);
    } else {
        out.labels.reserve(n);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto c = result.labels[i];
        const auto slot = kept_number[c];
        if (quantized) {
            append_code(out.codes[slot], rows + next_row[c] * d, centroids + c * d, out.dims);
        }
        ++next_row[c];
        if (out.labels_form) {
            out.labels.push_back(static_cast<std::uint16_t>(slot));
        } else {
            out.offsets[slot].push_back(result.input_indices[i]);
        }
    }
    return out;
}

nd::array matrix_of(icm::vector<float> values, std::uint64_t rows, std::int32_t width)
{
    return nd::impl::make_vector_array_with_shape<float>(
        std::move(values), icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)});
}

// One file of a block to write: its values and their stored type.
struct block_file {
    nd::array values;
    nd::type type;
};

// The writes of a block in flight at once. Each serialises its values into
// a buffer of their size until it is written: all of a large block's at once
// would hold a second copy of all its rows.
constexpr std::size_t writes_in_flight = 32;

// Writes a block's files `writes_in_flight` at a time, each wave started
// by the end of the one before (no wave waits on the pool it runs on, and
// none nests inside another, however many clusters the block has), and
// gives every file written, in order; the first failure fails it and starts
// no further wave.
class wave_writer : public std::enable_shared_from_this<wave_writer> {
public:
    using files_t = std::vector<morvenic_core::datafile>;

    wave_writer(std::shared_ptr<morvenic::column> column, std::vector<block_file> files,
                std::pair<async::handle_base<files_t>, async::promise<files_t>> made)
        : column_(std::move(column))
        , files_(std::move(files))
        , handle_(std::move(made.first))
        , result_(std::move(made.second))
    {
        written_.reserve(files_.size());
    }

    // Starts the first wave; called once.
    async::promise<files_t> start()
    {
        auto result = std::move(result_);
        next_wave();
        return result;
    }

private:
    void next_wave()
    {
        const auto from = written_.size();
        if (from == files_.size()) {
            handle_.set_value(std::move(written_));
            return;
        }
        std::vector<async::promise<morvenic_core::datafile>> wave;
        try {
            const auto to = std::min(files_.size(), from + writes_in_flight);
            wave.reserve(to - from);
            for (auto i = from; i < to; ++i) {
                auto& file = files_[i];
                wave.push_back(write_index_datafile(*column_, std::exchange(file.values, nd::array()), file.type));
            }
        } catch (...) {
            handle_.set_exception(std::current_exception());
            return;
        }
        async::when_all(std::move(wave))
            .then(
                [self = shared_from_this()](async::result<files_t>&& done) {
                    if (!done.has_value()) {
                        async::settle_with(self->handle_, std::move(done));
                        return;
                    }
                    auto files = std::move(done.value());
                    std::move(files.begin(), files.end(), std::back_inserter(self->written_));
                    self->next_wave();
                },
                async::continuation_target::any_thread());
    }

    std::shared_ptr<morvenic::column> column_;
    std::vector<block_file> files_;
    files_t written_;
    async::handle_base<files_t> handle_;
    async::promise<files_t> result_;
};

// Writes the files of the block, a wave at a time, and joins them into the
// operation.
async::promise<block_op_ptr> write_block_files(const std::shared_ptr<clustered_index_holder>& holder,
                                               const index_holder::block_range& range, grouped_block block)
{
    const auto column = writable_column(*holder);
    const auto d = block.dims;
    const bool quantized = holder->quantized();
    const auto width = quantized ? d / 8 : d;
    const nd::type member_type(quantized ? nd::dtype::uint8 : nd::dtype::float32, icm::shape{width});
    const auto clusters = block.clusters();

    // Files, in order: per cluster its vectors (and offsets), then the
    // centres, then the labels.
    std::vector<block_file> files;
    for (std::size_t c = 0; c < clusters; ++c) {
        if (quantized) {
            const auto members = block.codes[c].size() / static_cast<std::uint64_t>(width);
            files.push_back({nd::impl::make_vector_array_with_shape<std::uint8_t>(
                                 std::move(block.codes[c]),
                                 icm::shape{static_cast<std::int64_t>(members), static_cast<std::int64_t>(width)}),
                             member_type});
        } else {
            files.push_back({std::move(block.vectors[c]), member_type});
        }
        if (!block.labels_form) {
            files.push_back(
                {nd::impl::make_vector_array(std::move(block.offsets[c])), nd::type(nd::dtype::uint32, icm::shape{})});
        }
    }
    icm::vector<nd::array> centres;
    centres.push_back(matrix_of(std::move(block.centres), clusters, d));
    files.push_back(
        {nd::impl::make_dynamic_array(std::move(centres)), nd::type(nd::dtype::float32, icm::shape{-1, d})});
    if (block.labels_form) {
        files.push_back(
            {nd::impl::make_vector_array(std::move(block.labels)), nd::type(nd::dtype::uint16, icm::shape{})});
    }
    const bool labels_form = block.labels_form;
    return std::make_shared<wave_writer>(column, std::move(files), async::make_promise_handle<wave_writer::files_t>())
        ->start()
        .then(
            [holder, range, clusters, labels_form](std::vector<morvenic_core::datafile> files) -> block_op_ptr {
                auto data = std::make_shared<clustered_block_t>();
                std::size_t next = 0;
                for (std::size_t c = 0; c < clusters; ++c) {
                    cluster_data_t cluster;
                    cluster.vectors.push_back(std::move(files[next++]));
                    if (!labels_form) {
                        cluster.originalOffsets = std::move(files[next++]);
                    }
                    data->clusterData.push_back(std::move(cluster));
                }
                data->centersFile = std::move(files[next++]);
                if (labels_form) {
                    data->labelsFile = std::move(files[next++]);
                }
                auto op = std::make_unique<add_clustered_block_op>();
                op->columnId = holder->locked_column()->id();
                op->range = index_row_range{range.first_row_id, range.rows};
                op->data = std::move(data);
                return op;
            },
            async::continuation_target::any_thread());
}

// Writes the block once k-means is done: grouping and quantising finish
// before any write starts, so an error there writes nothing.
async::promise<block_op_ptr> write_clustered_block(std::shared_ptr<clustered_index_holder> holder,
                                                   const index_holder::block_range& range,
                                                   async::promise<kmeans::result_t> clustering)
{
    return std::move(clustering)
        .then(
            [holder = std::move(holder), range](kmeans::result_t result) -> async::promise<block_op_ptr> {
                // Every row missing: nothing to index in this block.
                if (result.empty()) {
                    return no_indexed_block_op();
                }
                auto grouped = group_by_cluster(holder->quantized(), result);
                return write_block_files(holder, range, std::move(grouped));
            },
            async::continuation_target::main());
}

// The rows at positions [first, first + rows) of `column` copied out of its
// datafiles' mappings into a buffer the clustering takes over, when the
// stored-row table holds them as float32 vectors; nothing otherwise.
std::optional<kmeans::row_buffer> copy_stored_vectors(morvenic::column_view& column, std::uint64_t first,
                                                      std::uint64_t rows)
{
    const auto table = column.stored_rows_now();
    if (!table || rows == 0 || first >= table->rows() || rows > table->rows() - first ||
        table->dtype() != nd::dtype::float32 || table->row_extents().size() != 1) {
        return std::nullopt;
    }
    const auto d = table->row_extents()[0];
    if (d <= 0 || d > 2147483647) {
        return std::nullopt;
    }
    kmeans::row_buffer out;
    out.n = rows;
    out.d = static_cast<std::int32_t>(d);
    // The rows are the table's, whose count bounds what is asked for; where
    // the table does not cover them all the read below refuses, the buffer
    // goes back and the rows are read the other way.
    out.values.resize(rows * static_cast<std::uint64_t>(d), boost::container::default_init);
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.values.data()),
                                        out.values.size() * sizeof(float));
    if (!morvenic::column_view::read_range_into(*table, first, first + rows, nd::dtype::float32, table->row_extents(),
                                                bytes)) {
        return std::nullopt;
    }
    return out;
}

std::int32_t pass_count(const clustered_index_holder& holder)
{
    return static_cast<std::int32_t>(std::min<std::uint32_t>(holder.owner_state()->index_build_multiplier(), 1000u));
}

} // namespace

async::promise<block_op_ptr> clustered_index_holder::build_block(const block_range& range, nd::array values)
{
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(values.size(), 4294967295u));
    return write_clustered_block(self(), range,
                                 kmeans::cluster(std::move(values), cluster_count(kind_, n), pass_count(*this),
                                                 kmeans::distance_type::cosine_similarity, kmeans::default_seed,
                                                 kmeans::row_order::by_cluster));
}

async::promise<block_op_ptr>
clustered_index_holder::read_and_build_block(const block_range& range,
                                             const std::shared_ptr<morvenic::column_view>& column, std::uint64_t first)
{
    auto rows = copy_stored_vectors(*column, first, range.rows);
    if (!rows) {
        return index_holder::read_and_build_block(range, column, first);
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows->n, 4294967295u));
    return write_clustered_block(self(), range,
                                 kmeans::cluster(std::move(*rows), cluster_count(kind_, n), pass_count(*this),
                                                 kmeans::distance_type::cosine_similarity, kmeans::default_seed,
                                                 kmeans::row_order::by_cluster));
}

} // namespace morvenic::impl
