#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/commit_files.hpp"
#include "vek/version_control.hpp"

namespace vek {

class dataset;
class tensor_reader;

namespace impl {

// The record of one tensor in one commit, kept by that commit for as long as
// the dataset lives and shared by every checkout that meets the commit: the
// full load of the tensor when the commit is a checkout's head, and the
// chunk set that says which chunks the commit holds. Its fields are reached
// under the dataset's mutex.
struct commit_tensor {
    using load_callback = std::function<void(std::shared_ptr<const tensor_reader>, std::exception_ptr)>;
    using chunk_set_callback =
        std::function<void(const std::unordered_map<std::string, chunk_home>&, std::exception_ptr)>;

    commit_tensor(std::string n, std::string k) : name(std::move(n)), key(std::move(k)) {}

    std::string name;
    std::string key;
    // The full load: kept once it has succeeded; a failed one is not kept.
    std::shared_ptr<const tensor_reader> reader;
    bool loading = false;
    std::vector<load_callback> waiters;
    // Kept once read with at least one entry; an empty or missing file is
    // read again by the next load.
    std::unordered_map<std::string, chunk_home> chunk_set;
    bool chunk_set_loading = false;
    std::vector<chunk_set_callback> chunk_set_waiters;
};

} // namespace impl

// One checkout: the commit chain (head first, the first commit as the empty
// id) and the tensors the head commit lists.
struct dataset_checkpoint {
    std::vector<std::string> chain;
    std::shared_ptr<dataset> owner;
    std::vector<listed_tensor> tensors;
    std::vector<listed_tensor> hidden_tensors;
};

using checkout_callback = std::function<void(std::shared_ptr<dataset_checkpoint>, std::exception_ptr)>;

// Whether the commit `id` changed any of its tensors, from its read
// "dataset_meta.json": true when "versions/<id>/<key>/commit_diff" exists for
// a key it lists. A null or empty document gives false; a failed read, a key
// that is not a string or a failed existence check fails the promise.
async::promise<bool> commit_has_diffs(const std::shared_ptr<storage::reader>& reader, const std::string& id,
                                      async::result<icm::const_simd_json> read);

// A dataset stored in the former layout, opened read only over a reader
// rooted at its location. Every member is reached under one mutex: the file
// steps and the checkout continuations run on the threads that complete
// their reads. Continuations hold the dataset by shared ownership.
class dataset : public std::enable_shared_from_this<dataset> {
public:
    // `options`: the low byte set preloads the branch heads, the high byte
    // set reads "visualizer.json" (every opener passes 256: visualizer only).
    static constexpr std::uint16_t default_options = 0x100;
    static std::shared_ptr<dataset> make(std::shared_ptr<storage::reader> reader, std::string url = {},
                                         std::uint16_t options = default_options);

    // Reads "version_control_info.json", "linked_creds.json" and, when its
    // option is set, "visualizer.json"; `done` runs once after all three
    // have ended. A file that is missing or does not parse leaves what was
    // there. With the preload option, once the version-control file is read
    // every branch head's "dataset_meta.json" is read too and its branch's
    // preload flag set to `commit_has_diffs` of it (true for a head at the
    // first commit); a failed head leaves its flag as it was.
    void load_dataset_files(std::function<void()> done);

    // The branches as last read (name, head, preload flag).
    std::vector<branch_info> branches() const;

    // Checks out a branch or commit. The callback runs exactly once, with a
    // null checkpoint only for a name without history; otherwise with the
    // checkpoint and the error of its metadata load, if any. A dataset that
    // holds the current format is refused, and stays refused.
    void checkout(const std::string& name, checkout_callback callback);

    using tensor_callback = impl::commit_tensor::load_callback;

    // Joins the load of a tensor's metadata in a commit, kept on the
    // commit's record of the tensor: the first caller gets that record and
    // starts the load; later callers wait for it, or are answered at once
    // once it has succeeded (null then). A commit without a record of the
    // key answers `done` with `vek::exception` "Tensor '…' does not exist in
    // the dataset." and gives null. A failed load is not kept.
    std::shared_ptr<impl::commit_tensor> join_tensor_load(const std::string& commit, const std::string& key,
                                                          tensor_callback& done);
    void finish_tensor_load(const std::shared_ptr<impl::commit_tensor>& record,
                            std::shared_ptr<const tensor_reader> reader, std::exception_ptr error);

