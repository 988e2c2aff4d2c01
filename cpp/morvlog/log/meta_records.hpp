#pragma once

// The meta branch's records read fresh from storage, for the lookups that
// must not trust a cached snapshot: which id a branch name carries now.

#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvlog::impl {

// The meta branch's commit files, without those a range file stands for
// (it holds their records), and the bytes of each, in the same order.
struct meta_records {
    std::vector<commit_file> listed;
    std::vector<base::read_buffer> files;
};

async::promise<meta_records> read_meta_records(std::shared_ptr<storage::reader> reader);

} // namespace morvlog::impl
