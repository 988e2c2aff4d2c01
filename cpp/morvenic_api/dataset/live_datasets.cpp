#include "morvenic_api/dataset/live_datasets.hpp"

#include <any>

#include "base/atfork_handler.hpp"
#include "morvenic_api/dataset/weak_list.hpp"

namespace morvenic_api::live_datasets {

namespace {

weak_list<dataset>& instance()
{
    // Never destroyed: handles may be released by threads that outlive
    // static destruction.
    static auto* list = new weak_list<dataset>();
    return *list;
}

// The handles a forked child inherits are the parent's: the threads that
// work for them are not in the child, and a look at one (the warning about
// uncommitted rows at exit, for one) could wait for a lock such a thread
// held. The child's list starts empty and holds the handles it makes.
class forget_in_child final : public base::atfork_handler {
public:
    void child(std::any) override { instance().forget_all(); }
};

std::shared_ptr<forget_in_child> register_forgetting()
{
    auto handler = std::make_shared<forget_in_child>();
    base::register_atfork_handler(handler);
    return handler;
}

// Made while the library loads, after the list and so after its lock: the
// lock is free again when the child handler runs.
[[maybe_unused]] auto* const list_made_at_load = &instance();
[[maybe_unused]] const auto forgetting = register_forgetting();

} // namespace

void add(const std::shared_ptr<dataset>& handle)
{
    instance().add(handle);
}

std::vector<std::shared_ptr<dataset>> alive()
{
    return instance().alive();
}

} // namespace morvenic_api::live_datasets
