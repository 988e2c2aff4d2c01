/*
 * Serves a dataset kept as a tree of commits, answering checkouts, tensor loads, chunk-set reads
 * and link-reader requests through callbacks. The dataset files supply the branches and
 * credentials keys; until they are read, the default version control state applies. A checkout
 * turns a name into a commit chain, loads the head's tensor list and gives the older commits
 * records of the same tensors, which the tensor and chunk-set loads then look up. Each kind of
 * load marks itself as under way and gathers waiters under one mutex, which is released before the
 * waiters are called, so that they may call back into the dataset.
 */
#include "vek/dataset.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/json_reads.hpp"
#include "vek/errors.hpp"
#include "vek/link_readers.hpp"

namespace vek {

namespace {

constexpr std::int32_t top_priority = 2147483647;

// Elements that are not strings are skipped without an error, so the result can be shorter than
// the stored list.
std::vector<std::string> string_list(const icm::const_simd_json& value)
{
    std::vector<std::string> out;
    for (const auto& element : value.elements()) {
        if (element.is_string()) {
            out.push_back(element.as_string());
        }
    }
    return out;
}

} // namespace

// The two option bytes are read apart: 256 is 0x100, so its low byte 0 leaves the heads unread and
// its high byte 1 reads the visualizer. The tree gets the default branches here, so a checkout can
// resolve names before a file has been read.
dataset::dataset(std::shared_ptr<storage::reader> reader, std::string url, std::uint16_t options)
    : reader_(std::move(reader))
    , url_(std::move(url))
    , preload_branch_heads_((options & 0xff) != 0)
    , read_visualizer_((options >> 8) != 0)
    , version_control_(default_version_control())
{
    commit_nodes_.add_branches(version_control_);
}

std::shared_ptr<dataset> dataset::make(std::shared_ptr<storage::reader> reader, std::string url, std::uint16_t options)
{
    return std::shared_ptr<dataset>(new dataset(std::move(reader), std::move(url), options));
}

// Starts one existence check per listed key and joins them into a single answer. An error met
// while going through the keys is returned as a failed promise rather than thrown, so a caller has
// one place to handle failure.
async::promise<bool> commit_has_diffs(const std::shared_ptr<storage::reader>& reader, const std::string& id,
                                      async::result<icm::const_simd_json> read)
{
    if (!read.has_value()) {
        // A result with neither a value nor an exception is taken as a cancelled read and given an
        // error of its own.
        return async::make_error_promise<bool>(
            read.has_exception() ? read.exception()
                                 : std::make_exception_ptr(exception("dataset_meta.json read was cancelled")));
    }
    const auto& value = read.value();
    if (value.is_null_or_empty()) {
        return async::make_fulfilled_promise(false);
    }
    std::vector<async::promise<bool>> checks;
    try {
        const auto keys = value.find("tensors");
        if (keys && keys->is_array()) {
            for (const auto& key : keys->elements()) {
                const auto text = key.as_string(); // a key that is no string fails here
                // The key becomes part of a storage path below, so it is checked before the path
                // is built.
                if (!is_relative_key(text)) {
                    throw dataset_corrupted("tensor key is not a relative directory");
                }
                checks.push_back(reader->exists("versions/" + id + "/" + text + "/commit_diff"));
            }
        }
    } catch (...) {
        return async::make_error_promise<bool>(std::current_exception());
    }
    if (checks.empty()) {
        return async::make_fulfilled_promise(false);
    }
    return async::when_all(std::move(checks))
        .then([](std::vector<bool> found) { return std::find(found.begin(), found.end(), true) != found.end(); },
              async::continuation_target::any_thread());
}

std::vector<branch_info> dataset::branches() const
{
    std::lock_guard lock(mutex_);
    std::vector<branch_info> out;
    for (const auto& [name, branch] : version_control_.branches) {
        out.push_back(branch);
    }
    return out;
}

// Works on a copy of the branch names and heads, because the mutex must be free when set_flag
// takes it again, possibly on this same thread.
void dataset::preload_branch_heads(std::function<void()> done)
{
    std::vector<std::pair<std::string, std::string>> heads;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, branch] : version_control_.branches) {
            heads.emplace_back(name, branch.commit_id);
        }
    }
    struct join {
        std::atomic<std::size_t> left{0};
        std::function<void()> done;
    };
    auto state = std::make_shared<join>();
    // The extra count belongs to this function and is given back by its last line. Two heads make
    // 3, so reads that finish early cannot run done while the loop is still starting others; with
    // no heads that last call runs done at once.
    state->left = heads.size() + 1;
    state->done = std::move(done);
    const auto ended = [state] {
        // fetch_sub returns the count before the subtraction, so 1 marks the last one to end.
        if (state->left.fetch_sub(1) == 1) {
            state->done();
        }
    };
    auto self = shared_from_this();
    const auto set_flag = [self](const std::string& name, const std::string& head, bool flag) {
        std::lock_guard lock(self->mutex_);
        // Only while the branch still points at the head that was read.
        const auto found = self->version_control_.branches.find(name);
        if (found != self->version_control_.branches.end() && found->second.commit_id == head) {
            found->second.preload_flag = flag;
        }
    };
    for (const auto& [name, head] : heads) {
        // The first commit has no metadata read here; its flag is simply true.
        if (head.empty() || head == first_commit_id) {
            set_flag(name, head, true);
            ended();
            continue;
        }
        std::string directory;
        try {
            directory = commit_directory(head);
        } catch (const std::exception& e) {
            base::logger_registry::log(base::log_level::warning, "morvenic", "branch head not preloaded: {}",
                                       std::string(e.what()));
            // A head that is skipped must still be counted as ended, or done would never run.
            ended();
            continue;
        }
        storage::read_json(reader_, directory + "dataset_meta.json", top_priority)
            .then(
                [self, name, head, set_flag, ended](async::result<icm::const_simd_json>&& r) {
                    commit_has_diffs(self->reader_, head, std::move(r))
                        .then(
                            [name, head, set_flag, ended](async::result<bool>&& flag) {
                                // A failed check carries no value and leaves the flag alone, but
                                // the head still counts as ended.
                                if (flag.has_value()) {
                                    set_flag(name, head, flag.value());
                                }
                                ended();
                            },
                            async::continuation_target::any_thread());
                },
                async::continuation_target::any_thread());
    }
    ended();
}

