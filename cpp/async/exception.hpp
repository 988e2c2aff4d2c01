#pragma once

#include <exception>
#include <string>

#include "base/exception.hpp"

namespace async {

// Base of the asynchronous runtime's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

// "The async operation was cancelled."
class operation_cancelled : public exception {
public:
    operation_cancelled();
    // Keeps the parameters of the error that caused the cancellation.
    explicit operation_cancelled(const base::exception& cause);
};

// "Cannot wait on the same thread": waiting for a task from the thread that
// would have to run it.
BASE_EXCEPTION_TEXT(wait_on_same_thread, exception, "Cannot wait on the same thread");

BASE_EXCEPTION_TEXT(shared_promise_cancelled, exception, "The shared_promise has been already cancelled.");

// An `operation_cancelled` built from `cause`, as an exception pointer.
std::exception_ptr make_operation_cancelled(const base::exception& cause);

} // namespace async
