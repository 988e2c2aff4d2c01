#include "morvenic/container/data_container.hpp"

#include "storage/local/open_file_cache.hpp"

namespace morvenic {

data_container_view::data_container_view(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                                         std::shared_ptr<morvlog::morvlog> log)
    : data_container_base(std::move(branch), std::move(version), std::move(log))
{
    // What an opened dataset reads is read from the files at their paths
    // now: a local datafile replaced or written again since another
    // container read it is opened afresh (see `storage::renew_file_checks`).
    // A query's snapshot of a container reads what its container read.
    storage::renew_file_checks();
}

data_container_view::~data_container_view() = default;

async::promise<std::shared_ptr<data_container_view>>
data_container_view::open(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                          std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<impl::datafile_reader_cache> readers)
{
    auto view = std::make_shared<data_container_view>(std::move(branch), std::move(version), std::move(log));
    if (readers) {
        view->share_reader_cache(std::move(readers));
    }
    return view->refresh().then([view](bool) { return view; }, async::continuation_target::any_thread());
}

std::shared_ptr<impl::data_container_base> data_container_view::base_handle()
{
    return std::shared_ptr<impl::data_container_base>(shared_from_this(), this);
}

std::shared_ptr<column_view> data_container_view::make_column(std::uint32_t id, const morvenic_core::type& column_type)
{
    return current_column_factory()->make_read_only(id, column_type, base_handle());
}

} // namespace morvenic
