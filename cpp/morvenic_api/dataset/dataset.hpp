#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "heimdall/dataset.hpp"
#include "icm/json_wrapper/json.hpp"
#include "icm/vector.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/cleanup/cleanup_report.hpp"
#include "morvenic_api/recording/recorder_state.hpp"
#include "morvenic_core/types/type.hpp"
#include "query_core/search_config.hpp"

namespace morvenic_api {

class branch;
class branches;
class history;
class tag;
class tags;

// The writable face of one branch of a dataset: the versioned dataset
// (identity, metadata, branches, tags, the commit log) joined with the
// branch's data container (schema, columns, rows, pending changes). Always
// owned through the shared pointer that `make` returns; the creator's
// deleter runs when the last owner lets go.
//
// Python threads read a facade while the main-queue thread commits, refreshes
// and rolls it back: the container is swapped whole under its lock and read
// through `container()`, which hands out a shared reference that stays valid
// however long the caller keeps it.
class dataset final : public heimdall::dataset {
public:
    using deleter = absl::AnyInvocable<void(dataset*)>;

    // The auto-commit period, changed only by tests.
    static std::int64_t auto_commit_period_ms;

    static std::shared_ptr<dataset> make(std::shared_ptr<morvenic::dataset> ds,
                                         std::shared_ptr<morvenic::data_container> container, deleter release);

    dataset(std::shared_ptr<morvenic::dataset> ds, std::shared_ptr<morvenic::data_container> container);
    ~dataset() override;
    dataset(const dataset&) = delete;
    dataset& operator=(const dataset&) = delete;

    // --- reads (forwarded to the container; metadata from the dataset)
    std::shared_ptr<heimdall::schema_view> schema() const override;
    std::int64_t size() const override;
    // The location descriptor: "reader"/"writer" with "url" and "params",
    // then "branch_id". Secrets in the params are never written.
    icm::json to_json() const override;
    nd::dict metadata() const override;
    std::int32_t columns_count() const override;
    std::shared_ptr<heimdall::column> get_column(std::int32_t index) const override;
    bool columns_share_rows() const override;
    // The columns of the container held now, all of one state.
    std::vector<std::shared_ptr<heimdall::column_view>> column_views() const override;
    // The state of the container held now, as queries read it.
    std::shared_ptr<heimdall::dataset_view> query_snapshot() override;
    std::vector<heimdall::column_rows>
    request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                        const std::set<std::string, std::less<>>& stored_bytes,
                        const std::shared_ptr<nd::array_allocator>& allocator) const override;

