#pragma once

#include <exception>
#include <string>

#include "base/exception.hpp"

namespace async {

// Base of the asynchronous runtime's errors.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// "The async operation was cancelled."
class operation_cancelled : public exception {
public:
    operation_cancelled();
    // Keeps the parameters of the error that caused the cancellation.
    explicit operation_cancelled(const base::exception& cause);
};

// "Cannot wait on the same thread": waiting for a task from the thread that
// would have to run it.
class wait_on_same_thread : public exception {
public:
    wait_on_same_thread();
};

// "The shared_promise has been already cancelled."
class shared_promise_cancelled : public exception {
public:
    shared_promise_cancelled();
};

// An `operation_cancelled` built from `cause`, as an exception pointer.
std::exception_ptr make_operation_cancelled(const base::exception& cause);

} // namespace async
