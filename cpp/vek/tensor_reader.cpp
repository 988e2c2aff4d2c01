/*
 * Opens a tensor from its index and metadata files, then answers requests for its samples, tiles
 * and shapes. An open starts several asynchronous reads that each fill their own part of one new
 * reader; a shared counter finds the last to end, which checks the chunk index against the
 * tensor's length and reports the result. A request validates its row, finds the chunk through the
 * index, and goes to the dataset's chunk cache for a whole chunk or a single sample. Samples of
 * link tensors take a second step, where the stored text names the object to read. Failures found
 * on the way go to the callback.
 */
#include "vek/tensor_reader.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "async/continuation_target.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/json_reads.hpp"
#include "vek/errors.hpp"

namespace vek {

// The three reads of an open, joined: the last one to end builds the reader.
struct tensor_reader::loaded {
    std::mutex mutex;
    // Counts the metadata, chunk index and tile index reads from the start, before they are
    // issued. Other steps add themselves, so a link tensor with a chain of two commits has 3 + 2 +
    // 1 = 6 steps in total.
    int left = 3;
    std::exception_ptr error;
    std::shared_ptr<tensor_reader> reader;
    open_callback done;

    // The first failure fails the open; each is logged with its file.
    void fail(std::exception_ptr e, const std::string& file)
    {
        // Recording an error does not end the step: the caller still has to call step_ended, or
        // the open would never finish. The message reads the reader's key, so `reader` must be set
        // before anything can fail.
        base::logger_registry::log(base::log_level::warning, base::logger_names::root,
                                   "Former-format tensor '{}' is not loaded: {}: {}", reader->key_, file,
                                   base::exception_text(e));
        std::lock_guard lock(mutex);
        if (!error) {
            error = std::move(e);
        }
    }

    void step_started()
    {
        // Must run while another counted step is still open. Once the count has reached zero the
        // result has been delivered, and a step added then would have no open to join.
        std::lock_guard lock(mutex);
        ++left;
    }

