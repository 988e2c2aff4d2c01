#pragma once

// The vector-index side of a former-format embedding tensor: the HNSW
// indexes stored beside the tensor, loaded from memory, from the tensor's
// local cache directory or from the dataset's storage; the column's vectors
// as one cached array file; the maintenance of both when rows change; and
// unloading of the cached files. The embedding column holds one state and
// forwards its index-holder operations to it.
//
// Threads: every operation may be called from any thread. The kept indexes,
// the mapped vectors and the running stream are reached only under the
// state's lock; cache files are written, renamed, mapped and removed under
// a second lock, never held across a wait, so unloading never meets a file
// half made. Continuations run where their input completes; file and index
// work runs on the general background queue. Continuations hold the state
// by shared ownership.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "storage/dispatch/reader.hpp"
#include "vdb_v3/index/index.hpp"
#include "vdb_v3/partitioned_hnsw.hpp"
#include "vek/tensor_meta.hpp"
#include "vek_api/embedding_index_steps.hpp"
#include "vek_api/indexed_column.hpp"
#include "vek_api/tensor_cache_paths.hpp"

namespace vek_api::impl {

// Everything the state needs of its column.
struct embedding_column : indexed_column {
    // The listed rows as one array, in list order.
    std::function<async::promise<nd::array>(std::vector<std::int64_t> rows)> read_rows;
};

using index_pointer = std::shared_ptr<vdb_v3::index>;
using index_updates =
    std::shared_ptr<boost::container::small_vector<std::pair<std::string, async::promise<index_pointer>>, 4>>;

class embedding_index_state : public std::enable_shared_from_this<embedding_index_state> {
public:
    // The cache directory is the tensor's below cache_root().
    static std::shared_ptr<embedding_index_state> make(embedding_column column);
    // With the cache directory given (empty: none).
    static std::shared_ptr<embedding_index_state> make(embedding_column column, tensor_cache_paths cache);

    // The descriptors, in stored order.
    std::vector<vek::vdb_index_meta> vdb_indexes() const { return column_.vdb_indexes; }

    // The index of that id: kept in memory, else loaded from the cache
    // files, else downloaded (and cached). Fails with vek::exception
    // "Invalid vdb index id." for an id no descriptor has.
    async::promise<index_pointer> request_index(const std::string& id);
    // All rows of the column, first dimension the row: the cached data file
    // mapped, else streamed into it once (concurrent callers share one
    // stream); without a cache directory the whole column is read.
    async::promise<nd::array> request_tensor_data();
    // Row `row` of the mapped data file; empty when there is no data file.
    // Throws vek::exception for a row outside the file.
    std::optional<nd::array> cached_row(std::int64_t row);

    // Brings the data file and every index in line with added, changed or
    // removed rows: one entry per descriptor, in order, with the promise of
    // the changed index (not kept; its cache files are rewritten).
    async::promise<index_updates> add_vectors(const std::vector<std::int64_t>& rows);
    async::promise<index_updates> update_vectors(const std::vector<std::int64_t>& rows);
    async::promise<index_updates> remove_vectors(const std::vector<std::int64_t>& rows);

    // Deletes the data file and every index's cache files; what is in memory
    // stays usable.
    void unload_caches();

    // Cache lookups.
    const tensor_cache_paths& cache() const noexcept { return cache_; }
    // The index cache file when it exists.
    std::optional<std::filesystem::path> existing_index_cache(const std::string& id) const;
    // The partition cache files the cached partition list names, in its
    // order. Throws std::runtime_error "Partition index file does not exist:
    // <path>" when one is missing.
    std::vector<std::filesystem::path> cached_partition_paths(const std::string& id) const;
    // cached_partition_paths when it lists files and all of them exist.
    std::optional<std::vector<std::filesystem::path>> complete_partition_cache(const std::string& id) const;
    // The data file when it exists. Throws vek::exception "Can't cache tensor
    // with dynamic shapes." unless min_shape equals max_shape.
    std::optional<std::filesystem::path> existing_data_cache() const;