// Starts the file reads side by side and returns; done runs on whichever thread ends the last
// step. The count of 3 stands for version control, credentials and visualizer, and each step must
// give its share back whether or not its file could be read.
void dataset::load_dataset_files(std::function<void()> done)
{
    struct join {
        std::atomic<int> left{3};
        std::function<void()> done;
    };
    auto state = std::make_shared<join>();
    state->done = std::move(done);
    const auto step_ended = [state] {
        if (state->left.fetch_sub(1) == 1) {
            state->done();
        }
    };
    auto self = shared_from_this();
    // Starts the read of one file and applies the step to its value. A read without a value is
    // passed over silently, while an exception thrown by the step is logged; both then end the
    // step.
    const auto read = [&](const char* path, auto step) {
        storage::read_json(reader_, path, top_priority)
            .then(
                [self, step, step_ended](async::result<icm::const_simd_json>&& r) mutable {
                    if (r.has_value()) {
                        try {
                            step(*self, std::move(r.value()));
                        } catch (const std::exception& e) {
                            base::logger_registry::log(base::log_level::warning, "morvenic",
                                                       "former dataset file not read: {}", std::string(e.what()));
                        }
                    }
                    step_ended();
                },
                async::continuation_target::any_thread());
    };
    // This continuation ends two steps: one when the heads are done, or at once if the file was
    // not read, and one at its own end. The count therefore goes from 3 to 4, and must do so
    // before the read starts, since the read may complete at any moment.
    if (preload_branch_heads_) {
        // The version-control step ends once the heads are preloaded.
        state->left.fetch_add(1);
        storage::read_json(reader_, "version_control_info.json", top_priority)
            .then(
                [self, step_ended](async::result<icm::const_simd_json>&& r) {
                    bool read = false;
                    if (r.has_value()) {
                        try {
                            self->read_version_control(std::move(r.value()));
                            read = true;
                        } catch (const std::exception& e) {
                            base::logger_registry::log(base::log_level::warning, "morvenic",
                                                       "former dataset file not read: {}", std::string(e.what()));
                        }
                    }
                    if (read) {
                        // The heads are started only after read_version_control has stored the
                        // branches, because they are taken from there.
                        self->preload_branch_heads(step_ended);
                    } else {
                        step_ended();
                    }
                    step_ended();
                },
                async::continuation_target::any_thread());
    } else {
        read("version_control_info.json",
             [](dataset& d, icm::const_simd_json value) { d.read_version_control(std::move(value)); });
    }
    read("linked_creds.json", [](dataset& d, icm::const_simd_json value) { d.read_linked_creds(value); });
    if (read_visualizer_) {
        read("visualizer.json", [](dataset& d, icm::const_simd_json value) {
            std::lock_guard lock(d.mutex_);
            d.visualizer_ = std::move(value);
        });
    } else {
        // No file is read for this step, so its share of the count is given back here.
        step_ended();
    }
}

