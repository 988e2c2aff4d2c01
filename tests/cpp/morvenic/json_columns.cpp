#include "json_columns.hpp"

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvlog/operations/registration.hpp"

namespace morvenic_test {

void install_json_columns()
{
    morvenic::impl::register_operations();
    morvenic::set_column_factory(nullptr);
    // Datafile encodings and statistics run on the general background queue.
    if (!async::general_bg_queue()) {
        async::set_general_bg_queue(async::bg_queue(4));
    }
}

} // namespace morvenic_test
