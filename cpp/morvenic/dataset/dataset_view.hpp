#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "async/promise.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/credentials.hpp"

namespace morvenic {

class data_container_view;

// The dataset-wide values that one replay of the `_meta` history yields.
// Never changed once published: a replay or a staged change publishes a new
// one whole, and a reader keeps the one it took for as long as it needs it.
struct dataset_fields {
    std::string id;
    std::string name;
    std::string description;
    // Nanoseconds since the Unix epoch.
    std::int64_t created_time = 0;
    std::map<std::string, nd::array> metadata;
    std::uint16_t min_reader_version = 4;
    std::uint16_t min_writer_version = 4;
    // The `_meta` version the values were replayed from; empty before the
    // first load.
    std::string meta_version;
    std::shared_ptr<morvlog::snapshot> meta_snapshot;
};

// The dataset-wide state replayed from the `_meta` branch of a dataset's
// commit log: identity, creation time, minimum versions, metadata, and the
// branch table with its tags, merges and links.
//
// A view always lives in shared ownership. A refresh replays on the thread
// that completes the snapshot load while other threads read the view, so the
// replayed values are published as one `dataset_fields` that `fields()`
// hands out; replays of one view run one at a time. Branch objects keep
// their identity across refreshes and are detached only when the view goes.
class dataset_view : public std::enable_shared_from_this<dataset_view>, private impl::meta_operation_applier {
public:
    // Links followed in a row from one checkout before it gives up.
    static constexpr std::size_t max_link_depth = 16;

    explicit dataset_view(std::shared_ptr<morvlog::morvlog>&& log);
    ~dataset_view() override;

    dataset_view(const dataset_view&) = delete;
    dataset_view& operator=(const dataset_view&) = delete;

    // Reloads the newest `_meta` snapshot and replays it; true when the
    // version changed or the view had none. A failed load leaves the view as
    // it was; a failed operation leaves it partly rebuilt with the old
    // version and snapshot.
    async::promise<bool> from_snapshot();
    // The replay step of from_snapshot over a loaded snapshot.
    bool apply_snapshot(std::shared_ptr<morvlog::snapshot> snapshot);

    static async::promise<std::shared_ptr<dataset_view>> load(std::shared_ptr<morvlog::morvlog> log);
    // A read-only log over the dataset root, then load.
    static async::promise<std::shared_ptr<dataset_view>> open_from_log(std::shared_ptr<storage::reader> reader);
    static async::promise<std::shared_ptr<dataset_view>> open_from_reader(const std::string& url,
                                                                          storage::credentials_map options);

    // --- checkout
    // A branch (by id, else name), else a tag (by id, else name), as a
    // read-only table; `branch_not_found_exception` from the call when
    // neither answers.
    async::promise<std::shared_ptr<data_container_view>> checkout(const std::string& ref);
    async::promise<std::shared_ptr<data_container_view>> open_branch(const std::shared_ptr<branch>& b);
    // The tag's branch at the tag's version (the head when it has none);
    // the tag's own link is not followed. A reference names the version a
    // tag rests on: a query or row selection the tag holds is applied only
    // by the tag's own open.
    async::promise<std::shared_ptr<data_container_view>> open_tag(const tag& t);
    // The same table, for the tag's own open, which applies the selection.
    async::promise<std::shared_ptr<data_container_view>> open_tag_version(const tag& t);
    // `std::bad_optional_access` from the call for a tag without a link.
    async::promise<std::shared_ptr<data_container_view>> open_tag_link(const std::shared_ptr<tag>& t);
    // The view of the dataset at the location part of `url`, at its newest
    // state.
    static async::promise<std::shared_ptr<dataset_view>> open_from_url(const std::string& url,
                                                                       storage::credentials_map options);

    // --- push
    // Copies into `target`, a stored copy of this dataset, the files it
    // lacks: data, then log, then the commit-id counters. Refuses, with
    // `push_exception` and before anything is written, a target without
    // files, one without a dataset id or with another one, and one whose
    // branch has settled a commit that the push would bring again.
    async::promise<void> push(std::shared_ptr<storage::writer> target);

    // --- replayed values, from any thread
    // The values of the newest replay, with the staged changes made since.
    [[nodiscard]] std::shared_ptr<const dataset_fields> fields() const;
    // Publishes a copy of the current values changed by `change(fields&)`;
    // changes from several threads apply one after another.
    template <typename F>
    void update_fields(F&& change)
    {
        std::lock_guard lock(fields_mutex_);
        auto next = std::make_shared<dataset_fields>(*fields_);
        std::forward<F>(change)(*next);
        fields_ = std::move(next);
    }
    // Replays the `_meta` snapshot the view holds again, without reading
    // storage: the values go back to what that snapshot committed.
    void replay_held_snapshot();

