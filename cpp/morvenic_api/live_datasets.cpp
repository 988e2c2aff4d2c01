#include "morvenic_api/live_datasets.hpp"

#include "morvenic_api/weak_list.hpp"

namespace morvenic_api::live_datasets {

namespace {

weak_list<dataset>& instance()
{
    // Never destroyed: handles may be released by threads that outlive
    // static destruction.
    static auto* list = new weak_list<dataset>();
    return *list;
}

} // namespace

void add(const std::shared_ptr<dataset>& handle) { instance().add(handle); }

std::vector<std::shared_ptr<dataset>> alive() { return instance().alive(); }

} // namespace morvenic_api::live_datasets