// A null or empty document leaves the present state alone. Parsing is done before the mutex is
// taken, so a document that fails there has touched nothing.
void dataset::read_version_control(icm::const_simd_json value)
{
    if (value.is_null_or_empty()) {
        return;
    }
    auto info = read_version_control_info(value);
    std::lock_guard lock(mutex_);
    // The tree is extended on a copy, so a refused file changes nothing.
    auto tree = commit_nodes_;
    tree.add_branches(info);
    version_control_ = std::move(info);
    commit_nodes_ = std::move(tree);
}

void dataset::read_linked_creds(const icm::const_simd_json& value)
{
    std::lock_guard lock(mutex_);
    // All three lists are emptied before the document is looked at, so a member it lacks ends up
    // as an empty list and not as the former one.
    creds_keys_.clear();
    used_creds_keys_.clear();
    managed_creds_keys_.clear();
    if (value.is_null_or_empty()) {
        return;
    }
    if (const auto keys = value.find("creds_keys")) {
        // The order counts here: creds_key_of finds a key by its position in this list.
        creds_keys_ = string_list(*keys);
    }
    if (const auto keys = value.find("used_creds_keys")) {
        used_creds_keys_ = string_list(*keys);
    }
    if (const auto keys = value.find("managed_creds_keys")) {
        managed_creds_keys_ = string_list(*keys);
    }
}

// Answers at once when the name has no history or when its head is already loaded or refused.
// Otherwise the callback joins the head's waiters, and the first checkout to arrive starts the
// load.
void dataset::checkout(const std::string& name, checkout_callback callback)
{
    std::unique_lock lock(mutex_);
    auto chain = checkout_chain(commit_nodes_, version_control_, name);
    if (chain.empty()) {
        lock.unlock();
        callback(nullptr, std::make_exception_ptr(
                              exception("Invalid version control state, branch or commit has empty history.")));
        return;
    }
    for (const auto& id : chain) {
        // Gives every commit of the chain a record and leaves one that exists as it is, with its
        // tensors and waiters.
        commit_metas_.try_emplace(id);
    }
    const std::string head = chain.front();
    // References into an unordered_map survive later insertions, so this one stays good while
    // make_checkpoint looks up other commits.
    auto& record = commit_metas_[head];
    if (record.loaded || record.refusal) {
        const auto refusal = record.refusal;
        // For a refused head the checkpoint carries the chain but no tensors, and the stored
        // refusal goes with it.
        auto checkpoint = make_checkpoint(std::move(chain), record.loaded);
        lock.unlock();
        callback(std::move(checkpoint), refusal);
        return;
    }
    // A checkout that meets a load under way waits for it rather than
    // delivering the record half filled.
    record.waiters.emplace_back(std::move(chain), std::move(callback));
    if (record.load_started) {
        return;
    }
    record.load_started = true;
    // The mutex is released first because the load ends in finish_head, which locks it and might
    // run on this thread.
    lock.unlock();
    load_head(head);
}

