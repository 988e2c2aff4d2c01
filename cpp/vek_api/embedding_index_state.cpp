/*
 * Loads vdb indexes by id and joins each with the column's vectors. request_index answers from
 * loaded_indexes_ or calls load, which chooses between cache files and storage; or_download turns
 * to storage when a cached load fails. Downloads write the cache files as the bytes arrive. Both
 * sources end in from_buffer or build_partitioned, then a check that the vectors' file is
 * unchanged, then keep_index. mutex_ guards the kept indexes and the read counter, files_mutex_
 * each cache file step. Continuations capture self, so the state outlives the work it started.
 */
#include "vek_api/embedding_index_state.hpp"

#include <stdexcept>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "nd/kinds/slice.hpp"
#include "storage/local/local_file_read.hpp"
#include "vdb_v3/index/hnsw_index.hpp"
#include "vdb_v3/partition_list.hpp"
#include "vek/errors.hpp"
#include "vek_api/embedding_index_steps.hpp"
#include "vek_api/index_cache_files.hpp"

namespace vek_api::impl {

namespace {

// For functions that can't go on without a descriptor: noreturn tells the compiler that the
// pointer isn't null after the check. The download functions return a failed promise instead of
// throwing.
[[noreturn]] void invalid_index_id()
{
    throw vek::exception("Invalid vdb index id.");
}

// The partition records of a partition list text, each name checked before
// it names a storage object or a cache file.
std::vector<vdb_v3::impl::partition_metadata> partitions_of(const boost::json::value& document)
{
    auto partitions = vdb_v3::impl::read_partition_list(document);
    // One bad name refuses the whole list, before a path or storage key is made from any of its
    // names.
    for (const auto& p : partitions) {
        if (!is_safe_path_part(p.name)) {
            throw vek::exception("Partition Name is not valid.");
        }
    }
    return partitions;
}

// The cached load, or when it fails (a damaged or foreign cache file) the
// download, which writes the cache files again.
async::promise<index_pointer> or_download(async::promise<index_pointer> cached,
                                          std::function<async::promise<index_pointer>()> download)
{
    // The caller gets a promise of its own, since its outcome may come from either attempt. Each
    // path through the continuation sets the handle once: with the cached index, with a
    // cancellation error, or with the outcome of the download.
    auto [handle, result] = async::make_promise_handle<index_pointer>();
    cached.then(
        [handle, download = std::move(download)](async::result<index_pointer>&& loaded) mutable {
            if (loaded.has_value()) {
                handle.set_value(std::move(loaded.value()));
                return;
            }
            // Neither a value nor an exception means the load was cancelled. That says nothing
            // about the cache files, so it is passed on as an error and no download starts.
            if (!loaded.has_exception()) {
                handle.set_exception(std::make_exception_ptr(vek::exception("The cached index load was cancelled.")));
                return;
            }
            // The exception is rethrown only to read its message for the log. Both handlers
            // swallow it, and control goes on to the download.
            try {
                std::rethrow_exception(loaded.exception());
            } catch (const std::exception& e) {
                base::log_warning(base::logger_names::index, "vdb index cache unusable, downloading again: {}",
                                  e.what());
            } catch (...) {
                base::log_warning(base::logger_names::index,
                                  "vdb index cache unusable, downloading again: an error of unknown type");
            }
            // download() can throw before it returns a promise, for example when the request for
            // the vectors is refused at once. Without the catch below, that error would not reach
            // the handle.
            try {
                download().then(
                    [handle](async::result<index_pointer>&& downloaded) {
                        if (downloaded.has_value()) {
                            handle.set_value(std::move(downloaded.value()));
                        } else {
                            handle.set_exception(downloaded.exception());
                        }
                    },
                    async::targets::here());
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        },
        async::targets::here());
    return std::move(result);
}

} // namespace

std::shared_ptr<embedding_index_state> embedding_index_state::make(embedding_column column)
{
    // The paths must be worked out before the next line moves the column away, because they are
    // made from its strings.
    auto cache = tensor_cache_paths::for_tensor(column.storage_url, column.commit_id, column.tensor_key);
    return make(std::move(column), std::move(cache));
}

std::shared_ptr<embedding_index_state> embedding_index_state::make(embedding_column column, tensor_cache_paths cache)
{
    // The constructor is private, so std::make_shared can't call it. A shared owner has to exist
    // from the start because the loads call shared_from_this, which throws on an object without
    // one.
    return std::shared_ptr<embedding_index_state>(new embedding_index_state(std::move(column), std::move(cache)));
}

embedding_index_state::embedding_index_state(embedding_column column, tensor_cache_paths cache)
    : column_(std::move(column))
    , cache_(std::move(cache))
{
}

const vek::vdb_index_meta* embedding_index_state::descriptor(const std::string& id) const
{
    // The first match wins if an id occurs twice. The pointer leads into column_, which is const,
    // so it stays valid as long as the state does.
    for (const auto& d : column_.vdb_indexes) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

std::uint64_t embedding_index_state::storage_reads() const noexcept
{
    const std::lock_guard lock(mutex_);
    return storage_reads_;
}

async::promise<index_pointer> embedding_index_state::request_index(const std::string& id)
{
    {
        // The lock covers the lookup but not the load. Two callers asking for the same new id at
        // once can therefore both load it, and keep_index settles which result is kept.
        const std::lock_guard lock(mutex_);
        if (const auto kept = loaded_indexes_.find(id); kept != loaded_indexes_.end()) {
            return async::make_fulfilled_promise(index_pointer(kept->second));
        }
    }
    // No rows and no operation make this a plain load whose result is kept in memory.
    return load(id, true, {}, index_operation::none);
}

async::promise<index_pointer> embedding_index_state::load(const std::string& id, bool keep,
                                                          std::vector<std::int64_t> rows, index_operation op)
{
    const auto* d = descriptor(id);
    if (d == nullptr) {
        return async::make_error_promise<index_pointer>(
            std::make_exception_ptr(vek::exception("Invalid vdb index id.")));
    }
    auto self = shared_from_this();
    // Only the partitioned paths take rows and op, because build_partitioned plans its slices from
    // them. For a single graph they are dropped here, and update_indexes applies the rows to the
    // loaded index.
    if (partitioned(*d)) {
        if (auto files = complete_partition_cache(id)) {
            // rows is copied into both the cached load and the fallback, since the second may need
            // it after the first has failed. Without a complete cache there is one user, and rows
            // can be moved.
            return or_download(
                load_cached_partitioned_index(id, keep, rows, op, std::move(*files)),
                [self, id, keep, rows, op] { return self->download_partitioned_index(id, keep, rows, op); });
        }
        return download_partitioned_index(id, keep, std::move(rows), op);
    }
    if (existing_index_cache(id)) {
        return or_download(load_cached_index(id, keep), [self, id, keep] { return self->download_index(id, keep); });
    }
    return download_index(id, keep);
}

index_pointer embedding_index_state::keep_index(const std::string& id, bool keep, index_pointer index)
{
    // Maintenance loads with keep false: the changed index goes to its caller alone, and a later
    // request_index loads anew.
    if (!keep) {
        return index;
    }
    const std::lock_guard lock(mutex_);
    // The first index kept under an id stays; a later load only answers its
    // own caller.
    loaded_indexes_.emplace(id, index);
    return index;
}

async::promise<index_pointer> embedding_index_state::load_cached_index(const std::string& id, bool keep)
{
    const auto* d = descriptor(id);
    if (d == nullptr) {
        invalid_index_id();
    }
    const auto kind = d->type;
    const auto distance = d->distance;
    const auto file = cache_.index_file(id);
    auto self = shared_from_this();
    // The graph file is read only after the vectors have arrived. If it has gone or is damaged by
    // then, the exception fails this promise and or_download fetches the index from storage.
    return request_tensor_data().then(
        [self, id, keep, kind, distance, file](nd::array vectors) {
            const auto stored = self->read_cache_file(file);
            auto index = vdb_v3::hnsw_index::from_buffer(vectors, stored, kind, distance);
            // The check stands between making the index and keeping it: if the vectors' file
            // changed meanwhile, this load fails and the index never enters loaded_indexes_.
            nd::require_file_unchanged(vectors);
            return self->keep_index(id, keep, std::move(index));
        },
        background_target());
}

async::promise<index_pointer> embedding_index_state::download_index(const std::string& id, bool keep)
{
    const auto* d = descriptor(id);
    if (d == nullptr) {
        return async::make_error_promise<index_pointer>(
            std::make_exception_ptr(vek::exception("Invalid vdb index id.")));
    }
    const auto kind = d->type;
    const auto distance = d->distance;
    // The read starts before the vectors are asked for, so both proceed
    // together.
    auto bytes = request_and_cache(column_.tensor_prefix + "vdb_indexes/" + id, cache_.index_file(id));
    auto vectors = request_tensor_data();
    auto self = shared_from_this();
    return async::combine(std::move(bytes), std::move(vectors))
        .then(
            [self, id, keep, kind, distance](std::tuple<base::read_buffer, nd::array> loaded) {
                auto& [stored, rows] = loaded;
                auto index = vdb_v3::hnsw_index::from_buffer(rows, stored, kind, distance);
                nd::require_file_unchanged(rows);
                return self->keep_index(id, keep, std::move(index));
            },
            background_target());
}

async::promise<base::read_buffer> embedding_index_state::request_and_cache(const std::string& key,
                                                                           std::filesystem::path cache_file)
{
    {
        // Counts reads when they are issued, so a failed one counts too. Downloading an index with
        // three partitions adds 4: one for the list and one for each graph.
        const std::lock_guard lock(mutex_);
        ++storage_reads_;
    }
    auto self = shared_from_this();
    return column_.storage->get(key, storage::whole_object, storage::fetch_options{2147483647, 0})
        .then(
            [self, cache_file](base::read_buffer bytes) {
                // An empty path means the object has no cache file. The bytes are passed on either
                // way, but only after the write, so an error thrown by the write fails the read as
                // well.
                if (!cache_file.empty()) {
                    self->write_cache_file(bytes, cache_file);
                }
                return bytes;
            },
            background_target());
}

async::promise<index_pointer>
embedding_index_state::load_cached_partitioned_index(const std::string& id, bool keep, std::vector<std::int64_t> rows,
                                                     index_operation op, std::vector<std::filesystem::path> files)
{
    if (descriptor(id) == nullptr) {
        invalid_index_id();
    }
    auto self = shared_from_this();
    return request_tensor_data().then(
        [self, id, keep, rows = std::move(rows), op, files = std::move(files)](nd::array vectors) {
            // The list is read again here, on the background queue, although load already went
            // through it to find the files; cached_partition_inputs checks that the two still
            // agree in number.
            auto inputs = self->cached_partition_inputs(id, files);
            return self->build_partitioned(id, keep, vectors, std::move(inputs.stored), std::move(inputs.partitions),
                                           rows, op);
        },
        background_target());
}

async::promise<index_pointer> embedding_index_state::download_partitioned_index(const std::string& id, bool keep,
                                                                                std::vector<std::int64_t> rows,
                                                                                index_operation op)
{
    if (descriptor(id) == nullptr) {
        return async::make_error_promise<index_pointer>(
            std::make_exception_ptr(vek::exception("Invalid vdb index id.")));
    }
    auto self = shared_from_this();
    return with_tensor_data(download_partition_inputs(id))
        .then(
            [self, id, keep, rows = std::move(rows), op](std::pair<nd::array, partitioned_download> loaded) {
                auto& [vectors, downloaded] = loaded;
                return self->build_partitioned(id, keep, vectors, std::move(downloaded.stored),
                                               std::move(downloaded.partitions), rows, op);
            },
            background_target());
}

async::promise<std::pair<nd::array, partitioned_download>>
embedding_index_state::with_tensor_data(async::promise<partitioned_download> inputs)
{
    auto self = shared_from_this();
    // The vectors are asked for only once the partition inputs are there, so a failed download
    // starts no stream of the column. download_index, by contrast, runs both side by side.
    return std::move(inputs).then(
        [self](partitioned_download downloaded) {
            // Streaming the vectors may refuse at once (dynamic shapes):
            // here that fails the promise.
            return self->request_tensor_data().then(
                [downloaded = std::move(downloaded)](nd::array vectors) mutable {
                    return std::make_pair(std::move(vectors), std::move(downloaded));
                },
                async::targets::here());
        },
        async::targets::here());
}

async::promise<partitioned_download> embedding_index_state::download_partition_inputs(const std::string& id)
{
    auto self = shared_from_this();
    const auto prefix = column_.tensor_prefix + "vdb_indexes/" + id;
    // The list comes first because it names the other objects: a partition named "a" is read from
    // the prefix followed by "_a".
    return request_and_cache(prefix + "_partition_metadata", cache_.partition_metadata_file(id))
        .then(
            [self, id, prefix](base::read_buffer text) {
                // The list is already cached at this point and the graphs are not. If a graph read
                // fails, the list may name a missing file; complete_partition_cache then returns
                // nothing, and the next load downloads everything again.
                auto partitions = partitions_of(parse_json_text(text.as_string_view()));
                // Without partitions there is nothing to read or build, so an empty list is an
                // error and not an empty index.
                if (partitions.empty()) {
                    throw std::runtime_error("No partitions found for ID: " + id);
                }
                std::vector<async::promise<base::read_buffer>> reads;
                reads.reserve(partitions.size());
                for (const auto& p : partitions) {
                    // The reads are started in list order without waiting for one another. The
                    // order matters: stored[i] is later matched with partitions[i] by position
                    // alone.
                    reads.push_back(
                        self->request_and_cache(prefix + "_" + p.name, self->cache_.index_file(id, p.name)));
                }
                return async::when_all(std::move(reads))
                    .then(
                        [partitions = std::move(partitions)](std::vector<base::read_buffer> stored) mutable {
                            return partitioned_inputs_of(std::move(stored), std::move(partitions));
                        },
                        async::targets::here());
            },
            background_target());
}

partitioned_download
embedding_index_state::cached_partition_inputs(const std::string& id,
                                               const std::vector<std::filesystem::path>& files) const
{
    const auto list_file = cache_.partition_metadata_file(id);
    auto partitions = partitions_of(read_json_file(list_file));
    // files comes from an earlier reading of the list, which may have been rewritten since. Three
    // files against two names, for instance, would pair graphs with the wrong rows, so the load
    // fails here and its callers turn to the download.
    if (partitions.size() != files.size()) {
        throw std::runtime_error("Partition index file does not exist: " + list_file.string());
    }
    std::vector<base::read_buffer> stored;
    stored.reserve(files.size());
    for (const auto& f : files) {
        stored.push_back(read_cache_file(f));
    }
    return partitioned_inputs_of(std::move(stored), std::move(partitions));
}

// Joins the stored graphs with slices of the column's vectors; stored and partitions must be in
// the same order. With rows given, plan_partition_update supplies the slices and the entries for
// the changed rows; without rows, each partition gets the slice its own record describes. Either
// way the vectors are checked after the build and before the index is kept.
index_pointer embedding_index_state::build_partitioned(const std::string& id, bool keep, const nd::array& vectors,
                                                       std::vector<base::read_buffer> stored,
                                                       std::vector<vdb_v3::impl::partition_metadata> partitions,
                                                       const std::vector<std::int64_t>& rows, index_operation op)
{
    const auto* d = descriptor(id);
    if (d == nullptr) {
        invalid_index_id();
    }
    const auto parameters = hnsw_parameters_of(*d);
    if (!rows.empty()) {
        auto plan = plan_partition_update(vectors, partitions, rows, op);
        auto index = vdb_v3::hnsw_index::build(plan.slices, stored, parameters, std::move(partitions),
                                               static_cast<std::int32_t>(stored.size()), std::move(plan.entries));
        // The vectors may be a mapped cache file that the build read.
        nd::require_file_unchanged(vectors);
        return keep_index(id, keep, std::move(index));
    }
    std::vector<nd::array> slices;
    slices.reserve(partitions.size());
    for (const auto& p : partitions) {
        // end is exclusive: records 0 to 100 and 100 to 250 give slices of 100 and 150 rows with
        // no row shared.
        slices.push_back(rows_slice(vectors, static_cast<std::int64_t>(p.start), static_cast<std::int64_t>(p.end)));
    }
    // Taken before the call because partitions is moved into it. The order in which arguments are
    // evaluated isn't fixed, so size() inside the call could see an emptied vector.
    const auto count = static_cast<std::int32_t>(partitions.size());
    auto index = vdb_v3::hnsw_index::build(slices, stored, parameters, std::move(partitions), count, {});
    nd::require_file_unchanged(vectors);
    return keep_index(id, keep, std::move(index));
}

base::read_buffer embedding_index_state::read_cache_file(const std::filesystem::path& path) const
{
    // Held for the whole read, so a write or an unload through this state can't change the file
    // halfway.
    const std::lock_guard lock(files_mutex_);
    return base::read_buffer::adopt(storage::read_local_file(path.c_str()));
}

void embedding_index_state::write_cache_file(const base::read_buffer& bytes, const std::filesystem::path& path) const
{
    const std::lock_guard lock(files_mutex_);
    // prepare and the write share one hold of the lock, so remove_cache_file can't come between
    // them. When prepare returns false the write is skipped without an error, and the caller isn't
    // told.
    if (cache_.prepare(path)) {
        write_file(bytes, path);
    }
}

// The same steps for bytes held as text, which is how maintenance passes the graphs and partition
// lists it has made.
void embedding_index_state::write_cache_file(std::string_view bytes, const std::filesystem::path& path) const
{
    const std::lock_guard lock(files_mutex_);
    if (cache_.prepare(path)) {
        write_file(bytes, path);
    }
}

} // namespace vek_api::impl