    // --- rows and columns: each recorded while recording is on
    async::promise<void> append_row(row_values row) override;
    async::promise<void> append_rows(row_values rows) override;
    async::promise<void> update_row(std::int64_t row_id, std::string column_name, nd::array new_value) override;
    async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id, std::string column_name,
                                     nd::array new_value) override;
    async::promise<void> update_row(std::int64_t row_id, row_values new_values) override;
    async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                     row_values new_values) override;
    void delete_row(std::int64_t row_id) override;
    void delete_rows(std::vector<std::int64_t> row_ids) override;
    void delete_rows(std::int64_t start_row_id, std::int64_t end_row_id) override;

    void add_column(const std::string& name, const morvenic_core::type& column_type,
                    std::optional<nd::array> default_value = std::nullopt);
    void remove_column(const std::string& name);
    void rename_column(const std::string& name, const std::string& new_name);

    // --- settings of this handle, recorded
    void set_indexing_mode(morvenic::indexing_mode mode);
    void set_compaction_mode(morvenic::compaction_mode mode);
    void set_wal_read_enabled(bool enabled);

    // --- commit, auto-commit, refresh
    async::promise<void> commit(std::optional<std::string> message = std::nullopt);
    async::promise<bool> refresh();
    async::promise<void> set_auto_commit_enabled(bool enabled);
    async::promise<bool> auto_commit_enabled();
    // Commits with "Auto commit" when anything is pending.
    async::promise<void> auto_commit();
    // Pending dataset-level operations or uncommitted container changes.
    [[nodiscard]] bool has_pending_changes() const;

    // --- versions
    // "9999999999vzzzzzzzz" while the container holds uncommitted changes.
    [[nodiscard]] std::string version() const;
    [[nodiscard]] std::shared_ptr<morvenic_api::history> history() const;
    // `history` once the messages of the versions no load has parsed are
    // read (`history::read_from_snapshot`).
    [[nodiscard]] async::promise<std::shared_ptr<morvenic_api::history>> read_history() const;
    async::promise<void> rollback();

    // --- branches
    [[nodiscard]] std::shared_ptr<morvenic_api::branches> branches();
    async::promise<morvenic_api::branch> create_branch(const std::string& name);
    // A branch from `version` of this branch: a version whose first ten
    // characters are no commit id is refused at the call (`std::invalid_argument`
    // "Invalid commit id", as a revert refuses it), one no commit of the
    // branch carries with `morvlog::version_not_found_exception`; neither
    // writes anything.
    async::promise<morvenic_api::branch> create_branch(const std::string& name, const std::string& version);

    // --- tags
    [[nodiscard]] std::shared_ptr<morvenic_api::tags> tags() const;
    // The current version, after pending changes are committed ("Auto commit").
    async::promise<morvenic_api::tag> tag(const std::string& name, const std::string& message);
    async::promise<morvenic_api::tag> tag(const std::string& name, const std::string& version,
                                          const std::string& message);
    // A tag that stores a query with its version.
    async::promise<morvenic_api::tag> tag(const std::string& name, const std::string& version,
                                          const std::string& message, const std::string& query_string,
                                          const std::string& dialect, const std::string& source);
    // A tag that follows the branch head and is defined by its query;
    // `floating_tag_requires_query_exception` from the call without one.
    async::promise<morvenic_api::tag> tag_on_head(const std::string& name, const std::string& message,
                                                  const std::string& query_string, const std::string& dialect,
                                                  const std::string& source);
    // Settles once the branch's snapshot at `version` has loaded.
    async::promise<void> check_version(const std::string& version);
    // The last step of tagging a view's rows at the request's version (the
    // branch is this facade's): the version check, then the creation step.
    async::promise<morvenic_api::tag> create_view_tag(morvenic::impl::tag_request request);

    // --- merge, revert, rebuild
    // Merges the branch `branch_name` (id, else name) at `version`, or at its
    // head, into this branch: an empty commit with `message` ("Merged branch
    // <name>" when absent) and the merge record that pairs the two versions.
    // Throws `morvenic::branch_not_found_exception` and "Cannot merge the
    // branch into itself" from the call.
    async::promise<void> merge(const std::string& branch_name, const std::optional<std::string>& version,
                               const std::optional<std::string>& message);
    // Appends to the branch a marker that hides every commit after `version`,
    // then refreshes this handle's container.
    async::promise<void> revert_to(const std::string& branch_name, const std::string& version,
                                   const std::optional<std::string>& message);
    // Copies the branch's rows into a new branch id and rebinds the name to
    // it; `morvlog::branch_has_parent_exception` for a branch with a parent.
    async::promise<void> rebuild(const std::string& branch_name);

    // --- indexes
    // Builds the index blocks the branch's indexes are missing and commits
    // them as "Build indexes" under the branch's "index" lock.
    async::promise<void> build_indexes();

    // --- compaction
    // Rewrites the open branch's run of small commits as one commit
    // ("Compact"); refused while the container has uncommitted changes.
    async::promise<void> compact();
    // Rewrites the named branch's newest blocks into one under its "vacuum"
    // lock and answers what it did; for branches nobody else writes to.
    async::promise<std::string> heavy_compact(const std::string& branch_name);

    // --- maintenance
    // Finds the stored objects that no version of any branch references
    // (datafiles and log directories left by rebuilds and compactions) and,
    // unless `dry_run`, removes those older than the safety window, at most
    // 64 at a time. Refuses, unless `force`, when a tag pins a branch at a
    // version other than its head. `std::runtime_error` from the call on a
    // dataset without a storage reader and writer.
    async::promise<cleanup_report> cleanup_datafiles(cleanup_options options);

    // --- write-ahead log
    // Settles at once unless WAL reading is on; then folds the staged log.
    async::promise<void> fold_wal_barrier();

    // --- operation recorder
    void start_logging();
    void stop_logging();
    [[nodiscard]] bool is_logging() const { return recorder_.is_on(); }
    [[nodiscard]] debug_log::recorder& recorder() const noexcept { return recorder_; }

    [[nodiscard]] std::optional<std::string> creds_key() const;

    // --- parts
    [[nodiscard]] const std::shared_ptr<morvenic::dataset>& dataset_state() const noexcept { return dataset_state_; }
    // The branch's container now; a rollback or a reopen puts another in
    // its place, so each use takes it anew or keeps the one it took.
    [[nodiscard]] std::shared_ptr<morvenic::data_container> container() const;

    // --- settings of this handle
    // The auto-commit timer's handle on the timer manager, 0 while unarmed.
    [[nodiscard]] std::uint64_t auto_commit_timer() const noexcept { return auto_commit_timer_.load(); }
    // Whether a refresh that finds the branch under a new id reopens it
    // (else it fails); on at first.
    [[nodiscard]] bool reopen_on_identity_change() const noexcept { return reopen_on_identity_change_.load(); }
    void set_reopen_on_identity_change(bool reopen) noexcept { reopen_on_identity_change_.store(reopen); }
    [[nodiscard]] std::uint64_t branch_lookup_max_age_ms() const noexcept { return branch_lookup_max_age_ms_; }
    // The query and index build settings, changed in place from Python under
    // the interpreter lock.
    [[nodiscard]] query_core::search_config& query_config() noexcept { return query_config_; }
    [[nodiscard]] const query_core::search_config& query_config() const noexcept { return query_config_; }
    [[nodiscard]] query_core::index_build_config& build_config() noexcept { return build_config_; }
    [[nodiscard]] const query_core::index_build_config& build_config() const noexcept { return build_config_; }

    // The body of the commit once it runs on the main queue.
    static async::promise<void> commit_body(std::weak_ptr<dataset> self, std::shared_ptr<morvenic::dataset> ds,
                                            std::shared_ptr<morvenic::data_container> container,
                                            std::optional<std::string> message);

