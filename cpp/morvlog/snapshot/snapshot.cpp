/*
 * Turns a raw snapshot into one whose commits are parsed, and answers questions about the result.
 * A builder's `run` queues the visible commits and revert markers that earlier builds left
 * unparsed, `download_and_parse` reads them into the shared commit objects, and `finish` records
 * the progress and wraps the raw state. Since raw snapshots share commits, the builder tests and
 * changes a commit's parsed state and coverage under that commit's own lock.
 */
#include "morvlog/snapshot/snapshot.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "async/when_all.hpp"
#include "morvlog/impl/telemetry_span.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog {

std::size_t active_commit_files(const snapshot& s) noexcept
{
    std::size_t count = 0;
    for (const auto& c : s.commits) {
        count += c && c->file ? 1 : 0;
    }
    return count;
}

commit_id_marks id_marks_of(const raw_snapshot& raw)
{
    // A walk's result is not stored back into the const snapshot, so each call on one without
    // marks walks its commits again.
    return raw.id_marks ? *raw.id_marks : walk_commit_id_marks(raw.commits);
}

std::vector<std::shared_ptr<const commit>> history_commits(const snapshot& s)
{
    // A filled chain holds at least the visible commits, so a shorter one was never filled: with 5
    // visible commits and an empty chain, the history comes from the snapshot's own commits.
    if (!s.raw || s.raw->chain.size() < s.raw->visible_commits.size()) {
        std::vector<std::shared_ptr<const commit>> out;
        out.reserve(s.commits.size());
        for (const auto& c : s.commits) {
            if (c && !(c->refused_marker && c->operations.empty())) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::vector<std::shared_ptr<const commit>> out;
    out.reserve(s.raw->chain.size());
    for (const auto& c : s.raw->chain) {
        // Held over the parsed test and the field copies, since a build on another thread may be
        // parsing this commit.
        std::lock_guard guard(c->lock);
        // The marker of a refused commit holds an id, never a version.
        if (c->refused_marker && c->operations.empty()) {
            continue;
        }
        if (c->is_parsed()) {
            out.push_back(c);
            continue;
        }
        // The copy carries no operations, and the shared commit stays unparsed for a later build
        // to fill.
        auto listed = std::make_shared<commit>();
        listed->file = c->file;
        listed->stem = c->stem;
        listed->version_id = c->version_id;
        listed->timestamp = c->timestamp;
        listed->client_timestamp = c->client_timestamp;
        listed->message = c->message;
        out.push_back(std::move(listed));
    }
    return out;
}

namespace {

using async::targets::here;

} // namespace

namespace impl {

std::string display_location(const storage::provider_base& provider)
{
    const auto options = provider.options();
    const auto it = options.find("original_url");
    return it != options.end() ? it->second : provider.url();
}

} // namespace impl

// Parses into a fresh object, so `listed` stays unchanged and no lock is taken. `listed` must have
// a file, and a decoding or parsing error reaches the caller as an exception.
std::shared_ptr<commit> read_commit(const commit& listed, const base::read_buffer& stored,
                                    const operation_registry* registry)
{
    auto c = std::make_shared<commit>();
    c->file = listed.file;
    c->stem = listed.stem;
    c->version_id = listed.version_id;
    c->timestamp = listed.timestamp;
    c->client_timestamp = listed.client_timestamp;
    c->message = listed.message;
    const auto& path = listed.file->path;
    const auto plain = decode_stored_commit(path, stored);
    const auto lines = split_commit_lines(path, plain);
    parse_commit_lines(*c, lines, registry);
    return c;
}

snapshot_builder::snapshot_builder(std::shared_ptr<commit_files_manager> manager,
                                   std::shared_ptr<const operation_registry> registry)
    : manager_(std::move(manager))
    , registry_(std::move(registry))
{
}

async::promise<std::shared_ptr<snapshot>> snapshot_builder::build(std::shared_ptr<commit_files_manager> manager,
                                                                  std::shared_ptr<raw_snapshot> raw)
{
    // `run` calls `shared_from_this`, so the builder must be owned by a shared pointer. The
    // registry is taken once here and serves every commit of this build.
    auto builder = std::make_shared<snapshot_builder>(std::move(manager), current_operation_registry());
    return builder->run(std::move(raw));
}

void snapshot_builder::queue_download(const std::shared_ptr<commit>& c)
{
    std::lock_guard guard(c->lock);
    if (c->is_parsed()) {
        return;
    }
    // Tested after the parsed state: a commit parsed before its file went away is still usable. An
    // unparsed one fails here without another request.
    if (c->coverage == compaction_state::covered_file_gone) {
        throw version_not_found_exception(raw_->version);
    }
    downloads_.push_back(c);
}

async::promise<std::shared_ptr<snapshot>> snapshot_builder::run(std::shared_ptr<raw_snapshot> raw)
{
    // `raw_` and `downloads_` belong to the current run, so a builder must not start a second one
    // before the first has ended.
    raw_ = std::move(raw);
    downloads_.clear();
    // The commits an earlier build of this snapshot or of the one it
    // extends parsed are passed over: a commit extended by one commit is
    // built from that commit alone.
    const auto visible = raw_->visible_commits.size();
    const auto commits = raw_->commits.size();
    try {
        // Starts at the stored count, capped at the list's size: with 8 of 10 visible commits
        // parsed, only indexes 8 and 9 are looked at.
        for (auto i = std::min(raw_->built.visible.load(std::memory_order_acquire), visible); i < visible; ++i) {
            queue_download(raw_->visible_commits[i]);
        }
        // `collected` keeps kind 'w' out of the visible commits, so revert markers need a walk of
        // their own.
        for (auto i = std::min(raw_->built.commits.load(std::memory_order_acquire), commits); i < commits; ++i) {
            const auto& c = raw_->commits[i];
            if (c->file && c->file->kind() == 'w') {
                queue_download(c);
            }
        }
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<snapshot>>(std::current_exception());
    }
    if (downloads_.empty() && !impl::telemetry_span::recording()) {
        // Every commit is parsed already (a state just extended by a commit
        // this process wrote, most often) and no tracer would record the
        // empty download: the snapshot is made at once.
        try {
            return async::make_fulfilled_promise(finish(visible, commits));
        } catch (...) {
            return async::make_error_promise<std::shared_ptr<snapshot>>(std::current_exception());
        }
    }
    auto self = shared_from_this();
    // A failed download skips `finish`, so the progress counts stay put and the next build looks
    // at the same commits again, passing over those that did get parsed.
    return download_and_parse().then([self, visible, commits] { return self->finish(visible, commits); }, here());
}

namespace {

// The version id of the last of `commits` that is a version: the marker of a
// refused commit holds an id, and the state after it is the one before it.
std::string last_version_id(const commit_list& commits)
{
    for (std::size_t i = commits.size(); i-- > 0;) {
        const auto& c = commits[i];
        std::lock_guard guard(c->lock);
        // An unparsed commit counts as a version. With versions 5 and 6 followed by a parsed,
        // empty refused marker 7, the id of 6 is returned.
        if (!(c->is_parsed() && c->refused_marker && c->operations.empty())) {
            return c->version_id;
        }
    }
    // Reached when the list is empty or holds nothing but refused markers; then the last marker's
    // id has to serve.
    return commits.empty() ? std::string() : commits.back()->version_id;
}

} // namespace

std::shared_ptr<snapshot> snapshot_builder::finish(std::size_t visible, std::size_t commits)
{
    raw_->built.visible.store(visible, std::memory_order_release);
    raw_->built.commits.store(commits, std::memory_order_release);
    auto out = std::make_shared<snapshot>();
    // The raw state can be moved out because every download step has succeeded by now; their error
    // paths still read `raw_->version`.
    out->raw = std::move(raw_);
    out->owner = out->raw->owner.lock();
    out->version = last_version_id(out->raw->commits);
    out->commits.assign(out->raw->visible_commits.begin(), out->raw->visible_commits.end());
    return out;
}

async::promise<void> snapshot_builder::download_and_parse()
{
    auto span = std::make_shared<impl::telemetry_span>(
        "morvlog.download_and_parse",
        impl::telemetry_span::attributes{{"commit_count", std::to_string(downloads_.size())}});
    std::vector<async::promise<void>> steps;
    steps.reserve(downloads_.size());
    auto self = shared_from_this();
    for (const auto& c : downloads_) {
        // The continuation below settles this step itself, so every path through it must set a
        // value or an exception, or the combined promise would stay open.
        auto [handle, step] = async::make_promise_handle<void>();
        manager_->reader->get(c->file->path, storage::whole_object, storage::fetch_options{})
            .then(
                [self, c, handle](async::result<base::read_buffer>&& r) {
                    try {
                        if (r.has_exception()) {
                            std::rethrow_exception(r.exception());
                        }
                        const auto& path = c->file->path;
                        const auto plain = decode_stored_commit(path, r.value());
                        const auto lines = split_commit_lines(path, plain);
                        // Taken after decoding and splitting, so that the lock covers the parse
                        // alone. Another build may have parsed the commit meanwhile, hence the
                        // second test.
                        std::lock_guard guard(c->lock);
                        if (!c->is_parsed()) {
                            parse_commit_lines(*c, lines, self->registry_.get());
                        }
                    } catch (const storage::storage_key_not_found&) {
                        // A covered commit's file may be collected after its
                        // compaction: that version cannot be rebuilt any more.
                        std::unique_lock guard(c->lock);
                        const bool covered = c->coverage != compaction_state::not_covered;
                        // Remembered on the shared commit, so later builds fail in
                        // `queue_download`. For a commit that is not covered, the coverage stays
                        // and the storage error is passed on.
                        c->coverage = covered ? compaction_state::covered_file_gone : c->coverage;
                        guard.unlock();
                        handle.set_exception(
                            covered ? std::make_exception_ptr(version_not_found_exception(self->raw_->version))
                                    : std::current_exception());
                        return;
                    } catch (...) {
                        handle.set_exception(std::current_exception());
                        return;
                    }
                    handle.set_value();
                },
                here());
        steps.push_back(std::move(step));
    }
    // Open until every file is parsed, but no longer this thread's span.
    span->leave_scope();
    // The empty continuation holds the last use of `span`, keeping it alive until the downloads
    // end.
    return async::when_all(std::move(steps)).then([span] {}, here());
}

} // namespace morvlog
