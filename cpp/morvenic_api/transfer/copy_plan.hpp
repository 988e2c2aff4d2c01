#pragma once

// Which stored objects a copy writes, and in which order, so that its
// destination is no dataset until the copy is whole and a copy cut off
// part-way is completed by running it again.

#include <string>
#include <vector>

#include "storage/dispatch/reader.hpp"

namespace morvenic_api {

// The objects of one copy in four groups, written group after group. The
// last group holds the `_meta` branch's first commit file alone: the file
// whose presence makes a location a dataset, written once everything it
// refers to is in place.
struct copy_plan {
    // Data files, write-ahead-log entries and everything else outside the
    // commit log that the destination lacks.
    std::vector<storage::resource_meta> data;
    // Commit files and the other files of the commit log except the
    // counters and the first commit.
    std::vector<storage::resource_meta> log;
    // The branches' "next_base" counters.
    std::vector<storage::resource_meta> counters;
    std::vector<storage::resource_meta> first_commit;
};

// The plan of a copy from the `source` listing into a destination that
// lists `destination` (`location` names it in the refusal). Temporary files
// of writes in progress and the locks of the commit log
// (`morvlog::is_log_lock_object`) count on neither side: a writer of the
// source may delete its lock between the listing and the read, and a copied
// lock would keep the destination's first writer waiting out its time to
// live. The destination must be empty
// or an unfinished copy of this source: it holds no first commit, and every
// object it holds is one of the source's, of the same size outside the
// commit log. Anything else is refused with `storage::storage_other_error`
// "cannot copy {location}, location is not empty". Objects outside the
// commit log that the destination already holds are not copied again; the
// files of the commit log always are, since a counter keeps its size when
// its value changes.
copy_plan plan_copy(storage::meta_list source, storage::meta_list destination, const std::string& location);

} // namespace morvenic_api
