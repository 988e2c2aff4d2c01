#include "otlp/context.hpp"

#include <atomic>
#include <utility>

namespace otlp {

namespace detail {

// One entry of a thread's context stack. `context` and `below` never change
// after construction; `ended` may be set from any thread.
struct scope_node {
    scope_node(const span_context& c, std::shared_ptr<scope_node> b) : context(c), below(std::move(b)) {}

    span_context context;
    std::shared_ptr<scope_node> below;
    std::atomic<bool> ended{false};
};

} // namespace detail

namespace {

// Only the owning thread reads or replaces its top.
thread_local std::shared_ptr<detail::scope_node> top;

// Drops the ended entries at the top of the calling thread's stack.
void prune() noexcept
{
    while (top && top->ended.load(std::memory_order_acquire)) {
        top = top->below;
    }
}

} // namespace

span_context current_context() noexcept
{
    prune();
    return top ? top->context : span_context{};
}

context_scope::context_scope(const span_context& context)
{
    prune();
    node_ = std::make_shared<detail::scope_node>(context, top);
    top = node_;
}

context_scope& context_scope::operator=(context_scope&& other) noexcept
{
    if (this != &other) {
        end();
        node_ = std::move(other.node_);
    }
    return *this;
}

context_scope::~context_scope()
{
    end();
}

void context_scope::end() noexcept
{
    if (auto node = std::exchange(node_, nullptr)) {
        node->ended.store(true, std::memory_order_release);
        // On the thread that made the scope this restores the context below
        // it; elsewhere it only tidies that thread's own stack.
        prune();
    }
}

} // namespace otlp
