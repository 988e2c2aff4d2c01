#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "vek/chunk_id_encoder.hpp"
#include "vek/chunk_owner.hpp"
#include "vek/commit_files.hpp"
#include "vek/creds_encoder.hpp"
#include "vek/dataset.hpp"
#include "vek/sample_chunk.hpp"
#include "vek/tensor_meta.hpp"
#include "vek/tile_map.hpp"

namespace vek {

class request_registry;

// Reads the samples of one tensor of a checkpoint's head commit: its
// metadata, its chunk index and tile map, and its chunks whole through the
// dataset's chunk cache. Immutable once opened, so any thread may read.
class tensor_reader {
public:
    using open_callback = std::function<void(std::shared_ptr<const tensor_reader>, std::exception_ptr)>;
    using sample_callback =
        std::function<void(base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr)>;

    // Loads "tensor_meta.json", "chunks_index/unsharded" and, when present,
    // "tiles_index/unsharded" of the tensor with that key (and the sequence
    // or credentials index its metadata calls for), once per dataset
    // and commit for every caller (a failed load is tried again), and what
    // every commit of the chain holds for it (`dataset::load_commit_data`:
    // its chunk set, kept by the commit's record for later checkouts). A key
    // that the head commit does not list fails with `vek::exception`
    // "Tensor '…' does not exist in the dataset.". The reads go at
    // `priority`.
    static void open(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& key, open_callback done,
                     std::int32_t priority = 2147483647);

    const tensor_meta& meta() const noexcept { return meta_; }
    const chunk_id_encoder& chunk_index() const noexcept { return chunk_index_; }
    const tile_map& tiles() const noexcept { return tiles_; }
    // Sequence tensors: the runs of "sequence_index/unsharded".
    const sequence_encoder& sequence() const noexcept { return sequence_; }
    // Link tensors: the credentials key number of each row's run.
    const creds_encoder& creds() const noexcept { return creds_; }
    const std::string& key() const noexcept { return key_; }
    // The dataset, while it is alive.
    std::shared_ptr<dataset> owner() const { return owner_.lock(); }
    // What each commit of the chain holds for the tensor, head first.
    const std::vector<commit_chunks>& chain_chunks() const noexcept { return chain_; }
    // Where the chunk of that name is read from (see `vek::chunk_path`).
    std::string chunk_file(const std::string& name) const { return chunk_path(chain_, key_, name); }

    // The chunk that holds `row`: its rows [first_row, end_row) and its entry
    // in the chunk index (the first whose last row is not below `row`). A row
    // the index does not cover fails with `vek::dataset_corrupted`.
    struct chunk_bounds {
        std::int64_t end_row = 0;
        std::int64_t first_row = 0;
        std::size_t entry = 0;
    };
    chunk_bounds chunk_with_bounds(std::int64_t row) const;

    // The stored bytes and shape of `row`; the bytes share the chunk's buffer.
    // Fails with `vek::invalid_operation` once the dataset is gone, and for
    // a tiled row (its tiles are not assembled yet). A link tensor's sample
    // is the object its link names, read whole, with the shape its row
    // records in the link chunk.
    void request_sample(std::int64_t row, sample_callback done) const;

    // A request of one sample that holds its reference on a chunk read
    // sample by sample until it is dropped (the last one dropped cancels the
    // chunk's reads still under way), and can change the priority of the
    // reads it waits for.
    class sample_request {
    public:
        sample_request() = default;
        sample_request(const sample_request&) = delete;
        sample_request& operator=(const sample_request&) = delete;
        ~sample_request();
        void set_priority(std::int32_t priority) const;

    private:
        friend class tensor_reader;
        std::shared_ptr<sample_chunk> chunk_;
        std::int32_t local_ = 0;
    };
    // The stored bytes and shape of tile `part` of a tiled row (tiles in
    // row-major order, the last dimension fastest), each in a chunk of its
    // own read whole. A row that is not tiled, or a part beyond its tiles,
    // fails with `vek::invalid_operation`.
    void request_tile(std::int64_t row, std::int64_t part, sample_callback done) const;

    using shape_callback = std::function<void(std::vector<std::uint32_t>, std::exception_ptr)>;
    // The extents of `row`: a tiled row's from the tile map, others from
    // their chunk's header (a chunk read sample by sample reads no sample
    // for it; one read whole is read whole).
    void request_shape(std::int64_t row, shape_callback done) const;

