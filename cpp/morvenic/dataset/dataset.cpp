/*
 * Opens a stored dataset for writing and hands out the writable containers of its branches. A
 * storage writer becomes a log, the log becomes a dataset, and the caller receives that dataset
 * only after its view has loaded, which the branch lookups of the container openers depend on.
 * Every container opener turns away linked branches first, then arranges for the opened container
 * to ask for its branch's current name. The unshared opener puts a one-time claim on the dataset
 * in front of that same path.
 */
#include "morvenic/dataset/dataset.hpp"

#include <stdexcept>

#include "morvenic/container/data_container.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic {

using async::targets::here;

dataset::dataset(std::shared_ptr<morvlog::morvlog>&& log) : dataset_view(std::move(log)) {}

dataset::~dataset() = default;

async::promise<std::shared_ptr<dataset>> dataset::load_from_log(async::promise<std::shared_ptr<morvlog::morvlog>> log)
{
    return std::move(log).then(
        [](std::shared_ptr<morvlog::morvlog> opened) {
            auto ds = std::make_shared<dataset>(std::move(opened));
            // The continuation captures `ds`, so the dataset stays alive while its view loads and
            // is yielded only afterwards; the flag that the load yields is dropped.
            return ds->from_snapshot().then([ds](bool) { return ds; }, here());
        },
        here());
}

async::promise<std::shared_ptr<dataset>> dataset::open_log(std::shared_ptr<storage::writer> writer)
{
    // Making the log can throw before there is a promise to fail, so the exception is turned into
    // a failed promise and callers see one kind of error.
    try {
        auto log = std::make_shared<morvlog::morvlog>(std::move(writer));
        return load_from_log(async::make_fulfilled_promise(std::move(log)));
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<dataset>>(std::current_exception());
    }
}

async::promise<std::shared_ptr<dataset>> dataset::open_on_writer(writer_promise writer)
{
    return std::move(writer).then([](std::shared_ptr<storage::writer> w) { return open_log(std::move(w)); }, here());
}

async::promise<std::shared_ptr<data_container>> dataset::open_branch_container(const std::shared_ptr<dataset>& ds,
                                                                               const std::string& branch_name)
{
    return open_branch_container(ds, morvenic::branches(ds).find_branch(branch_name));
}

namespace {

// Refuses a linked branch, before any storage access.
void require_writable_branch(const branch& b)
{
    if (b.link()) {
        throw std::runtime_error("Cannot checkout linked branch '" + b.name() +
                                 "' in writable mode. Linked branches are read-only. Please use open_read_only() to "
                                 "access this dataset.");
    }
}

// The opened container confirms before each commit that the branch still
// carries its name.
async::promise<std::shared_ptr<data_container>>
with_identity_check(async::promise<std::shared_ptr<data_container>> opened, const std::shared_ptr<branch>& b)
{
    return std::move(opened).then(
        [b](std::shared_ptr<data_container> container) {
            // Attached before the container is handed on, so no commit by its receiver can come
            // ahead of the name source.
            container->confirm_branch_identity(std::make_shared<const data_container::branch_name_source>(
                [held = std::weak_ptr<branch>(b)]() -> std::string {
                    // The container may outlive the branch object, hence the weak reference; once
                    // the branch is gone the name reads as empty.
                    const auto alive = held.lock();
                    return alive ? alive->name() : std::string();
                }));
            return container;
        },
        async::continuation_target::any_thread());
}

} // namespace

async::promise<std::shared_ptr<data_container>> dataset::open_branch_container(const std::shared_ptr<dataset>& ds,
                                                                               const std::shared_ptr<branch>& b)
{
    require_writable_branch(*b);
    return with_identity_check(data_container::create(b, ds->log), b);
}

async::promise<std::shared_ptr<data_container>> dataset::open_new_branch_container(const std::shared_ptr<dataset>& ds,
                                                                                   const std::string& branch_name)
{
    const auto b = morvenic::branches(ds).find_branch(branch_name);
    require_writable_branch(*b);
    return with_identity_check(data_container::create_on_new_branch(b, ds->log), b);
}

async::promise<std::shared_ptr<data_container>>
dataset::open_unshared_branch_container(const std::shared_ptr<dataset>& ds, const std::string& branch_name)
{
    // The exchange reads and clears the flag in one step, so of two simultaneous calls only one
    // sees true. The claim is spent even when the opening that follows fails.
    if (!ds->unshared_branch_available_.exchange(false)) {
        throw exception("Only the first container of a dataset made in a new store is held unshared");
    }
    return open_new_branch_container(ds, branch_name)
        .then(
            [](std::shared_ptr<data_container> container) {
                // Published with the container: the promise that hands it on
                // orders this store before the steps that read it.
                container->unshared_.store(true, std::memory_order_release);
                return container;
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic
