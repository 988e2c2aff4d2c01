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
    // What the tracer gives for one started span: the object whose
    // destruction ends it, and the call that makes it stop being the current
    // span of the thread that started it.
    struct started {
        std::shared_ptr<void> span;
        std::function<void()> leave_scope;
    };
    using starter = std::function<started(const std::string& name, const attributes& attrs)>;
    // Whether the installed tracer records the spans it is asked to start
    // now; one it does not record starts as nothing.
    using recording_probe = bool (*)() noexcept;

    telemetry_span(std::string name, attributes attrs);

    // Call on the thread that started the span before it goes on with other
    // work while the span stays open elsewhere (in a continuation), so that
    // nothing that thread starts next takes this span as its parent.
    void leave_scope() noexcept;

    // Installs the tracer; without a probe it records every span it starts.
    static void install(starter start, recording_probe recording = nullptr);

    // False when no tracer is installed or the installed one records
    // nothing now: a caller may then leave out work that only a recorded
    // span would show.
    static bool recording() noexcept;

private:
    started span_;
};

} // namespace morvlog::impl
