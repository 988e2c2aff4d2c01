#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvlog::impl {

// A span of the installed tracer, open while the holder lives. Without an
// installed tracer it does nothing.
class telemetry_span {
public:
    using attributes = std::vector<std::pair<std::string, std::string>>;
    // Starts a span and returns the object whose destruction ends it.
    using starter = std::function<std::shared_ptr<void>(const std::string& name, const attributes& attrs)>;

    telemetry_span(std::string name, attributes attrs);

    static void install(starter start);

private:
    std::shared_ptr<void> span_;
};

} // namespace morvlog::impl