    using texts_callback = std::function<void(std::vector<std::string>, std::exception_ptr)>;
    // Link tensors: the link texts stored for rows [begin, end), in row
    // order, read from the tensor's own chunks (the objects they name are
    // not read) at `priority`. `done` runs once, with every text or with the
    // first error. A tensor that is not a link tensor, or a range outside
    // the tensor, fails with `vek::invalid_operation`.
    void request_link_texts(std::int64_t begin, std::int64_t end, std::int32_t priority, texts_callback done) const;
    // Gives `priority` to the reads under way that a request of `row` waits
    // for: the whole read of its chunk and, for a link tensor, the fetch of
    // the object its link names. Nothing is started; a row outside the
    // tensor changes nothing.
    void set_row_read_priority(std::int64_t row, std::int32_t priority) const;

    // As `request_sample`, with the reads at `priority`.
    std::unique_ptr<sample_request> request_sample(std::int64_t row, std::int32_t priority, sample_callback done) const;

    // Registered requests (see `vek::request_registry`): a request of the
    // bytes of `row` (tile `tile` of a tiled row, else tile 0) that keeps
    // what it was given in use until it is revoked. The token names it to
    // `revoke_sample_request`; token 0 there revokes the oldest request of
    // that sample. Revoking a request that is not registered does nothing.
    // A token made beforehand with `reserve_request_token` (so that the
    // caller knows it before the answer can arrive) names the request; 0
    // makes a new one.
    using request_token = std::uint64_t;
    request_token request_sample_data(std::int64_t row, std::int64_t tile, storage::fetch_options options,
                                      sample_callback done, request_token token = 0) const;
    request_token reserve_request_token() const;
    void revoke_sample_request(std::int64_t row, std::int64_t tile, request_token token = 0) const;
    // Moves the reads that the registered requests of `row` (of every tile
    // of a tiled row) still wait for to `priority`.
    void set_sample_request_priority(std::int64_t row, std::int32_t priority) const;
    // Revokes a range request of `vek::request_range`.
    void revoke_range_request(std::int64_t first, std::int64_t end, request_token token = 0) const;
    // The sample and range requests registered now.
    std::size_t registered_requests() const;
    const std::shared_ptr<request_registry>& requests() const noexcept { return requests_; }

    // The rows from 0 that the chunk index covers, at most the tensor's
    // length: all of them unless "chunks_index/unsharded" is missing, cut
    // short or out of row order.
    std::int64_t indexed_rows() const noexcept { return indexed_rows_; }
    // Null when rows [begin, end) are all indexed; otherwise
    // `vek::dataset_corrupted` naming the chunk index file and its damage.
    std::exception_ptr unindexed(std::int64_t begin, std::int64_t end) const;

private:
    struct loaded;
    tensor_reader();
    static void read_encoders_of(const std::shared_ptr<loaded>& state);
    // As `request_tile`; returns the request's waiter token at the chunk
    // cache (0 when answered within the call) and sets `path` to the chunk.
    std::uint64_t request_tile_waiting(std::int64_t row, std::int64_t part, sample_callback done,
                                       std::string& path) const;
    void request_stored(const std::shared_ptr<dataset>& owner, const std::string& path, const chunk_location& location,
                        std::int32_t priority, sample_callback done, sample_request* handle = nullptr) const;
    void request_row(std::int64_t row, std::int32_t priority, sample_callback done, sample_request* handle) const;
    // Returns the request's waiter token at the chunk cache (0 when
    // answered within the call), under `linked_object_key`.
    std::uint64_t request_linked(const std::shared_ptr<dataset>& owner, std::int64_t row, const std::string& path,
                                 const chunk_location& location, sample_callback done,
                                 std::int32_t priority = storage::fetch_options::no_preference) const;
    // Where the chunk cache keeps the object that a row's link names.
    static std::string linked_object_key(const std::string& path, const chunk_location& location)
    {
        return path + '#' + std::to_string(location.local_index);
    }
    static void read_chunk_sets(const std::shared_ptr<loaded>& state, const storage::fetch_options& options);
    // Sets `indexed_rows_` and `index_damage_` once the metadata and the
    // chunk index are read.
    void check_chunk_index();

    // The dataset keeps its opened tensors, so a tensor must not keep the
    // dataset: whoever reads holds the checkpoint or the dataset.
    std::weak_ptr<dataset> owner_;
    std::string key_;
    std::string directory_;
    std::vector<commit_chunks> chain_;
    tensor_meta meta_;
    chunk_id_encoder chunk_index_;
    bool chunk_index_found_ = false;
    std::int64_t indexed_rows_ = 0;
    std::string index_damage_;
    tile_map tiles_;
    sequence_encoder sequence_;
    creds_encoder creds_;
    std::shared_ptr<request_registry> requests_;
};

} // namespace vek
