// The branch members of the writable dataset facade: its branch table and
// the creation of branches from its branch.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvlog/commit/commit_file.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

// The facade behind a continuation's weak reference; the caller may have
// let it go while the continuation waited.
std::shared_ptr<dataset> still_there(const std::weak_ptr<dataset>& self)
{
    auto facade = self.lock();
    if (!facade) {
        throw morvenic::dataset_unavailable_exception();
    }
    return facade;
}

// The head version of the container's branch snapshot.
std::string head_version(const morvenic::data_container& c)
{
    const auto held = c.snapshot();
    if (!held) {
        throw morvenic::exception("The branch has no loaded version");
    }
    return held->version;
}

// The call as the operation recorder keeps it, once per branch asked for.
void record_creation(dataset& facade, const std::string& name, const std::string& version)
{
    if (facade.is_logging()) {
        debug_log::record(facade, "create_branch",
                          icm::json::object({{"name", icm::json(name)}, {"version", icm::json(version)}}));
    }
}

} // namespace

std::shared_ptr<morvenic_api::branches> dataset::branches()
{
    return std::make_shared<morvenic_api::branches>(std::weak_ptr<morvenic::dataset>(dataset_state_));
}

async::promise<branch> dataset::create_branch(const std::string& name, const std::string& version)
{
    record_creation(*this, name, version);
    morvenic::impl::check_branch_name(name);
    // A version id starts with the ten digits of its commit id. A branch
    // from a version the branch never had could not be opened: nothing is
    // written for it.
    (void)morvlog::parse_commit_id(std::string_view(version).substr(0, 10));
    std::weak_ptr<dataset> self = std::static_pointer_cast<dataset>(shared_from_this());
    return check_version(version).then(
        [self, name, version]() { return still_there(self)->create_branch_at(name, version); }, main_queue());
}

async::promise<branch> dataset::create_branch_at(const std::string& name, const std::string& version)
{
    morvenic::impl::check_branch_name(name);
    auto ds = morvenic::impl::lock_dataset_for_write(std::weak_ptr<morvenic::dataset>(dataset_state_));
    auto base_id = container()->branch()->id();
    return morvenic::impl::create_branch(std::move(ds), std::move(base_id), version, name)
        .then([](std::shared_ptr<morvenic::branch> made) { return branch(std::move(made)); });
}

async::promise<branch> dataset::create_branch(const std::string& name)
{
    // Refused before anything is folded or committed for it.
    morvenic::impl::check_branch_name(name);
    std::weak_ptr<dataset> self = std::static_pointer_cast<dataset>(shared_from_this());
    return fold_wal_barrier().then([self]() { return still_there(self)->auto_commit(); }).then([self, name]() {
        auto facade = still_there(self);
        const auto held = facade->container();
        const auto& c = *held;
        const std::string version = c.has_uncommitted_changes() ? std::string(uncommitted_marker) : head_version(c);
        record_creation(*facade, name, version);
        return facade->create_branch_at(name, version);
    });
}

} // namespace morvenic_api
