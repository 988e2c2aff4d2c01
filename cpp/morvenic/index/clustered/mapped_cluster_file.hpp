#pragma once

#include <memory>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/values/array.hpp"

namespace storage {
class reader;
} // namespace storage

// The first read of a cluster's members, which a search makes when it first
// probes the cluster. The members file of a dataset on a local filesystem is
// mapped, not copied: a copy costs the kernel a fresh page of memory per
// 4 KiB, more than the scan of the cluster itself, while a mapping shares
// the file's cached pages. A mapping can change under the search (another
// program cuts or writes the file), so a search asks `mapping_unchanged`
// after scanning a mapped cluster and fails with base::mapped_file_changed
// instead of answering from bytes the file did not hold.
namespace morvenic::impl {

// The stored values of one cluster file, evaluated, and the mapping they lie
// in (an empty buffer when they were read into memory) with its place in the
// budget below, given back when the last holder lets it go.
struct cluster_file_values {
    nd::array values;
    base::read_buffer mapping;
    std::shared_ptr<const void> mapping_place;
};

// At most this many cluster files are mapped at once in a process: a mapping
// holds its file open and one of the process's slots of mappings that
// survive a cut (base/bus_fault.hpp), which other readers share. A cluster
// file read beyond it, or one that cannot be mapped, is read into memory.
inline constexpr long mapped_cluster_files_most = 256;

// The whole of `file` as its datafile reader makes it, read through a
// mapping where `storage` maps local files (and the budget above allows),
// else as any other read.
async::promise<cluster_file_values> read_cluster_file(const std::shared_ptr<storage::reader>& storage,
                                                      const morvenic_core::datafile& file);

} // namespace morvenic::impl
