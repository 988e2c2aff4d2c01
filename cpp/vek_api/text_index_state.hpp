#pragma once

// The inverted-text-index side of a former-format text tensor: the stored
// inverted indexes beside the tensor, each one metadata document listing its
// segments and one object per segment; text searches that load only the
// segments whose bloom filters may hold a query's terms, from the tensor's
// local cache directory or the dataset's storage; byte copies of what was
// read in that cache; the column's texts as one cached array file; the
// refusal of index maintenance; and unloading of the cached files. The text
// column holds one state and forwards its index-holder operations to it.
//
// Threads: every operation may be called from any thread. The table of
// loaded indexes is reached only under the state's lock; segments are added
// to a loaded index one request at a time under a second lock, never held
// across a wait, while searches keep reading the segments they started with.
// Continuations run where their input completes and hold the state by
// shared ownership.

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
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/search_requests.hpp"
#include "storage/dispatch/reader.hpp"
#include "vdb_v3/index/index.hpp"
#include "vdb_v3/inverted_index.hpp"
#include "vek/tensor_meta.hpp"
#include "vek_api/indexed_column.hpp"
#include "vek_api/tensor_cache_paths.hpp"

namespace vek_api::impl {

// Everything the state needs of its column: a column of texts.
struct text_column : indexed_column {
    text_column() { dtype = nd::dtype::str; }
};

using text_index_pointer = std::shared_ptr<vdb_v3::index>;
using text_index_updates =
    std::shared_ptr<boost::container::small_vector<std::pair<std::string, async::promise<text_index_pointer>>, 4>>;
// (segment name, stored bytes), in the order the names were asked for.
using fetched_segment_list = std::vector<vdb_v3::impl::named_segment>;

class text_index_state : public std::enable_shared_from_this<text_index_state> {
public:
    // The cache directory is the tensor's below cache_root().
    static std::shared_ptr<text_index_state> make(text_column column);
    // With the cache directory given (empty: none).
    static std::shared_ptr<text_index_state> make(text_column column, tensor_cache_paths cache);

    // The descriptors, in stored order.
    std::vector<vek::vdb_index_meta> vdb_indexes() const { return column_.vdb_indexes; }
    // The id of the first inverted-index descriptor; empty when there is none.
    std::string text_index_id() const;
    bool supports_text_search() const { return !text_index_id().empty(); }

    // One row set per token list of `info`, from the first inverted index.
    // Every search mode is answered by the same token search.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info);

    // The index of that id holding at least the segments the terms may touch
    // (each term a string scalar or a one-dimensional string array of one
    // query value's tokens): the loaded one, grown by the segments it lacks,
    // or a new one built from the cache and the storage, kept for later
    // requests. Fails with vek::exception "Invalid vdb index id." for an id
    // no descriptor has.
    async::promise<text_index_pointer> request_inverted_index(const std::string& id, icm::vector<nd::array> terms);
    // The same for the words of a text search's query values: every word
    // of every value is a term, so the index holds the segments of each.
    async::promise<text_index_pointer> request_inverted_index(const std::string& id,
                                                              const query_core::text_search_info& info);
    // The index with its metadata table and no segments added for this call.
    async::promise<text_index_pointer> request_index(const std::string& id);

    // The stored metadata document of the index, also written to the
    // metadata cache file.
    async::promise<std::string> request_and_cache_inverted_metadata(const std::string& id);
    // The same document parsed into its segment list.
    async::promise<vdb_v3::impl::inverted_segment_list> request_inverted_metadata(const std::string& id);
    // The segment list of the metadata cache file. Throws std::runtime_error
    // "Unable to open metadata file: <path>" when it cannot be opened.
    vdb_v3::impl::inverted_segment_list read_cached_metadata(const std::string& id) const;
    // The named segments read from storage, all requests in flight at once;
    // cached when the index cache directory exists. Fails with vek::exception
    // "Inverted Index Segment Name not found." for no name, and "Invalid
    // inverted index name '<name>'." for an id or segment name that could
    // leave the tensor's directory (checked before anything is read).
    async::promise<fetched_segment_list> fetch_named_segments(const std::string& id, std::vector<std::string> names);

    // Cache lookups.
    const tensor_cache_paths& cache() const noexcept { return cache_; }
    // "vdb_indexes" in the tensor cache directory; empty without a cache.
    std::filesystem::path index_cache_directory() const;
    // The index cache directory when it exists (looked up and logged).
    std::optional<std::filesystem::path> existing_index_cache_directory() const;

    // All rows of the column as one string array: the cached data file
    // mapped, else streamed into it once; without a cache directory the
    // whole column is read. Throws vek_api::exception "Can't cache tensor
    // with dynamic shapes." when a cached column's shapes differ.
    async::promise<nd::array> request_tensor_data();

    // The inverted indexes are not maintained: each empties the table of
    // loaded indexes, then throws vek_api::exception "Not yet implemented.
    // Will be used in Incremental Index Maintenance." when the tensor has
    // any index, else yields an empty result.
    async::promise<text_index_updates> add_vectors(const std::vector<std::int64_t>& rows);
    async::promise<text_index_updates> update_vectors(const std::vector<std::int64_t>& rows);
    async::promise<text_index_updates> remove_vectors(const std::vector<std::int64_t>& rows);

    // Deletes the data file and the index cache directory; loaded indexes
    // and arrays handed out stay usable.
    void unload_caches();

    // The index kept for the id; null when none is.
    text_index_pointer loaded_index(const std::string& id) const;

private:
    struct stream_job;
    using read_callback = std::function<void(std::vector<base::read_buffer>, std::exception_ptr)>;

    text_index_state(text_column column, tensor_cache_paths cache);

    const vek::vdb_index_meta* descriptor(const std::string& id) const;
    std::string storage_key(const std::string& id, const std::string& suffix) const;

    void read_segment_objects(const std::string& id, const std::vector<std::string>& names, read_callback done,
                              std::int32_t priority);
    void cache_segments(const std::string& id, const fetched_segment_list& fetched) const;
    std::optional<vdb_v3::impl::inverted_segment_list> try_cached_metadata(const std::string& id) const;

    async::promise<text_index_pointer> extend_loaded(const std::string& id, text_index_pointer loaded,
                                                     icm::vector<nd::array> terms);
    async::promise<text_index_pointer> load_from_cache(const std::string& id, std::int32_t type,
                                                       vdb_v3::impl::inverted_segment_list list,
                                                       const icm::vector<nd::array>& terms);
    async::promise<text_index_pointer> load_from_storage(const std::string& id, std::int32_t type,
                                                         icm::vector<nd::array> terms);
    async::promise<text_index_pointer> build_and_keep(const std::string& id, std::int32_t type,
                                                      vdb_v3::impl::inverted_segment_list list,
                                                      async::promise<fetched_segment_list> fetched,
                                                      fetched_segment_list mapped);
    text_index_pointer keep(const std::string& id, std::int32_t type, text_index_pointer candidate,
                            const fetched_segment_list& fetched);

    async::promise<text_index_updates> refuse_maintenance();

    void start_stream(const std::shared_ptr<stream_job>& job);
    void stream_next(const std::shared_ptr<stream_job>& job);
    void finish_stream(const std::shared_ptr<stream_job>& job, std::exception_ptr error);

    const text_column column_;
    const tensor_cache_paths cache_;

    mutable std::mutex mutex_;
    std::map<std::string, text_index_pointer> loaded_indexes_;
    std::shared_ptr<stream_job> stream_;

    // Held while segments are added to a kept index, so that two requests
    // never add the same segment twice.
    std::mutex growth_mutex_;
};

} // namespace vek_api::impl
