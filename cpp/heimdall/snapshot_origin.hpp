#pragma once

// A query reads a snapshot of its source that other queries may share
// (a container keeps one for every query that starts while nothing
// changes), while what the query ran on, and so what its result names as
// its source, belongs to that query alone. The pointer a query gets to the
// shared snapshot therefore owns a small object of its own beside it: the
// snapshot's origin, which answers for the description of the source. Views
// built over the pointer keep it (copies and casts of a shared pointer share
// its owner), so each result finds its own origin, whatever other queries
// took the same snapshot for.

#include <memory>

#include "heimdall/dataset_view.hpp"
#include "icm/json_wrapper/json.hpp"

namespace heimdall {

class snapshot_origin {
public:
    snapshot_origin() = default;
    snapshot_origin(const snapshot_origin&) = delete;
    snapshot_origin& operator=(const snapshot_origin&) = delete;
    virtual ~snapshot_origin();

    // The description of the source as the query read it: what reopens the
    // same rows (see `dataset_view::to_json`).
    [[nodiscard]] virtual icm::json to_json() const = 0;
};

// A pointer to `snapshot` owned by `origin`, which keeps the snapshot alive
// for as long as the pointer or a copy of it lives.
[[nodiscard]] std::shared_ptr<dataset_view> with_origin(dataset_view& snapshot,
                                                        std::shared_ptr<const snapshot_origin> origin);

// The origin the pointer was made with by `with_origin`, or null.
[[nodiscard]] const snapshot_origin* origin_of(const std::shared_ptr<const dataset_view>& view) noexcept;

// The view's description: its origin's when the pointer carries one, else
// its own `to_json`.
[[nodiscard]] icm::json description_of(const std::shared_ptr<const dataset_view>& view);

} // namespace heimdall
