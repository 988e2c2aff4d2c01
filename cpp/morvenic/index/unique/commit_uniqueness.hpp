#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/run_set.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

class data_container_base;
class datafile_reader_cache;

// One uniquely indexed column of a commit.
struct unique_column_info {
    std::uint32_t column_id = 0;
    std::string column_name;
    nd::dtype value_dtype = nd::dtype::object;
    // The commit's appended rows (first dimension = rows); null without any.
    nd::array new_values;
    // The newest pending value of every updated row.
    std::map<std::uint64_t, nd::array> updates;
    // The commit creates the column: the state it follows has no rows of it.
    bool created_in_commit = false;
};

using unique_columns = std::vector<unique_column_info>;

// The uniquely indexed columns of a container with their pending updates,
// those of the rows the change deletes (`deleted`) left out; the
// container's lock is held.
unique_columns collect_unique_columns(const data_container_base& container, const row_id_set& deleted);

// The commit's own values must be pairwise distinct per column;
// uniqueness_violation_exception otherwise.
void check_commit_uniqueness(const unique_columns& columns);

// Installs the commit-time check: against the state the commit follows, no
// other committed row may hold one of the commit's values. The rows the
// commit deletes (`deleted`, ids of the container) hold none once it
// commits, so their values are free for its appends and updates. The
// state followed is read through `readers`, the committing container's
// reader cache, so datafiles it read before are not opened again.
void install_uniqueness_validation(morvlog::transaction& transaction, std::shared_ptr<const unique_columns> columns,
                                   row_id_set deleted, std::shared_ptr<morvlog::morvlog> log,
                                   std::shared_ptr<morvlog::branch> branch,
                                   std::shared_ptr<datafile_reader_cache> readers);

} // namespace morvenic::impl
