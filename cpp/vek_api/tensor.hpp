#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "heimdall_common/whole_row_reads.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "vdb_v3/holder/index_holder.hpp"
#include "vek/dataset.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api {

namespace impl {
class embedding_index_state;
class text_index_state;
struct indexed_column;
} // namespace impl

// The id, kind and metric of each stored index description, in stored order:
// what the index side chooses an index by.
std::vector<vdb_v3::vdb_index_info> index_choices(const std::vector<vek::vdb_index_meta>& descriptors);

// One tensor of a checked-out former-format commit as a read-only column.
// Descriptive operations answer from the tensor's metadata; reads fetch the
// row's chunk through the dataset's chunk cache and hand out arrays that
// share the chunk's memory (compressed samples are decoded into their own).
// The column keeps the checkpoint, and with it the former-format dataset,
// alive: a column handed out by a query outlives the dataset view. The
// tensor's reader is immutable, so every operation may run on any thread;
// read completions run on the thread that finishes the fetch.
class tensor : public heimdall_common::whole_row_reads<tensor, heimdall::column_view>,
               public heimdall::sample_info_holder {
public:
    tensor(std::string name, std::string key, std::shared_ptr<const vek::tensor_reader> reader,
           std::shared_ptr<vek::dataset_checkpoint> checkpoint);

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override { return meta().sample_compression; }
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    std::int64_t size() const override { return meta().length; }
    // The tensor's "tensor_info.json"; empty when it is absent, null or an
    // empty object or array.
    nd::dict metadata() const override;
    bool is_sequence() const override { return false; }
    // Throws vek_api::exception "sequence_length is not applicable to
    // non-sequence tensor."; a sequence tensor's wrapper answers instead.
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override { return meta().htype; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    // The column itself: each row's information is the JSON document the
    // tensor's hidden info tensor stores (the empty value without one).
    std::shared_ptr<heimdall::sample_info_holder> sample_info() override;
    async::promise<icm::const_simd_json> request_sample_info(std::int64_t row, storage::fetch_options options) override;
    async::promise<std::vector<icm::const_simd_json>>
    request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options options) override;
    async::promise<std::vector<icm::const_simd_json>> request_all_sample_info(storage::fetch_options options) override;
    // The credentials key of the links: the dataset's key named by the
    // credentials index entry that covers row 0; empty for key number 0, a
    // number beyond the dataset's keys, or a tensor without links.
    async::promise<std::string> creds_key() override;
    // The stored link text of a row (a str array), and of rows [start, end)
    // as one str array of a text per row; the objects they name are not
    // read. A tensor that is not a link tensor fails the promise.
    async::promise<nd::array> request_links_info(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_links_info_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Link tensors store references, not chunks of samples.
    bool is_chunked() const override { return !meta().is_link; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    bool has_chunk_sizes() const override { return true; }
    // The stored chunk size; 8 MiB when the metadata has none.
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;

    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using whole_row_reads<tensor, heimdall::column_view>::request_sample;
    // One element per row: a stacked array when every row has one shape and
    // dtype, else a dynamic array of the rows.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

    // A row read as one level of a column over several resolutions: a
    // reader error fails it as received (after a warning), and an empty
    // sample fails it too.
    async::promise<nd::array> request_level_sample(std::int64_t row, storage::fetch_options options) const;

    [[nodiscard]] const vek::tensor_meta& meta() const noexcept { return reader_->meta(); }
    [[nodiscard]] const std::shared_ptr<const vek::tensor_reader>& reader() const noexcept { return reader_; }
    // The tensor's key (its directory name) and the checked-out commit (empty
    // for the first commit).
    [[nodiscard]] const std::string& key() const noexcept { return key_; }
    [[nodiscard]] const std::string& commit_id() const noexcept;
    // Where the tensor's files lie below the dataset root; ends in "/".
    [[nodiscard]] std::string storage_prefix() const;
    [[nodiscard]] const std::shared_ptr<vek::dataset_checkpoint>& checkpoint() const noexcept { return checkpoint_; }
    // The hidden tensor that stores each row's shape ("_" + name + "_shape",
    // when the tensor's links name it); set once, before the column is shared.
    void set_shapes_tensor(std::shared_ptr<const vek::tensor_reader> shapes) { shapes_ = std::move(shapes); }
    // The parsed "tensor_info.json" (null when there is none); set once,
    // before the column is shared.
    void set_info(icm::const_simd_json info) { info_ = std::move(info); }
    [[nodiscard]] const icm::const_simd_json& info() const noexcept { return info_; }

protected:
    // The stored bytes and shape of each row of [start, end), in row order.
    // An empty stored sample (the reader's none signal) is a row marked
    // `none`, not an error.
    struct stored_row {
        base::read_buffer bytes;
        std::vector<std::uint32_t> shape;
        bool none = false;
    };
    async::promise<std::vector<stored_row>>
    request_stored(std::int64_t start, std::int64_t end,
                   std::int32_t priority = storage::fetch_options::no_preference) const;
    // The extents of each row of [start, end) from the chunk headers (tile
    // map for tiled rows), without reading the samples.
    async::promise<std::vector<std::vector<std::uint32_t>>> request_row_shapes(std::int64_t start,
                                                                               std::int64_t end) const;
    // One stored row as the value the user sees; an empty sample is the
    // null value of the tensor's dtype.
    nd::array decode(const stored_row& row) const;
    // A tiled row: every tile fetched (and decoded), then joined; a
    // cancelled request revokes every tile's request.
    async::promise<nd::array> request_tiled(std::int64_t row, storage::fetch_options options = {}) const;
    // One row through a request registered at the reader, so that
    // cancelling the promise revokes it: a row of numbers stored as they lie
    // is delivered in place (its value keeps the request until dropped),
    // other rows are built from their bytes; compressed and linked rows are
    // decoded on the background queue; the stored bytes as a bytes array.
    // `level`: read as a level of a column over several resolutions.
    async::promise<nd::array> request_sample_impl_(std::int64_t row, storage::fetch_options options,
                                                   bool level = false) const;
    async::promise<nd::array> request_sample_decompress_(std::int64_t row, storage::fetch_options options,
                                                         bool level = false) const;
    async::promise<nd::array> request_bytes_(std::int64_t row, storage::fetch_options options) const;
    // Rows [start, end) of a column with a sample compression and no tiled
    // row among them: the range loaded once (registered at the reader until
    // every row is decoded), one decode step per row on the background
    // queue, the rows joined into one dynamic array.
    [[nodiscard]] bool decodes_range(std::int64_t start, std::int64_t end) const;
    async::promise<nd::array> request_range_decompress_(std::int64_t start, std::int64_t end,
                                                        storage::fetch_options options) const;
    // Where decode runs.
    async::continuation_target decode_target() const;
    // Fills what an index state needs of this column; its reads hold the
    // column weakly, since the state belongs to the column.
    void describe_for_index(impl::indexed_column& column);

private:
    std::string name_;
    std::string key_;
    std::shared_ptr<const vek::tensor_reader> reader_;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint_;
    std::shared_ptr<const vek::tensor_reader> shapes_;
    icm::const_simd_json info_;

    // The shapes of rows [start, end) from the shapes tensor, or the
    // refusal of a link tensor without one; empty when the rows' own chunks
    // give them.
    std::optional<async::promise<std::vector<std::vector<std::int64_t>>>> stored_shapes(std::int64_t start,
                                                                                        std::int64_t end) const;
};

// A tensor of numbers whose rows all have one shape and are stored without
// compression: ranges are read as one stacked array.
class static_tensor : public tensor {
public:
    using tensor::tensor;
    // The rows as one array of shape [rows, extents...] over the chunks'
    // memory, the chunks of the range each read whole once: one view per
    // chunk, joined without copying.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    // Every row has the stored shape: answered without reading.
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    // Rows [s, e) read one by one: joined as one block where they lie back
    // to back in their chunks, else one element per row.
    async::promise<nd::array> request_rows(std::int64_t s, std::int64_t e, storage::fetch_options options);
};

// A tensor of text rows; its column type is text. It is also the index of
// its column: text searches are answered by the inverted index stored beside
// the tensor, whose segments are chosen by their bloom filters and loaded on
// first use through the tensor's text index state.
class text_tensor : public tensor, public vdb_v3::index_holder {
public:
    using tensor::tensor;
    morvenic_core::type type() const override;
    std::shared_ptr<query_core::index_holder> index_holder() override;

    std::vector<vdb_v3::vdb_index_info> vdb_indexes() const override { return index_choices(meta().vdb_indexes); }
    async::promise<std::shared_ptr<vdb_v3::index>> request_index(const std::string& id) override;
    async::promise<std::shared_ptr<vdb_v3::index>>
    request_inverted_index(const std::string& id, const query_core::text_search_info& query) override;
    async::promise<nd::array> request_tensor_data() override;
    async::promise<vdb_v3::index_updates> add_vectors(const std::vector<std::int64_t>& rows) override;
    async::promise<vdb_v3::index_updates> remove_vectors(const std::vector<std::int64_t>& rows) override;
    async::promise<vdb_v3::index_updates> update_vectors(const std::vector<std::int64_t>& rows) override;
    void unload_caches() override;
    // Only the segments that may hold the query's terms are loaded.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    using vdb_v3::index_holder::run_query;

    // The index side, made on first use.
    [[nodiscard]] std::shared_ptr<impl::text_index_state> index_state();

private:
    std::once_flag state_once_;
    std::shared_ptr<impl::text_index_state> state_;
};

// A tensor of vectors (htype "embedding", or any tensor whose name says so).
// It is also the index of its column: ORDER BY COSINE_SIMILARITY (DESC) and
// L2_NORM (ASC) are served by the HNSW indexes stored beside the tensor,
// loaded on first use through the tensor's index state (memory, the local
// cache directory, then storage).
class embedding_tensor : public static_tensor, public vdb_v3::index_holder {
public:
    using static_tensor::static_tensor;

    std::shared_ptr<query_core::index_holder> index_holder() override;
    // A row of the column's cached vector file once that file exists (no
    // storage read); before, the row read from its chunk.
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using static_tensor::request_sample;

    std::vector<vdb_v3::vdb_index_info> vdb_indexes() const override { return index_choices(meta().vdb_indexes); }
    async::promise<std::shared_ptr<vdb_v3::index>> request_index(const std::string& id) override;
    // Refused: an embedding tensor holds no inverted index.
    async::promise<std::shared_ptr<vdb_v3::index>>
    request_inverted_index(const std::string& id, const query_core::text_search_info& query) override;
    async::promise<nd::array> request_tensor_data() override;
    async::promise<vdb_v3::index_updates> add_vectors(const std::vector<std::int64_t>& rows) override;
    async::promise<vdb_v3::index_updates> remove_vectors(const std::vector<std::int64_t>& rows) override;
    async::promise<vdb_v3::index_updates> update_vectors(const std::vector<std::int64_t>& rows) override;
    void unload_caches() override;

    // The index side, made on first use.
    [[nodiscard]] std::shared_ptr<impl::embedding_index_state> index_state();

private:
    std::once_flag state_once_;
    std::shared_ptr<impl::embedding_index_state> state_;
};

// Whether a tensor's rows can be read as one fixed-shape array: no tiles,
// a numeric dtype, no compression, neither link nor sequence, one stored
// shape, and not a polygon.
bool is_static(const vek::tensor_reader& reader) noexcept;

// Opened hidden tensors by name.
using hidden_readers = std::vector<std::pair<std::string, std::shared_ptr<const vek::tensor_reader>>>;

// The column of one visible tensor: its class chosen by the metadata, one
// column over its resolutions when its links name lower ones among
// `levels`, and wrapped in a sequence column when the tensor stores
// sequences.
std::shared_ptr<heimdall::column_view> make_tensor(const vek::listed_tensor& listed,
                                                   std::shared_ptr<const vek::tensor_reader> reader,
                                                   std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                                   std::shared_ptr<const vek::tensor_reader> shapes = nullptr,
                                                   icm::const_simd_json info = {}, const hidden_readers& levels = {});

// The extents stored as one row of a shapes tensor: integers of the shapes
// tensor's dtype (64-bit ones for a 64-bit dtype, else 32-bit), as many as
// whole ones fit; {0} when none does.
std::vector<std::int64_t> stored_extents(std::span<const std::uint8_t> bytes, std::uint8_t dtype);

// The per-row lengths of a sequence tensor from its encoder entries (the
// first value of each entry, repeated up to its last row), for at most
// `rows` rows (the tensor's length), whatever the stored last rows say.
std::vector<std::int64_t> sequence_lengths(const vek::sequence_encoder& encoder,
                                           std::int64_t rows = std::numeric_limits<std::int64_t>::max());

} // namespace vek_api
