#include "heimdall_common/deferred_rows.hpp"

#include <string>
#include <utility>

#include "heimdall_common/exceptions.hpp"

namespace heimdall_common {

deferred_rows::deferred_rows(std::size_t count, std::function<mapping()> make) : count_(count), make_(std::move(make))
{
}

const deferred_rows::mapping& deferred_rows::get() const
{
    std::call_once(once_, [this] {
        mapping made = make_();
        if (made.size() != count_) {
            throw exception("The selection lists " + std::to_string(made.size()) + " rows for " +
                            std::to_string(count_) + ".");
        }
        rows_ = std::move(made);
        // What the list was made from is no longer needed.
        make_ = nullptr;
    });
    return rows_;
}

} // namespace heimdall_common
