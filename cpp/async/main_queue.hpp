#pragma once

#include <memory>

#include "async/impl/worker_core.hpp"
#include "async/queue.hpp"

namespace async {

// One dedicated thread, "MainQueueThread", for work that must be serialised:
// promise continuations, callbacks into Python, logging of errors.
class main_queue : public queue {
public:
    class impl;

    main_queue();
};

class main_queue::impl final : public queue::impl {
public:
    explicit impl(std::string name);
    ~impl() override;

    void child(std::any state) override;

    bool is_current_thread() const override;
    void wake_all() override;
    void push(::async::impl::task_record task) override;
    std::uint32_t pending_count() override;
    void clear() override;
    std::int32_t thread_count() override;
    bool detach(id_type& handle) override;
    std::int32_t priority(id_type& handle) override;
    void set_priority(id_type& handle, std::int32_t priority) override;
    void erase(id_type& handle) override;
    void erase_or_wait(id_type& handle) override;
    void wait(id_type& handle) override;

    void start();

private:
    using core = ::async::impl::worker_core;

    void run(std::shared_ptr<core> c);
    // The slot of the task of `handle`, or -1.
    std::int32_t find(id_type& handle, const core::lock_type& held) const;

    // What the thread works on; shared with the thread so that the queue may
    // be released by a task running on it.
    std::shared_ptr<core> core_ = std::make_shared<core>(0);
};

} // namespace async