    // --- replayed branch table, from any thread
    // The table of the newest replay, with the branch changes made since.
    [[nodiscard]] std::shared_ptr<const branch_table> branches() const;
    // The live branch with that id, or null.
    [[nodiscard]] std::shared_ptr<branch> branch_by_id(const std::string& id) const;
    // Publishes a copy of the table changed by `change(branch_table&)`. It
    // runs between replays, never inside one, so that a replay publishing
    // its table does not drop the change.
    template <typename F>
    void update_branches(F&& change)
    {
        std::lock_guard replaying(replay_mutex_);
        auto next = std::make_shared<branch_table>(*branches());
        std::forward<F>(change)(*next);
        publish_branches(std::move(next));
    }

    const std::shared_ptr<morvlog::morvlog> log;

private:
    enum class link_rule { branch_link, tag_link };

    async::promise<std::shared_ptr<data_container_view>> checkout_at_depth(const std::string& ref, std::size_t depth);
    async::promise<std::shared_ptr<data_container_view>> open_branch_at_depth(const std::shared_ptr<branch>& b,
                                                                              std::size_t depth);
    async::promise<std::shared_ptr<data_container_view>> open_tag_link_at_depth(const std::shared_ptr<tag>& t,
                                                                                std::size_t depth);
    async::promise<std::shared_ptr<data_container_view>> follow_link(const std::string& link, link_rule rule,
                                                                     std::size_t depth);
    async::promise<std::shared_ptr<data_container_view>> resolve_in_linked(const std::string& ref, link_rule rule,
                                                                           std::size_t depth);

    // --- replay
    void set_id(const impl::set_id_op& op, const morvlog::commit& c) override;
    void set_name(const impl::set_name_op& op, const morvlog::commit& c) override;
    void set_description(const impl::set_description_op& op, const morvlog::commit& c) override;
    void set_created_time(const impl::set_created_time_op& op, const morvlog::commit& c) override;
    void set_min_reader(const impl::set_min_reader_op& op, const morvlog::commit& c) override;
    void set_min_writer(const impl::set_min_writer_op& op, const morvlog::commit& c) override;
    void create_branch(const impl::create_branch_op& op, const morvlog::commit& c) override;
    void rename_branch(const impl::rename_branch_op& op, const morvlog::commit& c) override;
    void delete_branch(const impl::delete_branch_op& op, const morvlog::commit& c) override;
    void merge_branch(const impl::merge_branch_op& op, const morvlog::commit& c) override;
    void create_tag(const impl::create_tag_op& op, const morvlog::commit& c) override;
    void rename_tag(const impl::rename_tag_op& op, const morvlog::commit& c) override;
    void delete_tag(const impl::delete_tag_op& op, const morvlog::commit& c) override;
    void link_tag(const impl::link_tag_op& op, const morvlog::commit& c) override;
    void set_metadata(const impl::set_metadata_op& op, const morvlog::commit& c) override;
    void set_metadata_v2(const impl::set_metadata_op_v2& op, const morvlog::commit& c) override;

    void set_metadata_entries(const impl::metadata_map& entries);
    // After a replay: removes, as deleted, the live branches that no record
    // of the replayed history created.
    void drop_unrecorded_branches();
    void publish_fields(std::shared_ptr<const dataset_fields> next);
    void publish_branches(std::shared_ptr<const branch_table> next);

    // Guards the published values and branch table (the pointers, not what
    // they point at, which never changes).
    mutable std::mutex fields_mutex_;
    std::shared_ptr<const dataset_fields> fields_ = std::make_shared<dataset_fields>();
    std::shared_ptr<const branch_table> branches_ = std::make_shared<branch_table>();
    // One replay at a time: the values and the branch table being built, and
    // the members below, are the replaying thread's alone while it runs.
    std::mutex replay_mutex_;
    // The values and the table the running replay builds; null between
    // replays.
    dataset_fields* replaying_ = nullptr;
    branch_table* replaying_branches_ = nullptr;

    // Ids of the branches in the deleted list: a branch that a refresh
    // creates and deletes again is not kept a second time.
    std::set<std::string> deleted_ids_;
    // The branch ids the running replay met in a creation (link holders
    // included).
    std::set<std::string> replayed_ids_;
    // The holder branch id of each link tag id, so that a refresh puts the
    // link tag back on the same holder instead of adding another one.
    std::map<std::string, std::string> link_holder_ids_;
};

namespace impl {

// A commit's storage time truncated to whole seconds, in nanoseconds.
std::int64_t commit_time_seconds(const morvlog::commit& c) noexcept;

// The options a followed link is opened with: the current storage's, only
// when the link's location has the same scheme and host (or bucket) as the
// current storage; otherwise none, so credentials never travel to another
// place. `link_refused_exception` for a location outside the dataset URL
// schemes.
storage::credentials_map options_for_link(const storage::provider_base& current, const std::string& link_location);

// Whether a location's scheme (`storage::location_scheme`) is one a stored
// dataset may live under: local paths, "file", "mem", the cloud stores,
// "http(s)" and the platform's.
bool is_dataset_scheme(std::string_view scheme) noexcept;

} // namespace impl

} // namespace morvenic