    void step_ended()
    {
        // Each step writes its own fields of the reader without a lock. Passing through this mutex
        // afterwards makes those writes visible to the last step, which reads them in
        // check_chunk_index.
        std::unique_lock lock(mutex);
        if (--left != 0) {
            return;
        }
        // The error is copied and the lock given up before `done`, so that the callback does not
        // run with the mutex held.
        auto e = error;
        lock.unlock();
        if (e) {
            done(nullptr, e);
        } else {
            // The length and the chunk index arrive in either order, so they can be compared only
            // here, once both reads have ended.
            reader->check_chunk_index();
            done(reader, nullptr);
        }
    }
};

// The indexes only some tensors have, read once the metadata says so: the
// sequence index of a sequence tensor and the credentials index of a link
// tensor.
void tensor_reader::read_encoders_of(const std::shared_ptr<loaded>& state)
{
    auto& reader = *state->reader;
    // The lock cannot come back empty: the state's `done` callback holds the dataset by shared
    // pointer, and the state lives as long as a step refers to it.
    const auto storage = reader.owner_.lock()->reader();
    if (reader.meta_.is_sequence) {
        // This runs inside the metadata callback, before that callback ends its own step, so the
        // count cannot reach zero between the two.
        state->step_started();
        storage->get(reader.directory_ + "sequence_index/unsharded", storage::whole_object, {})
            .then(
                [state](async::result<base::read_buffer>&& r) {
                    try {
                        // Unlike the credentials index below, this one is required: a sequence
                        // tensor whose index gives no value fails to open.
                        if (!r.has_value()) {
                            throw dataset_corrupted("sequence index cannot be read");
                        }
                        read_sequence_encoder(state->reader->sequence_, r.value().span());
                    } catch (...) {
                        state->fail(std::current_exception(), state->reader->directory_ + "sequence_index/unsharded");
                    }
                    state->step_ended();
                },
                async::continuation_target::any_thread());
    }
    if (reader.meta_.is_link) {
        state->step_started();
        storage->get(reader.directory_ + "creds_index/unsharded", storage::whole_object, {})
            .then(
                [state](async::result<base::read_buffer>&& r) {
                    // A link tensor without a credentials index reads every
                    // row with the empty key.
                    if (r.has_value()) {
                        try {
                            state->reader->creds_.assign(std::move(r.value()));
                        } catch (...) {
                            state->fail(std::current_exception(), state->reader->directory_ + "creds_index/unsharded");
                        }
                    }
                    state->step_ended();
                },
                async::continuation_target::any_thread());
    }
}

// What each commit of the chain holds for the tensor: the chunk sets its
// records keep (read once per commit and shared by every checkout that
// meets the commit). The first commit holds the chunks no later one lists.
void tensor_reader::read_chunk_sets(const std::shared_ptr<loaded>& state, const storage::fetch_options& options)
{
    auto& reader = *state->reader;
    const auto owner = reader.owner_.lock();
    // The position is captured and not a reference. chain_ was filled completely before this call
    // and does not grow during the open, so each callback writes to its own element. A callback
    // that runs at once is harmless too, since the three initial steps keep the count above zero.
    for (std::size_t i = 0; i < reader.chain_.size(); ++i) {
        state->step_started();
        const auto& id = reader.chain_[i].commit_id;
        owner->load_commit_data(
            id, reader.key_, options,
            [state, i, id](const std::unordered_map<std::string, chunk_home>& set, std::exception_ptr error) {
                if (error) {
                    state->fail(error, tensor_directory(commit_directory(id), state->reader->key_) + "chunk_set");
                } else {
                    state->reader->chain_[i].chunk_set = set;
                }
                state->step_ended();
            });
    }
}

void tensor_reader::open(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& key,
                         open_callback done, std::int32_t priority)
{
    const auto listed = [&](const std::vector<listed_tensor>& list) {
        return std::any_of(list.begin(), list.end(), [&](const listed_tensor& t) { return t.key == key; });
    };
    // An unknown key is answered through `done` before this function returns, so a caller must be
    // ready for the callback to run inside the call.
    if (!listed(checkpoint->tensors) && !listed(checkpoint->hidden_tensors)) {
        done(nullptr, std::make_exception_ptr(exception("Tensor '" + key + "' does not exist in the dataset.")));
        return;
    }
    // The chain must not be empty. Its first commit identifies the load and gives the directory
    // from which the metadata and index files are read.
    const std::string head = checkpoint->chain.front();
    const auto owner = checkpoint->owner;
    auto record = owner->join_tensor_load(head, key, done);
    // Without a record there is nothing to start here: `done` has been handed to the join call and
    // is not called again. With a record this call carries out the load and has to end it through
    // finish_tensor_load, on failure too.
    if (!record) {
        return;
    }
    auto state = std::make_shared<loaded>();
    // Capturing `owner` as a shared pointer keeps the dataset alive for the whole open, although
    // the reader itself holds it weakly.
    state->done = [owner, record](std::shared_ptr<const tensor_reader> reader, std::exception_ptr error) {
        owner->finish_tensor_load(record, std::move(reader), error);
    };
    state->reader = std::shared_ptr<tensor_reader>(new tensor_reader());
    auto& reader = *state->reader;
    reader.owner_ = owner;
    reader.key_ = key;
    try {
        reader.directory_ = tensor_directory(commit_directory(checkpoint->chain.front()), key);
        // commit_directory is called on each commit for its exception alone. A bad id then fails
        // here, before any read starts, and not inside a callback, where a throw would skip
        // step_ended.
        for (const auto& id : checkpoint->chain) {
            reader.chain_.push_back({id, {}});
            (void)commit_directory(id);
        }
    } catch (...) {
        // No step is running yet, so the result is delivered directly and not through the counter.
        state->done(nullptr, std::current_exception());
        return;
    }
    const auto storage = owner->reader();
    // The dataset's name for the tensor decides the embedding rule.
    std::string name = key;
    // Only the visible tensors are searched, so a hidden tensor keeps its key as its name.
    for (const auto& t : checkpoint->tensors) {
        if (t.key == key) {
            name = t.name;
        }
    }
    const storage::fetch_options options{priority, storage::fetch_options::copy_policy};
    read_chunk_sets(state, options);
    storage::read_json(storage, reader.directory_ + "tensor_meta.json", priority)
        .then(
            [state, name](async::result<icm::const_simd_json>&& r) {
                if (r.has_value()) {
                    // Both calls share the try block: if the metadata cannot be parsed, the
                    // further indexes are not requested, because the flags that call for them may
                    // not have been read.
                    try {
                        read_tensor_meta(state->reader->meta_, name, r.value());
                        read_encoders_of(state);
                    } catch (...) {
                        state->fail(std::current_exception(), state->reader->directory_ + "tensor_meta.json");
                    }
                } else {
                    // A result with neither a value nor an exception is a cancelled read, which
                    // needs an error of its own to fail the open.
                    state->fail(r.has_exception()
                                    ? r.exception()
                                    : std::make_exception_ptr(exception("tensor_meta.json read cancelled")),
                                state->reader->directory_ + "tensor_meta.json");
                }
                state->step_ended();
            },
            async::continuation_target::any_thread());
    storage->get(reader.directory_ + "chunks_index/unsharded", storage::whole_object, options)
        .then(
            [state](async::result<base::read_buffer>&& r) {
                if (r.has_value()) {
                    read_chunk_id_encoder(state->reader->chunk_index_, r.value().span());
                    // Lets check_chunk_index tell an index that does not exist from one that
                    // covers too few rows.
                    state->reader->chunk_index_found_ = true;
                } else if (!r.has_exception() || !base::holds<storage::storage_key_not_found>(r.exception())) {
                    // A tensor without rows may have no chunk index; any other
                    // failure fails the open.
                    state->fail(r.has_exception() ? r.exception()
                                                  : std::make_exception_ptr(exception("chunk index read cancelled")),
                                state->reader->directory_ + "chunks_index/unsharded");
                }
                state->step_ended();
            },
            async::continuation_target::any_thread());
    storage->get(reader.directory_ + "tiles_index/unsharded", storage::whole_object, options)
        .then(
            [state](async::result<base::read_buffer>&& r) {
                if (r.has_value()) {
                    try {
                        read_tile_map(state->reader->tiles_, r.value().span());
                    } catch (...) {
                        state->fail(std::current_exception(), state->reader->directory_ + "tiles_index/unsharded");
                    }
                }
                state->step_ended();
            },
            async::continuation_target::any_thread());
}

// Works out how many leading rows the index can place, without failing the open: requests for
// those rows still work, and unindexed reports the recorded damage for the others. With last rows
// 4, 9 and 9 and a length of 12, indexed_rows_ is 10 and the message says that 10 of 12 rows are
// covered.
void tensor_reader::check_chunk_index()
{
    const auto& entries = chunk_index_.entries;
    // A length of -1, which means unread, counts as 0, so a tensor without rows needs no chunk
    // index.
    const std::int64_t length = std::max<std::int64_t>(0, meta_.length);
    std::int64_t previous = -1;
    bool ordered = true;
    for (const auto& entry : entries) {
        // Last rows are non-decreasing (tiles of one row share theirs).
        if (entry.last_row < previous) {
            ordered = false;
            break;
        }
        previous = entry.last_row;
    }
    // The searches need sorted entries, so one entry out of order makes the whole index unusable
    // and not just the part after it. An empty index also gives 0, because `previous` starts at
    // -1.
    const std::int64_t covered = ordered ? previous + 1 : 0;
    // The index may reach past the tensor's length; the surplus rows are not counted.
    indexed_rows_ = std::min(covered, length);
    index_damage_.clear();
    if (indexed_rows_ == length) {
        return;
    }
    if (!chunk_index_found_) {
        index_damage_ = "the chunk index is missing for a tensor of " + std::to_string(length) + " rows";
    } else if (!ordered) {
        index_damage_ = "the chunk index's entries are out of row order";
    } else {
        index_damage_ = "the chunk index covers " + std::to_string(covered) + " of the tensor's " +
                        std::to_string(length) + " rows";
    }
}

std::exception_ptr tensor_reader::unindexed(std::int64_t begin, std::int64_t end) const
{
    // An empty range is fine wherever it lies. With 10 indexed rows, [9, 10) passes while [9, 11)
    // fails as a whole.
    if (begin >= end || (begin >= 0 && end <= indexed_rows_)) {
        return nullptr;
    }
    return std::make_exception_ptr(
        dataset_corrupted(index_damage_.empty() ? std::string(corruption::chunk_encoder) : index_damage_,
                          directory_ + "chunks_index/unsharded"));
}

tensor_reader::sample_request::~sample_request()
{
    // chunk_ is set only when the sample was requested by itself. After an early error, for a
    // link, or when the chunk is read whole, there is nothing to release.
    if (chunk_) {
        chunk_->release(local_);
    }
}

void tensor_reader::sample_request::set_priority(std::int32_t priority) const
{
    if (chunk_) {
        chunk_->set_priority(local_, priority);
    }
}

void tensor_reader::request_sample(std::int64_t row, sample_callback done) const
{
    request_row(row, storage::fetch_options::no_preference, std::move(done), nullptr);
}

std::unique_ptr<tensor_reader::sample_request> tensor_reader::request_sample(std::int64_t row, std::int32_t priority,
                                                                             sample_callback done) const
{
    // `done` may run before the handle is returned, for example when the row is out of range.
    // Destroying the handle releases the request, so the caller keeps it for as long as the sample
    // is wanted.
    auto handle = std::make_unique<sample_request>();
    request_row(row, priority, std::move(done), handle.get());
    return handle;
}

void tensor_reader::request_tile(std::int64_t row, std::int64_t part, sample_callback done) const
{
    std::string path;
    (void)request_tile_waiting(row, part, std::move(done), path);
}

std::uint64_t tensor_reader::request_tile_waiting(std::int64_t row, std::int64_t part, sample_callback done,
                                                  std::string& path) const
{
    const auto tiled = tiles_.find(static_cast<std::int32_t>(row));
    if (row < 0 || row >= meta_.length || tiled == tiles_.end()) {
        // Here and in the error branches below, `done` has already run when 0 is returned, and
        // `path` is left as it was.
        done({}, {},
             std::make_exception_ptr(invalid_operation("Row " + std::to_string(row) + " is not a tiled sample.")));
        return 0;
    }
    if (auto damaged = unindexed(row, row + 1)) {
        done({}, {}, damaged);
        return 0;
    }
    // The tile count is the product over the dimensions: counts of 2 and 3 give 6 tiles, numbered
    // 0 to 5.
    std::uint64_t tiles = 1;
    for (const auto count : tiles_per_dimension(tiled->second)) {
        tiles *= count;
    }
    const auto& entries = chunk_index_.entries;
    const auto first = std::lower_bound(entries.begin(), entries.end(), row,
                                        [](const chunk_id_entry& e, std::int64_t r) { return e.last_row < r; });
    // Counts the entries whose last row is this row, one for each stored tile. With last rows 4,
    // 9, 9, 9 and 12, row 9 starts at entry 1 and has three. If the entry found ends at a later
    // row, the count is 0.
    const auto ending_here = std::upper_bound(first, entries.end(), row,
                                              [](std::int64_t r, const chunk_id_entry& e) { return r < e.last_row; }) -
                             first;
    // Both limits are needed: the extents say how many tiles there should be, the index how many
    // are listed. Without the second, `first + part` could reach another row's chunk or run past
    // the end.
    if (part < 0 || static_cast<std::uint64_t>(part) >= tiles || part >= ending_here) {
        done({}, {},
             std::make_exception_ptr(invalid_operation("Tile " + std::to_string(part) + " of row " +
                                                       std::to_string(row) + " is not stored.")));
        return 0;
    }
    const auto owner = owner_.lock();
    if (!owner) {
        done({}, {}, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return 0;
    }
    try {
        path = chunk_file(chunk_name_from_id(*(first + part)));
    } catch (...) {
        done({}, {}, std::current_exception());
        return 0;
    }
    // A tile's chunk holds the tile alone.
    const chunk_properties properties{1, meta_.dtype, meta_.sample_compression, meta_.chunk_compression};
    return owner->chunks().request(
        owner->reader(), path, properties,
        [done = std::move(done)](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error) {
            if (error) {
                done({}, {}, error);
                return;
            }
            try {
                auto bytes = chunk->sample_span(0);
                const auto shape = chunk->sample_shape(0);
                done(std::move(bytes), {shape.begin(), shape.end()}, nullptr);
            } catch (...) {
                done({}, {}, std::current_exception());
            }
        });
}

void tensor_reader::request_shape(std::int64_t row, shape_callback done) const
{
    if (row < 0 || row >= meta_.length) {
        done({}, std::make_exception_ptr(dataset_corrupted(corruption::partial_chunk_encoder)));
        return;
    }
    // Answered before the index check, because the extents come from the tile map and need no
    // chunk. The first half of the list is handed out: of six numbers, the first three.
    if (const auto tiled = tiles_.find(static_cast<std::int32_t>(row)); tiled != tiles_.end()) {
        const auto& extents = tiled->second;
        done({extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2)}, nullptr);
        return;
    }
    // Has to precede the lookup, which relies on an index that is in order and covers the row.
    if (auto damaged = unindexed(row, row + 1)) {
        done({}, damaged);
        return;
    }
    const auto location = chunk_id_encoder_lookup(chunk_index_, row, 0);
    const auto owner = owner_.lock();
    if (!owner) {
        done({}, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return;
    }
    std::string path;
    try {
        path = chunk_file(location.chunk_name);
    } catch (...) {
        done({}, std::current_exception());
        return;
    }
    const auto local = static_cast<std::int32_t>(location.local_index);
    // When the chunk is not read whole, the shape is asked for by itself and the sample is not
    // requested. Otherwise the whole chunk is requested with the same properties that
    // request_stored uses.
    if (!loading_for(meta_, location.samples, false).whole) {
        owner->chunks()
            .sample_chunk_at(owner->reader(), path, location.samples)
            ->request_shape(local, storage::fetch_options{}, std::move(done));
        return;
    }
    const chunk_properties properties{location.samples, meta_.dtype, meta_.sample_compression, meta_.chunk_compression};
    owner->chunks().request(
        owner->reader(), path, properties,
        [local, done = std::move(done)](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error) {
            if (error) {
                done({}, error);
                return;
            }
            try {
                const auto shape = chunk->sample_shape(local);
                done({shape.begin(), shape.end()}, nullptr);
            } catch (...) {
                done({}, std::current_exception());
            }
        });
}

void tensor_reader::request_row(std::int64_t row, std::int32_t priority, sample_callback done,
                                sample_request* handle) const
{
    // Tests the row before it is used for any lookup. The checks that follow go from the tensor's
    // own state to the dataset, and each one ends the request with a single call of `done`.
    if (row < 0 || row >= meta_.length) {
        done({}, {}, std::make_exception_ptr(dataset_corrupted(corruption::partial_chunk_encoder)));
        return;
    }
    if (auto damaged = unindexed(row, row + 1)) {
        done({}, {}, damaged);
        return;
    }
    if (tiles_.contains(static_cast<std::int32_t>(row))) {
        // A tiled sample spans several chunks; serving its first tile as the
        // sample would be a wrong value.
        done({}, {}, std::make_exception_ptr(invalid_operation("A tiled sample is read tile by tile.")));
        return;
    }
    const auto location = chunk_id_encoder_lookup(chunk_index_, row, 0);
    const auto owner = owner_.lock();
    if (!owner) {
        done({}, {}, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
        return;
    }
    std::string path;
    // A failure to find the chunk's file is passed to `done`, not thrown at the caller, so errors
    // arrive in one way.
    try {
        path = chunk_file(location.chunk_name);
    } catch (...) {
        done({}, {}, std::current_exception());
        return;
    }
    // The handle is not passed on here, so for a link tensor it stays empty and its set_priority
    // and release do nothing.
    if (meta_.is_link) {
        request_linked(owner, row, path, location, std::move(done), priority);
        return;
    }
    request_stored(owner, path, location, priority, std::move(done), handle);
}

// A link tensor's sample is the link text stored in its chunk; the object
// it names is read whole through the reader of the row's credentials key and
// cached per sample within the chunk budget.
std::uint64_t tensor_reader::request_linked(const std::shared_ptr<dataset>& owner, std::int64_t row,
                                            const std::string& path, const chunk_location& location,
                                            sample_callback done, std::int32_t priority) const
{
    const auto key = owner->creds_key_of(creds_.key_number_for_row(row));
    // The fetch holds the dataset weakly, so a waiting request does not keep a released dataset
    // alive. Each later stage locks it again and reports the release if it has gone.
    const std::weak_ptr<dataset> weak = owner;
    const std::string cache_key = linked_object_key(path, location);
    // This callback and the fetch below hold `this` without owning it, so the reader has to stay
    // alive until `done` has run.
    auto deliver = [this, row, done = std::move(done)](base::read_buffer bytes, std::exception_ptr error) {
        if (error) {
            done({}, {}, error);
            return;
        }
        // The object comes with the shape its row records in the link
        // chunk's header (the chunk was read for the link text); a header
        // that cannot be read leaves it empty.
        request_shape(row, [bytes = std::move(bytes), done](std::vector<std::uint32_t> shape, std::exception_ptr e) {
            done(bytes, e ? std::vector<std::uint32_t>() : std::move(shape), nullptr);
        });
    };
    // Runs in stages, each started from the callback of the one before: the link text from the
    // chunk, the storage reader for the credentials key, then the object itself. Each path ends in
    // `fetched`, with bytes or with an error.
    auto fetch = [this, weak, key, path, location](std::shared_ptr<fetch_priority> priority,
                                                   chunk_cache::linked_callback fetched) {
        const auto ds = weak.lock();
        if (!ds) {
            fetched({}, std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released.")));
            return;
        }
        auto with_link = [weak, key, fetched, priority](base::read_buffer stored, std::vector<std::uint32_t>,
                                                        std::exception_ptr error) {
            const auto ds = weak.lock();
            if (error || !ds) {
                // The read's own error takes precedence; the release of the dataset is reported
                // only when the read succeeded.
                fetched({}, error ? error
                                  : std::make_exception_ptr(
                                        invalid_operation("The dataset of this tensor has been released.")));
                return;
            }
            // Copied into a string, because the text is used in a later callback, when `stored`
            // may no longer exist.
            std::string link(stored.as_string_view());
            ds->get_link_storage_provider(key, [link, fetched, priority](std::shared_ptr<storage::reader> reader,
                                                                         std::exception_ptr error) {
                if (error) {
                    fetched({}, error);
                    return;
                }
                // The object's read is the long one: requests that join
                // it later may move it to their priority.
                const auto at = priority->current();
                // Shared because two places need the promise: the continuation attached here and
                // the priority tracking below.
                auto read = std::make_shared<async::promise<base::read_buffer>>(
                    reader->get(link, storage::whole_object, {at, storage::fetch_options::copy_policy}));
                read->then(
                    [reader, fetched](async::result<base::read_buffer>&& r) {
                        if (r.has_value()) {
                            fetched(std::move(r.value()), nullptr);
                        } else {
                            fetched({}, r.has_exception() ? r.exception()
                                                          : std::make_exception_ptr(
                                                                exception("The linked sample's read was cancelled.")));
                        }
                    },
                    async::continuation_target::any_thread());
                priority->track(std::move(read), at);
            });
        };
        request_stored(ds, path, location, priority->current(), std::move(with_link));
    };
    return owner->chunks().request_linked(cache_key, fetch, std::move(deliver), priority);
}

void tensor_reader::request_stored(const std::shared_ptr<dataset>& owner, const std::string& path,
                                   const chunk_location& location, std::int32_t priority, sample_callback done,
                                   sample_request* handle) const
{
    const chunk_properties properties{location.samples, meta_.dtype, meta_.sample_compression, meta_.chunk_compression};
    const auto local = static_cast<std::int32_t>(location.local_index);
    // Two ways to the same result: one sample out of the chunk, or the whole chunk with the sample
    // picked out in the callback. Only the first can fill the handle.
    if (!loading_for(meta_, location.samples, false).whole) {
        auto chunk = owner->chunks().sample_chunk_at(owner->reader(), path, location.samples);
        if (handle) {
            // Held before the request, so that a release can find it.
            handle->chunk_ = chunk;
            handle->local_ = local;
        }
        // The last argument tells the chunk whether a handle exists, whose destructor will later
        // call release for this sample.
        chunk->request(local, storage::fetch_options{priority, storage::fetch_options::copy_policy}, std::move(done),
                       handle != nullptr);
        return;
    }
    owner->chunks().request(
        owner->reader(), path, properties,
        [local, done = std::move(done)](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error) {
            if (error) {
                done({}, {}, error);
                return;
            }
            try {
                // The position was computed from the chunk index, so reading the sample can still
                // fail if the chunk's content disagrees; the catch block turns that into an error
                // for this request.
                auto bytes = chunk->sample_span(local);
                const auto shape = chunk->sample_shape(local);
                done(std::move(bytes), {shape.begin(), shape.end()}, nullptr);
            } catch (...) {
                done({}, {}, std::current_exception());
            }
        },
        priority);
}

} // namespace vek
