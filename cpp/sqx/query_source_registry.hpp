#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx {

// The process-wide openers of the names a query's FROM clause can hold.
// Each opener gets the next registration number, kept for the life of the
// process; the registry is never cleared.
class query_source_registry {
public:
    using parameters = std::map<std::string, std::string>;
    using source_opener =
        std::function<async::promise<std::shared_ptr<heimdall::dataset_view>>(const std::string&, const parameters&)>;

    static query_source_registry& instance();

    // Returns the number the opener was stored under.
    std::int32_t add(source_opener opener);
    // A copy of the openers by registration number.
    [[nodiscard]] std::map<std::int32_t, source_opener> sources() const;

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, source_opener> sources_;
    std::int32_t next_id_ = 0;
};

} // namespace sqx
