/*
 * Loads the branch's snapshot and searches the operations of its commits for the arming one,
 * stopping at the first match.
 */
#include "morvenic_api/cleanup/gc_armed.hpp"

#include <string_view>

#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic_api {

async::promise<bool> is_gc_armed(std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<morvlog::branch> b)
{
    return log->load_snapshot(std::move(b))
        .then(
            [](std::shared_ptr<morvlog::snapshot> held) {
                for (const auto& c : held->commits) {
                    for (const auto& op : c->operations) {
                        // Compared as text, not by pointer. A snapshot without commits falls
                        // through to false.
                        if (op->type_name() == std::string_view("gcArmed")) {
                            return true;
                        }
                    }
                }
                return false;
            },
            async::targets::main_queue());
}

} // namespace morvenic_api
