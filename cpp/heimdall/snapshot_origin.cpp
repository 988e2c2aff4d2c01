#include "heimdall/snapshot_origin.hpp"

#include <utility>

namespace heimdall {

namespace {

// The owner of a `with_origin` pointer: releasing the last pointer lets the
// origin go (and the snapshot with it) at once, not when the last weak
// reference to the pointer's owner goes.
struct origin_owner {
    std::shared_ptr<const snapshot_origin> origin;

    void operator()(dataset_view*) noexcept { origin.reset(); }
};

} // namespace

snapshot_origin::~snapshot_origin() = default;

std::shared_ptr<dataset_view> with_origin(dataset_view& snapshot, std::shared_ptr<const snapshot_origin> origin)
{
    return {&snapshot, origin_owner{std::move(origin)}};
}

const snapshot_origin* origin_of(const std::shared_ptr<const dataset_view>& view) noexcept
{
    // The owner is reset only once no pointer is left, and the caller holds
    // one: reading it needs no lock.
    const auto* owner = std::get_deleter<origin_owner>(view);
    return owner != nullptr ? owner->origin.get() : nullptr;
}

icm::json description_of(const std::shared_ptr<const dataset_view>& view)
{
    if (const auto* origin = origin_of(view)) {
        return origin->to_json();
    }
    return view->to_json();
}

} // namespace heimdall
