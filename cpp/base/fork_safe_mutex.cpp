#include "base/fork_safe_mutex.hpp"

#include <any>
#include <mutex>

#include "base/atfork_handler.hpp"

namespace base {

class fork_safe_mutex::handler final : public atfork_handler {
public:
    std::any prepare() override
    {
        mutex.lock();
        return {};
    }
    void parent(std::any) override { mutex.unlock(); }
    // The forking thread, which took the lock in `prepare`, is the child's
    // only thread, so it is the owner that releases it.
    void child(std::any) override { mutex.unlock(); }

    std::mutex mutex;
};

fork_safe_mutex::fork_safe_mutex() : handler_(std::make_shared<handler>())
{
    register_atfork_handler(handler_);
}

fork_safe_mutex::~fork_safe_mutex() = default;

void fork_safe_mutex::lock() { handler_->mutex.lock(); }

bool fork_safe_mutex::try_lock() { return handler_->mutex.try_lock(); }

void fork_safe_mutex::unlock() { handler_->mutex.unlock(); }

} // namespace base
