#include "async/impl/failure_scope.hpp"

#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace async::impl {

namespace {

// A plain pointer: no thread ends with a destructor to run for it.
thread_local failure_scope* innermost = nullptr;

} // namespace

failure_scope::failure_scope(std::exception_ptr error) noexcept : error_(std::move(error)), outer_(innermost)
{
    innermost = this;
}

failure_scope::~failure_scope()
{
    innermost = outer_;
}

std::exception_ptr take_failure_in_flight() noexcept
{
    if (innermost == nullptr) {
        return nullptr;
    }
    innermost->delivered_ = true;
    return innermost->error_;
}

void log_undelivered(const std::exception_ptr& error, const char* where) noexcept
{
    // Out of memory the message itself may not be made: nothing is left to
    // tell then, and the thread goes on.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            base::log_error(base::logger_names::async, "Unexpected error in {}: {}", where, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            base::log_error(base::logger_names::async, "Unexpected error in {}", where);
        } catch (...) {
        }
    }
}

} // namespace async::impl
