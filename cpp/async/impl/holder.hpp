#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "async/impl/promise_state.hpp"

namespace async::impl {

// What every kind of promise implements. The state-backed kinds follow the
// rules of `promise_state.hpp`; composite kinds forward to their parts.
template <typename T>
class holder_ {
public:
    virtual ~holder_() = default;

    // Returns whether a result block was present.
    virtual bool cancel() = 0;
    virtual float progress() = 0;
    virtual void set_priority(std::int32_t priority) = 0;
    virtual bool is_cancelled() = 0;
    virtual bool has_exception() = 0;
    virtual bool is_ready() = 0;
    // Takes the result out: the value, or rethrows the exception.
    virtual T get() = 0;
    virtual void then(continuation_record<T> record) = 0;
    virtual void set_cleanup(cleanup_function cleanup) = 0;
    virtual bool has_cleanup() = 0;
};

// Binds a kind (a class with the operations above, not virtual) to the
// holder interface.
template <typename T, typename Kind>
class concrete_holder_ final : public holder_<T> {
public:
    template <typename... Args>
    explicit concrete_holder_(Args&&... args) : kind_(std::forward<Args>(args)...)
    {
    }

    bool cancel() override { return kind_.cancel(); }
    float progress() override { return kind_.progress(); }
    void set_priority(std::int32_t priority) override { kind_.set_priority(priority); }
    bool is_cancelled() override { return kind_.is_cancelled(); }
    bool has_exception() override { return kind_.has_exception(); }
    bool is_ready() override { return kind_.is_ready(); }
    T get() override { return kind_.get(); }
    void then(continuation_record<T> record) override { kind_.then(std::move(record)); }
    void set_cleanup(cleanup_function cleanup) override { kind_.set_cleanup(std::move(cleanup)); }
    bool has_cleanup() override { return kind_.has_cleanup(); }

    Kind& kind() noexcept { return kind_; }

    // Holders come and go with every promise: see `allocate_bytes`.
    static void* operator new(std::size_t size) { return allocate_bytes(size); }
    static void operator delete(void* p) noexcept { free_bytes(p); }

private:
    Kind kind_;
};

} // namespace async::impl
