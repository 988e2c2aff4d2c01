#pragma once

// Creating, renaming and deleting branches, and creating tags, of a
// writable dataset: each a dataset-level operation committed on its own. The in-memory branch table
// follows a change only once its commit has been written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"

namespace morvenic {

class dataset;

namespace impl {

// Refuses a name that cannot safely become part of a storage path (the
// write-ahead log of a branch lives under "_morvenic_wal/" and its name):
// empty names, names holding "/" or "\", names starting with "." (which
// covers "." and "..") and names holding control characters. Throws
// `morvenic::exception`.
void check_branch_name(std::string_view name);

// Under the "meta_ops" lock and on a view refreshed under it: refuses a
// name that a branch (by id or name) or a tag (by id or name) already has,
// and a base branch that is gone; then commits a `create_branch_op` with a
// new id, `name` and the origin (`base_id`, `version`) and yields the new
// branch from the rebuilt table.
async::promise<std::shared_ptr<branch>> create_branch(std::shared_ptr<dataset> ds, std::string base_id,
                                                      std::string version, std::string name,
                                                      meta_ops_lock_wait wait = {});

// Under the "meta_ops" lock and on a refreshed view: refuses a name that
// another branch or a tag has, and a branch that is no longer in the table;
// then commits a `rename_branch_op` and renames the branch object.
async::promise<void> rename_branch(std::shared_ptr<dataset> ds, std::string branch_id, std::string new_name,
                                   meta_ops_lock_wait wait = {});

// Under the "meta_ops" lock (so that no branch is made on a base that is
// being deleted) and on a refreshed view: a branch that is no longer in the
// table is already deleted and nothing is written; otherwise commits a
// `delete_branch_op` and then moves the branch to the removed list.
async::promise<void> delete_branch(std::shared_ptr<dataset> ds, std::shared_ptr<branch> target,
                                   meta_ops_lock_wait wait = {});

// What a new tag records; `version` empty for a tag that follows the head
// of its branch, the query fields empty for a plain tag. With `rows` the tag
// narrows its version to those rows (the query text, if any, is kept beside
// them); otherwise a non-empty query text is what it narrows to.
struct tag_request {
    std::string branch_id;
    std::string name;
    std::string version;
    std::string message;
    std::string query_string;
    std::string dialect;
    std::string source;
    std::optional<icm::index_mapping_t<std::int64_t>> rows = std::nullopt;
};

// Under the "meta_ops" lock and on a refreshed view: refuses a name that a
// tag (by id or name) or a branch (by id or name) already has; then commits
// a `create_tag_op` with a new id and yields the tag from the rebuilt view.
async::promise<std::shared_ptr<tag>> create_tag(std::shared_ptr<dataset> ds, tag_request request,
                                                meta_ops_lock_wait wait = {});

// Under the "meta_ops" lock and on a refreshed view: refuses a new name
// that a tag (by id or name, the renamed tag included) or a branch already
// has, and a tag (by id, else name) that is gone; then renames the tag in
// the view at once and commits a `rename_tag_op`.
async::promise<void> rename_tag(std::shared_ptr<dataset> ds, std::string tag_id, std::string new_name,
                                meta_ops_lock_wait wait = {});

// Without the lock and without name checks: a tag that is no longer in the
// view is already deleted and nothing is written; otherwise commits a
// `delete_tag_op` for the tag's id and branch. A deletion whose commit
// failed is not left staged for a later commit.
async::promise<void> delete_tag(std::shared_ptr<dataset> ds, std::shared_ptr<tag> target);

// Applies a committed deletion to the table: the branch of the op's id, when
// still there, is marked deleted, kept in the removed list and erased from
// the table.
void remove_branch(dataset& ds, const delete_branch_op& op);

} // namespace impl

} // namespace morvenic
