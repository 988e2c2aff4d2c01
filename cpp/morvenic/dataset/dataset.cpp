#include "morvenic/dataset/dataset.hpp"

#include <stdexcept>

#include "morvenic/container/data_container.hpp"

namespace morvenic {

using async::targets::here;

dataset::dataset(std::shared_ptr<morvlog::morvlog>&& log) : dataset_view(std::move(log)) {}

dataset::~dataset() = default;

async::promise<std::shared_ptr<dataset>> dataset::load_from_log(async::promise<std::shared_ptr<morvlog::morvlog>> log)
{
    return std::move(log).then(
        [](std::shared_ptr<morvlog::morvlog> opened) {
            auto ds = std::make_shared<dataset>(std::move(opened));
            return ds->from_snapshot().then([ds](bool) { return ds; }, here());
        },
        here());
}

async::promise<std::shared_ptr<dataset>> dataset::open_log(std::shared_ptr<storage::writer> writer)
{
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

async::promise<std::shared_ptr<data_container>> dataset::open_branch_container(const std::shared_ptr<dataset>& ds,
                                                                               const std::shared_ptr<branch>& b)
{
    if (b->link()) {
        throw std::runtime_error("Cannot checkout linked branch '" + b->name() +
                                 "' in writable mode. Linked branches are read-only. Please use open_read_only() to "
                                 "access this dataset.");
    }
    return data_container::create(b, ds->log)
        .then(
            [b](std::shared_ptr<data_container> opened) {
                opened->confirm_branch_identity(std::make_shared<const data_container::branch_name_source>(
                    [held = std::weak_ptr<branch>(b)]() -> std::string {
                        const auto alive = held.lock();
                        return alive ? alive->name() : std::string();
                    }));
                return opened;
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic
