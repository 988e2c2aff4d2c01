// Tag requests of a writable dataset: the current version, a given version,
// with a stored query, or following the branch head.

#include <memory>
#include <utility>

#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/tag.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

// The creation step every road ends in.
async::promise<morvenic_api::tag> create_tag_step(const std::weak_ptr<morvenic::dataset>& weak,
                                                  morvenic::impl::tag_request request)
{
    // The lock is taken here, at the moment of creation, so callers that first wait for a version
    // check hold only a weak reference while waiting. The continuation captures the result too,
    // because the finished tag is built from it.
    auto ds = morvenic::impl::lock_dataset_for_write(weak);
    return morvenic::impl::create_tag(ds, std::move(request))
        .then([ds](std::shared_ptr<morvenic::tag> made) { return morvenic_api::tag(std::move(made), ds); },
              main_queue());
}

// Takes pointers to the caller's strings and reads them before returning, so each pointer must be
// non-null and valid for the length of the call.
icm::json string_args(std::initializer_list<std::pair<const char*, const std::string*>> members)
{
    auto args = icm::json::object({});
    for (const auto& [key, value] : members) {
        args.set(key, icm::json(*value));
    }
    return args;
}

} // namespace

std::shared_ptr<morvenic_api::tags> dataset::tags() const
{
    return std::make_shared<morvenic_api::tags>(dataset_state_);
}

// Loads the version on the current branch and discards the snapshot; only success or failure
// counts. When the load fails, continuations chained on this promise do not run, so no tag or
// branch is created from that version.
async::promise<void> dataset::check_version(const std::string& version)
{
    return dataset_state_->log->load_snapshot(container()->branch(), version)
        .then([](std::shared_ptr<morvlog::snapshot>) {}, main_queue());
}

async::promise<morvenic_api::tag> dataset::tag(const std::string& name, const std::string& message)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    // The order matters: the version is read only after the fold and the automatic commit, so rows
    // pending at the call are part of the version that gets tagged.
    return fold_wal_barrier()
        .then([self]() { return self->auto_commit(); }, main_queue())
        .then(
            [self, name, message]() {
                // A version no commit carries: the version check refuses it.
                const auto c = self->container();
                // Asked again after the commit: if the container still reports changes here, the
                // request fails rather than tagging a head that lacks them.
                const std::string version =
                    c->has_uncommitted_changes() ? std::string(uncommitted_marker) : c->snapshot()->version;
                // The overload called here records the operation with the resolved version, so
                // this one records nothing itself.
                return self->tag(name, version, message);
            },
            main_queue());
}

async::promise<morvenic_api::tag> dataset::tag(const std::string& name, const std::string& version,
                                               const std::string& message)
{
    // Recorded before the version is checked, so a call that is later refused is recorded too.
    if (is_logging()) {
        debug_log::record(*this, "tag", string_args({{"name", &name}, {"version", &version}, {"message", &message}}));
    }
    std::weak_ptr<morvenic::dataset> weak = dataset_state_;
    // The branch id is read now, not in the continuation, so the request names the branch the
    // version check runs against. The last three fields, the query, its dialect and its source,
    // stay empty.
    morvenic::impl::tag_request request{container()->branch()->id(), name, version, message, {}, {}, {}};
    return check_version(version).then(
        [weak, request = std::move(request)]() mutable { return create_tag_step(weak, std::move(request)); },
        main_queue());
}

// Stores a query with a fixed version. The query may be empty here, unlike in `tag_on_head`.
async::promise<morvenic_api::tag> dataset::tag(const std::string& name, const std::string& version,
                                               const std::string& message, const std::string& query_string,
                                               const std::string& dialect, const std::string& source)
{
    if (is_logging()) {
        debug_log::record(*this, "tag",
                          string_args({{"name", &name},
                                       {"version", &version},
                                       {"message", &message},
                                       {"query_string", &query_string},
                                       {"dialect", &dialect},
                                       {"source", &source}}));
    }
    std::weak_ptr<morvenic::dataset> weak = dataset_state_;
    morvenic::impl::tag_request request{
        container()->branch()->id(), name, version, message, query_string, dialect, source};
    return check_version(version).then(
        [weak, request = std::move(request)]() mutable { return create_tag_step(weak, std::move(request)); },
        main_queue());
}

// Takes a prepared request, but its branch id is always replaced by that of this facade's current
// branch.
async::promise<morvenic_api::tag> dataset::create_view_tag(morvenic::impl::tag_request request)
{
    if (is_logging()) {
        auto args =
            string_args({{"name", &request.name}, {"version", &request.version}, {"message", &request.message}});
        // An empty query is left out of the record instead of being written as an empty string.
        if (!request.query_string.empty()) {
            args.set("query_string", icm::json(request.query_string));
        }
        debug_log::record(*this, "tag", args);
    }
    std::weak_ptr<morvenic::dataset> weak = dataset_state_;
    request.branch_id = container()->branch()->id();
    // Must start before the next statement, whose capture moves the request, and the version with
    // it, into the continuation.
    auto checked = check_version(request.version);
    return std::move(checked).then(
        [weak, request = std::move(request)]() mutable { return create_tag_step(weak, std::move(request)); },
        main_queue());
}

async::promise<morvenic_api::tag> dataset::tag_on_head(const std::string& name, const std::string& message,
                                                       const std::string& query_string, const std::string& dialect,
                                                       const std::string& source)
{
    if (is_logging()) {
        debug_log::record(*this, "tag_on_head",
                          string_args({{"name", &name},
                                       {"message", &message},
                                       {"query_string", &query_string},
                                       {"dialect", &dialect},
                                       {"source", &source}}));
    }
    // Thrown straight from the call, not through the promise, and before the dataset is locked for
    // writing; the call has already been recorded by then.
    if (query_string.empty()) {
        throw morvenic::floating_tag_requires_query_exception(name);
    }
    // The third field, the version, is left empty, so there is nothing for `check_version` to load
    // and the creation step runs at once. For name "latest" the request holds the branch id,
    // "latest", an empty version, then the message and the query fields.
    return create_tag_step(dataset_state_,
                           {container()->branch()->id(), name, {}, message, query_string, dialect, source});
}

} // namespace morvenic_api
