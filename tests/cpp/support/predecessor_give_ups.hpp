#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/logger.hpp"

namespace test_support {

// Counts, while it lives, the waits for predecessor commits that ran out and
// gave up (each logs a warning): a commit that waited out the whole wait
// shows here however long the machine's load made it take, and a commit
// that found its predecessors does not.
class predecessor_give_ups {
public:
    predecessor_give_ups() : sink_(std::make_shared<sink>()) { base::logger_registry::add(sink_); }
    ~predecessor_give_ups() { base::logger_registry::remove(sink::sink_name); }
    predecessor_give_ups(const predecessor_give_ups&) = delete;
    predecessor_give_ups& operator=(const predecessor_give_ups&) = delete;

    int count() const { return sink_->given_up.load(); }

private:
    struct sink final : base::logger_adapter {
        static constexpr const char* sink_name = "test-support-predecessor-give-ups";
        std::string name() const override { return sink_name; }
        void log(int, const std::string&, const std::string& message) override
        {
            if (message.find("predecessor commits did not materialize") != std::string::npos) {
                given_up.fetch_add(1);
            }
        }
        std::atomic<int> given_up{0};
    };
    std::shared_ptr<sink> sink_;
};

} // namespace test_support
