#include "base/atfork_handler.hpp"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>
#include <thread>

#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace base {

atfork_handler::~atfork_handler() = default;

std::any atfork_handler::prepare()
{
    return {};
}

void atfork_handler::parent(std::any) {}

void atfork_handler::child(std::any) {}

namespace {

struct prepared_entry {
    std::shared_ptr<atfork_handler> handler;
    std::any state;
};

struct atfork_registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<atfork_handler>> handlers;
    std::vector<prepared_entry> prepared;
};

atfork_registry* registry_instance = nullptr;

void on_prepare()
{
    auto& r = *registry_instance;
    std::vector<prepared_entry> prepared;
    {
        std::lock_guard lock(r.mutex);
        prepared.reserve(r.handlers.size());
        for (auto it = r.handlers.rbegin(); it != r.handlers.rend(); ++it) {
            if (auto handler = it->lock()) {
                prepared.push_back({std::move(handler), {}});
            }
        }
    }
    // The mutex is free while handlers run, so a handler may register others.
    for (auto& entry : prepared) {
        entry.state = entry.handler->prepare();
    }
    // Then it stays locked across the fork: a thread registering a handler
    // (every new fork-safe lock does) could otherwise be halfway through
    // changing the list when the fork copies it, and the child would inherit
    // a broken list. Released by on_parent and on_child.
    r.mutex.lock();
    r.prepared = std::move(prepared);
}

// Resumes the prepared handlers and hands back their references.
template <typename Resume>
std::vector<prepared_entry> resume_prepared(Resume resume)
{
    auto& r = *registry_instance;
    // Held since on_prepare, by this thread, which is the only thread of a
    // child.
    std::vector<prepared_entry> prepared = std::exchange(r.prepared, {});
    r.mutex.unlock();
    for (auto it = prepared.rbegin(); it != prepared.rend(); ++it) {
        std::any state = std::move(it->state);
        resume(*it->handler, std::move(state));
    }
    return prepared;
}

void on_parent()
{
    auto prepared = resume_prepared([](atfork_handler& h, std::any state) { h.parent(std::move(state)); });
    // A handler whose other owners let go of it during the fork would end
    // here, on the forking thread, which still holds whatever its caller
    // locked around fork() (the interpreter lock, for one). A destructor that
    // waits for worker threads that need that lock would then never return,
    // so the last references are given up on a thread of their own.
    std::vector<std::shared_ptr<atfork_handler>> last;
    for (auto& entry : prepared) {
        if (entry.handler.use_count() == 1) {
            last.push_back(std::move(entry.handler));
        }
    }
    prepared.clear();
    if (!last.empty()) {
        std::thread([held = std::move(last)]() mutable { held.clear(); }).detach();
    }
}

void on_child()
{
    resume_prepared([](atfork_handler& h, std::any state) { h.child(std::move(state)); });
}

atfork_registry& registry()
{
    static atfork_registry* const instance = [] {
        // Kept until exit and never destroyed: fork hooks cannot be removed.
        auto* r = new atfork_registry;
        registry_instance = r;
        if (const int rc = pthread_atfork(on_prepare, on_parent, on_child); rc != 0) {
            log_error(logger_names::root, "Error registering atfork handlers: {}", std::strerror(rc));
        }
        return r;
    }();
    return *instance;
}

} // namespace

void register_atfork_handler(std::weak_ptr<atfork_handler> handler)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.handlers, [](const auto& h) { return h.expired(); });
    r.handlers.push_back(std::move(handler));
}

namespace impl {

std::size_t atfork_registry_size()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.handlers.size();
}

} // namespace impl

} // namespace base
