// Merging another branch into the facade's branch: an empty commit that
// carries the merge message, then the dataset-level record that pairs the
// source at its version with that commit. No rows are copied; loads of the
// branch take the source's commits in through the record.

#include <memory>
#include <stdexcept>
#include <utility>

#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvlog/operations/dataset_operations.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

struct merge_source {
    std::shared_ptr<morvenic::branch> branch;
    std::string version;
};

// The source's version: a given one once it loads, else its head.
async::promise<merge_source> resolve_source(std::weak_ptr<morvenic::dataset_view> owner,
                                            std::shared_ptr<morvenic::branch> source,
                                            std::optional<std::string> version)
{
    const auto ds = owner.lock();
    if (!ds) {
        throw morvenic::dataset_unavailable_exception();
    }
    if (version) {
        return ds->log->load_snapshot(source, *version)
            .then(
                [source, version = *version](std::shared_ptr<morvlog::snapshot>) {
                    return merge_source{source, version};
                },
                main_queue());
    }
    auto current = ds->branch_by_id(source->id());
    if (!current) {
        throw morvenic::branch_not_found_exception(source->id());
    }
    return ds->log->load_snapshot(current).then(
        [current](std::shared_ptr<morvlog::snapshot> head) {
            return merge_source{current, head->version};
        },
        main_queue());
}

} // namespace

async::promise<void> dataset::merge(const std::string& branch_name, const std::optional<std::string>& version,
                                    const std::optional<std::string>& message)
{
    if (is_logging()) {
        auto args = icm::json::object({{"branch_name", icm::json(branch_name)}});
        if (version) {
            args.set("version", icm::json(*version));
        }
        if (message) {
            args.set("message", icm::json(*message));
        }
        debug_log::record(*this, "merge", std::move(args));
    }
    auto source =
        morvenic::branches(std::weak_ptr<const morvenic::dataset_view>(dataset_state_)).find_branch(branch_name);
    const auto held = container();
    if (source == held->branch()) {
        throw std::runtime_error("Cannot merge the branch into itself");
    }
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    const std::weak_ptr<morvenic::dataset_view> owner = source->owner();
    return fold_wal_barrier()
        .then([owner, source, version]() { return resolve_source(owner, source, version); }, main_queue())
        .then(
            [self](merge_source found) {
                return self->auto_commit().then([found = std::move(found)]() { return found; }, main_queue());
            },
            main_queue())
        .then(
            [self, message](merge_source found) {
                const auto ds = self->dataset_state_;
                const auto destination = self->container()->branch();
                auto t = ds->log->begin_forced_transaction(destination);
                t->message = message.value_or("Merged branch " + found.branch->name());
                return ds->log->commit(std::move(t))
                    .then(
                        [self, destination, found](std::string merge_commit) {
                            // The merge commit is stored now; should the record
                            // fail, the branch keeps a plain empty commit and a
                            // repeated merge writes both again.
                            auto op = std::make_unique<morvenic::impl::merge_branch_op>();
                            op->source = {found.branch->id(), found.version};
                            op->destination = {destination->id(), std::move(merge_commit)};
                            self->dataset_state_->stage(std::move(op));
                            return self->dataset_state_->commit(std::nullopt);
                        },
                        main_queue());
            },
            main_queue())
        .then([self]() { return self->container()->refresh().then([self](bool) {}, main_queue()); }, main_queue());
}

} // namespace morvenic_api