    // What commit `commit` holds for the tensor with `key`: the chunk set of
    // its record of the tensor, read from the commit's "chunk_set" at
    // `options` unless the record holds one already (concurrent callers
    // share one read). The first commit, a commit without a record of the
    // key and a missing file give an empty set; any other failed read fails.
    // `done` may run on this thread before the call returns.
    void load_commit_data(const std::string& commit, const std::string& key, const storage::fetch_options& options,
                          impl::commit_tensor::chunk_set_callback done);

    // Reads linked samples with `factory` rather than the process-wide one
    // (a dataset opened through the platform passes its token's).
    void use_links_factory(client::links_factory factory);

    using link_reader_callback = std::function<void(std::shared_ptr<storage::reader>, std::exception_ptr)>;
    // The reader of the links that use credentials key `key` ("" for none),
    // made once per dataset through the link factory; concurrent requests
    // share one resolution. A failed resolution is not kept: the next
    // request tries again. The links of a dataset in remote storage or on
    // the platform never reach local files. Without a factory installed,
    // fails with `vek::invalid_operation`.
    void get_link_storage_provider(const std::string& key, link_reader_callback callback);

    // The credentials key of number n of a credentials index: "" for 0 and
    // for a number beyond the dataset's keys.
    std::string creds_key_of(std::uint32_t number) const;

    std::vector<std::string> creds_keys() const;
    std::vector<std::string> used_creds_keys() const;
    std::vector<std::string> managed_creds_keys() const;
    std::string visualizer_text() const;
    std::vector<std::string> children_of(const std::string& id) const;
    const std::shared_ptr<storage::reader>& reader() const noexcept { return reader_; }
    // The whole chunks of this dataset in memory, within its 256 MiB budget.
    chunk_cache& chunks() noexcept { return chunks_; }

private:
    using tensor_records = std::vector<std::shared_ptr<impl::commit_tensor>>;
    struct commit_record {
        bool load_started = false;
        bool loaded = false;
        std::exception_ptr refusal;
        // The commit's tensors, in the order of its "dataset_meta.json";
        // the hidden ones also hold the records that checkouts of later
        // commits add for their tensors.
        tensor_records tensors;
        tensor_records hidden_tensors;
        std::vector<std::pair<std::vector<std::string>, checkout_callback>> waiters;
    };

    dataset(std::shared_ptr<storage::reader> reader, std::string url, std::uint16_t options);
    // Reads the branch heads' metadata and sets their preload flags; `done`
    // runs once all have ended.
    void preload_branch_heads(std::function<void()> done);

    void read_version_control(icm::const_simd_json value);
    void read_linked_creds(const icm::const_simd_json& value);
    void load_head(const std::string& head);
    void finish_link_reader(const std::string& key, std::shared_ptr<storage::reader> reader, std::exception_ptr error);
    void finish_head(const std::string& head, std::exception_ptr error, std::exception_ptr refusal,
                     const dataset_meta* meta);
    // Fills the record of a commit from its "dataset_meta.json": the
    // records it held already are reused by key (keeping what they have
    // loaded) and renamed; the others are dropped. Under `mutex_`.
    void fill_commit(commit_record& record, const dataset_meta& meta);
    // The checkpoint of a checkout whose head record is filled: every older
    // commit of the chain gets a record of each of the head's tensors that
    // it has not got yet. Under `mutex_`.
    std::shared_ptr<dataset_checkpoint> make_checkpoint(std::vector<std::string> chain, bool with_tensors);
    // The first record of `key` in the commit, visible ones first, or null.
    std::shared_ptr<impl::commit_tensor> find_record(const std::string& commit, const std::string& key) const;

    std::shared_ptr<storage::reader> reader_;
    std::string url_;
    bool preload_branch_heads_ = false;
    bool read_visualizer_ = true;
    mutable std::mutex mutex_;
    version_control_info version_control_;
    commit_tree commit_nodes_;
    std::unordered_map<std::string, commit_record> commit_metas_;
    client::links_factory links_factory_;
    std::unordered_map<std::string, std::shared_ptr<storage::reader>> link_readers_;
    std::unordered_map<std::string, std::vector<link_reader_callback>> link_waiters_;
    std::vector<std::string> creds_keys_;
    std::vector<std::string> used_creds_keys_;
    std::vector<std::string> managed_creds_keys_;
    icm::const_simd_json visualizer_;
    chunk_cache chunks_;
};

} // namespace vek
