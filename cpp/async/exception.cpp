/*
 * Builds cancellation errors that carry one fixed message, whichever constructor is used.
 */
#include "async/exception.hpp"

namespace async {

namespace {
constexpr const char* cancelled_message = "The async operation was cancelled.";
} // namespace

operation_cancelled::operation_cancelled() : exception(cancelled_message) {}

// Only the parameters of `cause` are passed on, not its type or message.
operation_cancelled::operation_cancelled(const base::exception& cause)
    : exception(cancelled_message, cause.parameters())
{
}

std::exception_ptr make_operation_cancelled(const base::exception& cause)
{
    return std::make_exception_ptr(operation_cancelled(cause));
}

} // namespace async