    // How many loads read index objects from storage (for the caller's
    // statistics and for tests that show a cached load reads none).
    std::uint64_t storage_reads() const noexcept;

private:
    struct stream_job;

    embedding_index_state(embedding_column column, tensor_cache_paths cache);

    const vek::vdb_index_meta* descriptor(const std::string& id) const;
    static bool partitioned(const vek::vdb_index_meta& d) noexcept { return d.partitions >= 2; }

    async::promise<index_pointer> load(const std::string& id, bool keep, std::vector<std::int64_t> rows,
                                       index_operation op);
    async::promise<index_pointer> load_cached_index(const std::string& id, bool keep);
    async::promise<index_pointer> download_index(const std::string& id, bool keep);
    // `files`: the partition cache files complete_partition_cache found.
    async::promise<index_pointer> load_cached_partitioned_index(const std::string& id, bool keep,
                                                                std::vector<std::int64_t> rows, index_operation op,
                                                                std::vector<std::filesystem::path> files);
    async::promise<index_pointer> download_partitioned_index(const std::string& id, bool keep,
                                                             std::vector<std::int64_t> rows, index_operation op);
    async::promise<partitioned_download> download_partition_inputs(const std::string& id);
    // The partitions' inputs together with the column's vectors.
    async::promise<std::pair<nd::array, partitioned_download>>
    with_tensor_data(async::promise<partitioned_download> inputs);
    partitioned_download cached_partition_inputs(const std::string& id,
                                                 const std::vector<std::filesystem::path>& files) const;
    // After a removal the rows behind the removed ones move down, so graphs
    // that held removed rows are built again over their changed rows rather
    // than keeping labels that now name other rows.
    async::promise<index_pointer> rebuild_after_removal(const vek::vdb_index_meta& d,
                                                        const std::vector<std::int64_t>& rows);
    async::promise<base::read_buffer> request_and_cache(const std::string& key, std::filesystem::path cache_file);
    index_pointer build_partitioned(const std::string& id, bool keep, const nd::array& vectors,
                                    std::vector<base::read_buffer> stored,
                                    std::vector<vdb_v3::impl::partition_metadata> partitions,
                                    const std::vector<std::int64_t>& rows, index_operation op);
    index_pointer keep_index(const std::string& id, bool keep, index_pointer index);

    // The whole cache file, read into memory: the graph it holds is searched
    // in place by any thread for as long as the index lives, so a mapping
    // that another program shortens would have nothing to tell it to.
    base::read_buffer read_cache_file(const std::filesystem::path& path) const;
    void write_cache_file(const base::read_buffer& bytes, const std::filesystem::path& path) const;
    void write_cache_file(std::string_view bytes, const std::filesystem::path& path) const;
    bool fits_column(const nd::array& vectors) const;

    void start_stream(const std::shared_ptr<stream_job>& job);
    void stream_next(const std::shared_ptr<stream_job>& job);
    void finish_stream(const std::shared_ptr<stream_job>& job, std::exception_ptr error);

    void drop_memory();
    async::promise<index_updates> maintain(const std::vector<std::int64_t>& rows, index_operation op);
    index_updates update_indexes(const std::vector<std::int64_t>& rows, index_operation op);
    void write_back(const std::string& id, const vek::vdb_index_meta& d, vdb_v3::index& index) const;

    void remove_cache_file(const std::filesystem::path& path, std::string_view unloading,
                           std::string_view nothing) const;

    const embedding_column column_;
    const tensor_cache_paths cache_;

    mutable std::mutex mutex_;
    std::map<std::string, index_pointer> loaded_indexes_;
    nd::array cached_vectors_;
    std::shared_ptr<stream_job> stream_;
    std::uint64_t storage_reads_ = 0;

    // Held for each single file step (write, rename, map, remove).
    mutable std::mutex files_mutex_;
};

} // namespace vek_api::impl