// Looks for the marker of the current format first and reads the head's metadata only if it is not
// found. Each outcome is handed to finish_head as one of three things: an error, a refusal or the
// parsed metadata.
void dataset::load_head(const std::string& head)
{
    auto self = shared_from_this();
    reader_->exists(current_format_marker_path())
        .then(
            [self, head](async::result<bool>&& found) {
                // An existence check that fails counts as no marker, and the metadata read then
                // decides the outcome.
                if (found.has_value() && found.value()) {
                    // Passed as a refusal and not as an error, so finish_head stores it and later
                    // checkouts of this head do not read again.
                    self->finish_head(
                        head, nullptr,
                        std::make_exception_ptr(exception("Morvenic V4 datasets are not supported in our App yet.")),
                        nullptr);
                    return;
                }
                std::string directory;
                try {
                    directory = commit_directory(head);
                } catch (...) {
                    self->finish_head(head, std::current_exception(), nullptr, nullptr);
                    return;
                }
                storage::read_json(self->reader_, directory + "dataset_meta.json", top_priority)
                    .then(
                        [self, head](async::result<icm::const_simd_json>&& r) {
                            std::exception_ptr error;
                            if (r.has_value()) {
                                try {
                                    const auto meta = read_dataset_meta(r.value());
                                    self->finish_head(head, nullptr, nullptr, &meta);
                                    return;
                                } catch (...) {
                                    error = std::current_exception();
                                }
                            } else if (r.has_exception()) {
                                error = r.exception();
                                // Missing metadata is reported as a missing dataset at the
                                // reader's location; other read errors are passed on unchanged.
                                if (base::holds<storage::storage_key_not_found>(error)) {
                                    error = std::make_exception_ptr(dataset_not_found(self->reader_->url()));
                                }
                            } else {
                                error = std::make_exception_ptr(exception("dataset_meta.json read was cancelled"));
                            }
                            self->finish_head(head, error, nullptr, nullptr);
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

// Records may exist before the metadata is read, because a checkout of a later commit adds them
// under their key as name. If such a record has key k1 and the file lists k1 as "images", the same
// object moves to the visible list and is renamed, so chunk sets and waiters attached to it are
// kept.
void dataset::fill_commit(commit_record& record, const dataset_meta& meta)
{
    // Every record the commit held, by key, in the order held (visible
    // ones first): the first of a key is the one reused.
    struct pooled {
        tensor_records records;
        // Counts the records of this key already handed out, so a key listed twice takes two
        // different ones, and a new one once they run out.
        std::size_t next = 0;
    };
    std::unordered_map<std::string, pooled> pool;
    for (auto* list : {&record.tensors, &record.hidden_tensors}) {
        for (auto& held : *list) {
            pool[held->key].records.push_back(std::move(held));
        }
        // Only moved-from pointers are left in the list, and it must be empty before the new order
        // is written.
        list->clear();
    }
    const auto take = [&](const listed_tensor& listed) {
        const auto found = pool.find(listed.key);
        if (found != pool.end() && found->second.next < found->second.records.size()) {
            auto reused = std::move(found->second.records[found->second.next++]);
            reused->name = listed.name;
            return reused;
        }
        return std::make_shared<impl::commit_tensor>(listed.name, listed.key);
    };
    for (const auto& listed : meta.tensors) {
        record.tensors.push_back(take(listed));
    }
    for (const auto& listed : meta.hidden_tensors) {
        record.hidden_tensors.push_back(take(listed));
    }
}

// The chain must not be empty when tensors are asked for, since its front is the head; checkout
// has ruled that out. Names and keys are copied, so a later rename of a record does not change a
// checkpoint already given out.
std::shared_ptr<dataset_checkpoint> dataset::make_checkpoint(std::vector<std::string> chain, bool with_tensors)
{
    auto checkpoint = std::make_shared<dataset_checkpoint>();
    checkpoint->owner = shared_from_this();
    if (with_tensors) {
        const auto& head = commit_metas_[chain.front()];
        for (const auto& t : head.tensors) {
            checkpoint->tensors.push_back({t->name, t->key});
        }
        for (const auto& t : head.hidden_tensors) {
            checkpoint->hidden_tensors.push_back({t->name, t->key});
        }
        // The older commits hold what was written of these tensors before
        // the head: each gets a record per key, once.
        for (std::size_t i = 1; i < chain.size(); ++i) {
            auto& older = commit_metas_[chain[i]];
            // Collects the keys the older commit already has, in either list, so that a repeated
            // checkout adds nothing.
            std::unordered_set<std::string> held;
            for (const auto* list : {&older.tensors, &older.hidden_tensors}) {
                for (const auto& t : *list) {
                    held.insert(t->key);
                }
            }
            for (const auto* list : {&checkpoint->tensors, &checkpoint->hidden_tensors}) {
                for (const auto& t : *list) {
                    // insert reports true only for a key not seen before. If the head lists a and
                    // b and the older commit has a, only b is added, and once even if the head
                    // lists it twice.
                    if (held.insert(t.key).second) {
                        // The name used in the older commit is not known here, so the key stands
                        // in for it until fill_commit renames the record.
                        older.hidden_tensors.push_back(std::make_shared<impl::commit_tensor>(t.key, t.key));
                    }
                }
            }
        }
    }
    // The chain is moved last because the loop above still reads it.
    checkpoint->chain = std::move(chain);
    return checkpoint;
}

// Settles the state of the head and answers all checkouts that waited for it. Metadata marks it
// loaded, a refusal is kept for good, and an error only clears the way for another attempt.
void dataset::finish_head(const std::string& head, std::exception_ptr error, std::exception_ptr refusal,
                          const dataset_meta* meta)
{
    std::unique_lock lock(mutex_);
    auto& record = commit_metas_[head];
    // Taken under the same lock that records the outcome, so a checkout either is among these
    // waiters or sees the new state.
    auto waiters = std::move(record.waiters);
    record.waiters.clear();
    if (meta) {
        fill_commit(record, *meta);
        record.loaded = true;
    } else if (refusal) {
        record.refusal = refusal;
    } else {
        // A failed read is tried again by the next checkout. The records
        // that checkouts of later commits added stay: their chunk sets are
        // still needed by those checkouts' tensors.
        record.load_started = false;
    }
    // Checkpoints are built while the mutex is still held, because they read and extend the commit
    // records; the callbacks run after it is released.
    std::vector<std::pair<std::shared_ptr<dataset_checkpoint>, checkout_callback>> answers;
    for (auto& [chain, callback] : waiters) {
        answers.emplace_back(make_checkpoint(std::move(chain), meta != nullptr), std::move(callback));
    }
    lock.unlock();
    for (auto& [checkpoint, callback] : answers) {
        // After an error or a refusal the checkpoint is still given, with its chain but without
        // tensors.
        callback(std::move(checkpoint), refusal ? refusal : error);
    }
}

// The caller must hold the mutex. Looking up with find, not the index operator, keeps a query for
// an unknown commit from creating a record.
std::shared_ptr<impl::commit_tensor> dataset::find_record(const std::string& commit, const std::string& key) const
{
    const auto found = commit_metas_.find(commit);
    if (found == commit_metas_.end()) {
        return nullptr;
    }
    for (const auto* list : {&found->second.tensors, &found->second.hidden_tensors}) {
        for (const auto& t : *list) {
            if (t->key == key) {
                return t;
            }
        }
    }
    return nullptr;
}

// A record returned here obliges the caller to run the load and report it through
// finish_tensor_load; otherwise the waiters are never answered. Null means that done was called
// already or waits for a load under way.
std::shared_ptr<impl::commit_tensor> dataset::join_tensor_load(const std::string& commit, const std::string& key,
                                                               tensor_callback& done)
{
    std::unique_lock lock(mutex_);
    auto record = find_record(commit, key);
    if (!record) {
        lock.unlock();
        done(nullptr, std::make_exception_ptr(exception("Tensor '" + key + "' does not exist in the dataset.")));
        return nullptr;
    }
    if (record->reader) {
        auto reader = record->reader;
        lock.unlock();
        done(std::move(reader), nullptr);
        return nullptr;
    }
    // Queued before the loading flag is looked at, so the caller that starts the load is answered
    // in the same way as those that join it.
    record->waiters.push_back(std::move(done));
    if (record->loading) {
        return nullptr;
    }
    record->loading = true;
    return record;
}

void dataset::finish_tensor_load(const std::shared_ptr<impl::commit_tensor>& record,
                                 std::shared_ptr<const tensor_reader> reader, std::exception_ptr error)
{
    std::vector<tensor_callback> waiters;
    {
        std::lock_guard lock(mutex_);
        // The waiters are taken, the flag cleared and the reader stored under one lock, so no
        // caller can join a load that has already ended. After an error the reader stays null and
        // the next caller starts afresh.
        waiters = std::move(record->waiters);
        record->waiters.clear();
        record->loading = false;
        if (!error) {
            record->reader = reader;
        }
    }
    for (auto& waiter : waiters) {
        waiter(error ? nullptr : reader, error);
    }
}

// Answers from the record if its chunk set is filled, joins a read under way, or starts one.
// Callers that join share the read started with the first caller's options; their own are not
// used.
void dataset::load_commit_data(const std::string& commit, const std::string& key, const storage::fetch_options& options,
                               impl::commit_tensor::chunk_set_callback done)
{
    // Callbacks receive a reference, so empty answers need an object that outlives the call.
    static const std::unordered_map<std::string, chunk_home> none;
    if (commit.empty()) {
        // The first commit's chunks are those no later commit lists.
        done(none, nullptr);
        return;
    }
    std::unique_lock lock(mutex_);
    auto record = find_record(commit, key);
    if (!record) {
        lock.unlock();
        done(none, nullptr);
        return;
    }
    if (!record->chunk_set.empty()) {
        lock.unlock();
        // A chunk set once read does not change.
        done(record->chunk_set, nullptr);
        return;
    }
    // Must be queued before the read starts, as finish answers only the callbacks it finds in this
    // list.
    record->chunk_set_waiters.push_back(std::move(done));
    if (record->chunk_set_loading) {
        return;
    }
    record->chunk_set_loading = true;
    lock.unlock();

    // Ends the read for success and failure alike. It holds the record by shared ownership, so the
    // record lives on even if fill_commit drops it from its commit in the meantime.
    const auto finish = [self = shared_from_this(), record](std::unordered_map<std::string, chunk_home> set,
                                                            std::exception_ptr error) {
        std::unique_lock lock(self->mutex_);
        auto waiters = std::move(record->chunk_set_waiters);
        record->chunk_set_waiters.clear();
        record->chunk_set_loading = false;
        // An empty set is not stored, because an empty chunk_set is what tells the next caller to
        // read.
        const bool kept = !error && !set.empty();
        if (kept) {
            record->chunk_set = std::move(set);
        }
        lock.unlock();
        // Refers to the stored set and not to the parameter, which is gone once this function
        // returns.
        const auto& answer = kept ? record->chunk_set : none;
        for (auto& waiter : waiters) {
            waiter(answer, error);
        }
    };
    std::string path;
    try {
        path = tensor_directory(commit_directory(commit), key) + "chunk_set";
    } catch (...) {
        // Other callers may have joined since the mutex was released, so a path that cannot be
        // built goes through finish too, which also clears the loading flag.
        finish({}, std::current_exception());
        return;
    }
    reader_->get(path, storage::whole_object, options)
        .then(
            [finish](async::result<base::read_buffer>&& r) {
                std::unordered_map<std::string, chunk_home> set;
                std::exception_ptr error;
                if (r.has_value()) {
                    const auto& text = r.value();
                    read_chunk_set(set, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
                } else if (r.has_exception()) {
                    // A commit without the file holds none of the chunks.
                    if (!base::holds<storage::storage_key_not_found>(r.exception())) {
                        error = r.exception();
                    }
                } else {
                    error = std::make_exception_ptr(exception("chunk set read cancelled"));
                }
                finish(std::move(set), error);
            },
            async::continuation_target::any_thread());
}

// Affects only the keys resolved from now on; readers already kept stay in use.
void dataset::use_links_factory(client::links_factory factory)
{
    std::lock_guard lock(mutex_);
    links_factory_ = std::move(factory);
}

// Numbers start at 1 and the list at 0. With three keys, 3 gives the last one, while 0 and 4 give
// an empty string.
std::string dataset::creds_key_of(std::uint32_t number) const
{
    std::lock_guard lock(mutex_);
    return number == 0 || number > creds_keys_.size() ? std::string() : creds_keys_[number - 1];
}

// A key is in one of three states: its reader is kept, its resolution is under way and has an
// entry in link_waiters_, or neither. In the last case this call starts the resolution.
void dataset::get_link_storage_provider(const std::string& key, link_reader_callback callback)
{
    std::unique_lock lock(mutex_);
    if (const auto found = link_readers_.find(key); found != link_readers_.end()) {
        auto reader = found->second;
        lock.unlock();
        callback(std::move(reader), nullptr);
        return;
    }
    if (const auto waiting = link_waiters_.find(key); waiting != link_waiters_.end()) {
        waiting->second.push_back(std::move(callback));
        return;
    }
    // The factory set on this dataset goes before the process-wide one.
    auto factory = links_factory_ ? links_factory_ : client::current_links_factory();
    if (!factory) {
        lock.unlock();
        callback(nullptr, std::make_exception_ptr(invalid_operation("No reader of linked data is installed.")));
        return;
    }
    // This entry is also the mark that a resolution is under way, so it must exist before the
    // mutex is released; a second request would otherwise call the factory again.
    link_waiters_[key].push_back(std::move(callback));
    const std::string url = url_;
    lock.unlock();

    // Stays empty for a dataset opened without a URL.
    std::string org;
    try {
        if (!url.empty()) {
            org = storage::parse_dataset_path(url).org_id;
        }
    } catch (...) {
        // The callback is already queued, and others may have joined it, so the error must go
        // through finish_link_reader and not straight to the callback.
        finish_link_reader(key, nullptr, std::current_exception());
        return;
    }
    // Links of a platform dataset or of one in remote storage stay off
    // this machine's files.
    const bool remote = !url.empty() || is_remote_location(reader_->url());
    auto self = shared_from_this();
    // The lambda owns a share of the dataset, which therefore lives until the factory has
    // answered.
    factory(org, key, [self, key, remote](std::shared_ptr<storage::reader> reader, std::exception_ptr error) {
        // Without this, the waiters would be called with neither a reader nor an error.
        if (!error && !reader) {
            error = std::make_exception_ptr(invalid_operation("The link factory gave no reader."));
        }
        if (!error && remote) {
            reader = std::make_shared<remote_links_reader>(std::move(reader));
        }
        self->finish_link_reader(key, error ? nullptr : std::move(reader), error);
    });
}

// Removes the waiting entry whatever the outcome and stores a reader under the same lock. After a
// failure neither entry remains, so the next request calls the factory again.
void dataset::finish_link_reader(const std::string& key, std::shared_ptr<storage::reader> reader,
                                 std::exception_ptr error)
{
    std::vector<link_reader_callback> waiters;
    {
        std::lock_guard lock(mutex_);
        const auto waiting = link_waiters_.find(key);
        if (waiting != link_waiters_.end()) {
            waiters = std::move(waiting->second);
            link_waiters_.erase(waiting);
        }
        if (reader) {
            link_readers_.emplace(key, reader);
        }
    }
    for (auto& waiter : waiters) {
        waiter(reader, error);
    }
}

// Returns a copy, as do the two getters below, because read_linked_creds may replace the lists as
// soon as the mutex is released.
std::vector<std::string> dataset::creds_keys() const
{
    std::lock_guard lock(mutex_);
    return creds_keys_;
}

std::vector<std::string> dataset::used_creds_keys() const
{
    std::lock_guard lock(mutex_);
    return used_creds_keys_;
}

std::vector<std::string> dataset::managed_creds_keys() const
{
    std::lock_guard lock(mutex_);
    return managed_creds_keys_;
}

// The text is produced anew on each call, from the value last stored by load_dataset_files or from
// the default one if none was.
std::string dataset::visualizer_text() const
{
    std::lock_guard lock(mutex_);
    return visualizer_.dump();
}

// Uses the tree as last extended by read_version_control, or the one built from the default
// branches before that.
std::vector<std::string> dataset::children_of(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return commit_nodes_.children_of(id);
}

} // namespace vek
