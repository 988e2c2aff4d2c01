#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvlog/log/operation.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic {

class data_container;

// A dataset view with the dataset-level operations staged and not yet
// committed: the object the writable dataset API holds.
class dataset : public dataset_view {
public:
    using writer_promise = async::promise<std::shared_ptr<storage::writer>>;
    using schema_map = std::map<std::string, morvenic_core::type>;
    using created_with_schema = std::pair<std::shared_ptr<dataset>, std::shared_ptr<data_container>>;

    explicit dataset(std::shared_ptr<morvlog::morvlog>&& log);
    ~dataset() override;

    // --- creation
    // Writes the first `_meta` commit of a new dataset ("Created dataset"):
    // its id, creation time, minimum versions 4 and 4 and the branch "main";
    // `morvlog::log_exists_exception` when a dataset is already there.
    static async::promise<std::shared_ptr<dataset>> create(std::shared_ptr<storage::writer> writer);
    // The same in a store the caller has just made and alone writes to: the
    // view is replayed from the snapshot of the commit just written (see
    // `morvlog::morvlog::create_in_new_store`) instead of a reload, and the
    // store is not read to test for a dataset already there.
    static async::promise<std::shared_ptr<dataset>> create_in_new_store(std::shared_ptr<storage::writer> writer);
    // The same for a dataset whose "main" is a tag linking to `source`
    // ("Created linked dataset").
    static async::promise<std::shared_ptr<dataset>> create_linked(writer_promise writer, std::string source);
    // A plain dataset whose "main" then gets the columns of `schema`, in
    // name order, in the commit "Created initial schema".
    static async::promise<created_with_schema> create_with_schema(writer_promise writer, schema_map schema);
    // The dataset over an opened or new log, with its view loaded.
    static async::promise<std::shared_ptr<dataset>>
    load_from_log(async::promise<std::shared_ptr<morvlog::morvlog>> log);

    // --- opening for writing
    // Reads nothing until the view loads; a location without a dataset
    // fails the promise with `morvlog::log_notexists_exception`.
    static async::promise<std::shared_ptr<dataset>> open_log(std::shared_ptr<storage::writer> writer);
    static async::promise<std::shared_ptr<dataset>> open_on_writer(writer_promise writer);
    // The writable container of a branch (by id, else name). Throws,
    // before any storage access, `branch_not_found_exception` and, for a
    // branch that links to another dataset, `std::runtime_error`.
    static async::promise<std::shared_ptr<data_container>> open_branch_container(const std::shared_ptr<dataset>& ds,
                                                                                 const std::string& branch_name);
    static async::promise<std::shared_ptr<data_container>> open_branch_container(const std::shared_ptr<dataset>& ds,
                                                                                 const std::shared_ptr<branch>& b);
    // The same for a branch of a dataset that `create_in_new_store` has just
    // made, before anything was committed to it: its empty state is taken
    // without listing the branch or reading its counter (see
    // `morvlog::morvlog::new_branch_snapshot`).
    static async::promise<std::shared_ptr<data_container>> open_new_branch_container(const std::shared_ptr<dataset>& ds,
                                                                                     const std::string& branch_name);
    // The same, marked unshared (see `data_container_base::steps_target`),
    // for the maker of a dataset that `create_in_new_store` made, who alone
    // holds it and its store and calls `share` before handing the container
    // out. One per dataset: a second call, or a call for a dataset made
    // otherwise, throws `morvenic::exception` before any storage access.
    static async::promise<std::shared_ptr<data_container>>
    open_unshared_branch_container(const std::shared_ptr<dataset>& ds, const std::string& branch_name);

    // --- committing
    // Commits the pending dataset-level operations, when there are any, as
    // one `_meta` transaction with `message`, then rebuilds the view. A
    // failed commit puts the operations back in front of any staged since.
    async::promise<void> commit(std::optional<std::string> message);
    // The same commit, telling whether it writes: with no dataset-level
    // operation staged and no transaction of the log open, it only rebuilds
    // the view, which a commit of the tables may then run beside, as long
    // as that commit claims its place in the log only after the rebuild
    // (`data_container::create_transaction_beside`).
    struct started_commit {
        async::promise<void> done;
        bool writes = true;
    };
    started_commit start_commit(std::optional<std::string> message);

    // --- repair
    // Copies the rows of `branch` (read through `source`, its writable
    // container) into a new branch id, commits them there and rebinds the
    // branch name to the new id. The old id's commits and datafiles stay, no
    // longer referenced; this view is not refreshed.
    static async::promise<void> rebuild_branch(std::shared_ptr<dataset> ds, std::shared_ptr<branch> branch,
                                               std::string branch_name,
                                               async::promise<std::shared_ptr<data_container>> source);

    // --- metadata
    // Shows `value` under `key` in the view's metadata at once and stages a
    // `set_metadata_op_v2` with that one entry for the next commit.
    void set_metadata(const std::string& key, const nd::array& value);

    // --- staged dataset-level operations, from any thread
    // Staged in order; a successful commit removes the ones it wrote.
    void stage(std::unique_ptr<morvlog::operation> op);
    [[nodiscard]] bool has_pending_operations() const;
    [[nodiscard]] std::size_t pending_operation_count() const;
    [[nodiscard]] bool is_staged(const morvlog::operation* op) const;
    // Removes the one staged operation `op`, when it is still staged.
    void take_back(const morvlog::operation* op);
    // Removes every staged operation; true when there was any.
    bool drop_pending_operations();

private:
    // Puts operations a failed commit had claimed back in front of the ones
    // staged since.
    void give_back(icm::vector<std::unique_ptr<morvlog::operation>> claimed);

    mutable std::mutex pending_mutex_;
    icm::vector<std::unique_ptr<morvlog::operation>> pending_operations_;
    // Set by `create_in_new_store`, taken by the one unshared container of
    // the dataset.
    std::atomic<bool> unshared_branch_available_ = false;
};

} // namespace morvenic
