#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "base/fork_safe_mutex.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx {

// The process-wide openers of the names a query's FROM clause can hold.
// Each opener gets the next registration number, kept for the life of the
// process; the registry is never cleared. Any thread may add and look up at
// once: the map is reached only under its lock, and an opener is handed out
// as a shared reference so a call never runs under the lock.
class query_source_registry {
public:
    using parameters = std::map<std::string, std::string>;
    // Fails its promise (with a std::exception whose text the user sees) for
    // a name it does not take or cannot open.
    using source_opener =
        std::function<async::promise<std::shared_ptr<heimdall::dataset_view>>(const std::string&, const parameters&)>;
    using opener_ref = std::shared_ptr<const source_opener>;

    query_source_registry() = default;
    query_source_registry(const query_source_registry&) = delete;
    query_source_registry& operator=(const query_source_registry&) = delete;

    // Created on first use, destroyed at exit.
    static query_source_registry& instance();

    // Returns the number the opener was stored under.
    std::int32_t add(source_opener opener);
    // A copy of the openers by registration number.
    [[nodiscard]] std::map<std::int32_t, source_opener> sources() const;
    // The number the next opener will get: every opener has a lower one.
    [[nodiscard]] std::int32_t end_number() const;
    // The opener with the highest number below `number`, with that number.
    [[nodiscard]] std::optional<std::pair<std::int32_t, opener_ref>> below(std::int32_t number) const;

private:
    mutable base::fork_safe_mutex mutex_;
    std::map<std::int32_t, opener_ref> sources_;
    std::int32_t next_number_ = 0;
};

} // namespace sqx
