/*
 * Fills in the header fields of a snapshot's raw commits by reading each commit file that still
 * needs it. The reads are started one after another without waiting, and each continuation updates
 * its own commit under that commit's lock. A file that no longer exists counts as handled, while
 * any other failure fails that commit's promise.
 */
#include "morvlog/log/history_headers.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog {

namespace {

using async::targets::here;

// False for a commit without a file, one already parsed or header-read, and one whose covered file
// is known to be gone, so repeated calls skip finished work.
bool needs_header(commit& c)
{
    std::lock_guard guard(c.lock);
    return c.file && !c.is_parsed() && !c.header_read && c.coverage != compaction_state::covered_file_gone;
}

void take_header(commit& c, const base::read_buffer& stored)
{
    const auto& path = c.file->path;
    // Decoding and splitting run before the lock is taken, so other users of the commit wait only
    // for the fields to be set.
    const auto plain = decode_stored_commit(path, stored);
    const auto lines = split_commit_lines(path, plain);
    std::lock_guard guard(c.lock);
    // A load that parsed the commit meanwhile has set the same fields.
    if (!c.is_parsed()) {
        apply_header_fields(c, lines);
    }
    c.header_read = true;
}

void mark_file_gone(commit& c)
{
    std::lock_guard guard(c.lock);
    // Only a covered commit changes state; any other keeps its coverage, and header_read alone
    // makes needs_header() refuse it.
    if (c.coverage == compaction_state::covered) {
        c.coverage = compaction_state::covered_file_gone;
    }
    c.header_read = true;
}

} // namespace

async::promise<void> read_history_headers(std::shared_ptr<commit_files_manager> manager,
                                          std::shared_ptr<const snapshot> s)
{
    std::vector<async::promise<void>> reads;
    if (s && s->raw) {
        for (const auto& c : s->raw->chain) {
            if (!needs_header(*c)) {
                continue;
            }
            auto [handle, read] = async::make_promise_handle<void>();
            manager->reader->get(c->file->path, storage::whole_object, storage::fetch_options{})
                .then(
                    [c, handle](async::result<base::read_buffer>&& r) {
                        try {
                            const auto stored = std::move(r).get();
                            take_header(*c, stored);
                        } catch (const storage::storage_key_not_found&) {
                            mark_file_gone(*c);
                        } catch (...) {
                            handle.set_exception(std::current_exception());
                            return;
                        }
                        handle.set_value();
                    },
                    here());
            reads.push_back(std::move(read));
        }
    }
    // The chain is read while `s` is alive; the continuations own their commit.
    return async::when_all(std::move(reads)).then([s] {}, here());
}

} // namespace morvlog