private:
    // The creation step of a branch, with the version taken as given.
    async::promise<morvenic_api::branch> create_branch_at(const std::string& name, const std::string& version);
    void copy_build_multiplier();
    void start_auto_commit_timer();
    void cancel_auto_commit_timer();
    async::promise<bool> finish_refresh(bool changed, const std::string& branch_id, const std::string& branch_name);
    async::promise<bool> reopen_branch(const std::string& branch_name, const std::string& new_id);
    // After a re-read that failed with `error` (the branch deleted or the
    // log gone): follows the branch's name to the id that carries it now,
    // else fails with `error`.
    async::promise<bool> follow_or_fail(std::exception_ptr error, const std::string& branch_id,
                                        const std::string& branch_name);
    // Puts a fresh container of the branch in place of the held one, with the
    // held one's settings and, while recording, the recorder's column hooks.
    void install_container(std::shared_ptr<morvenic::data_container> fresh);

    const std::shared_ptr<morvenic::dataset> dataset_state_;
    mutable std::mutex container_mutex_;
    std::shared_ptr<morvenic::data_container> container_;
    // Armed, cancelled and read on the main queue; atomic for the readers
    // elsewhere (the destructor, tests).
    std::atomic<std::uint64_t> auto_commit_timer_ = 0;
    // Steady-clock nanoseconds at which the last commit of this handle began.
    std::atomic<std::int64_t> last_commit_time_ = 0;
    std::atomic<bool> reopen_on_identity_change_ = true;
    const std::uint64_t branch_lookup_max_age_ms_ = 30000;
    mutable debug_log::recorder recorder_;
    query_core::search_config query_config_ = query_core::search_config::default_config();
    query_core::index_build_config build_config_ = query_core::index_build_config::default_config();
};

// The uncommitted marker version id.
inline constexpr const char* uncommitted_version = "9999999999vzzzzzzzz";

} // namespace morvenic_api
