// The write-ahead-log barrier that index, merge, tag and branch requests run
// before they change the dataset.
#include "async/post_to_main_queue.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic_api/dataset/dataset.hpp"

namespace morvenic_api {

async::promise<void> dataset::fold_wal_barrier()
{
    return async::post_to_main_queue([c = container()]() -> async::promise<void> {
        if (!c->wal_read_enabled()) {
            return async::make_fulfilled_void();
        }
        return morvenic::impl::fold_staged_wal(c, true).then([](bool) {});
    });
}

} // namespace morvenic_api
