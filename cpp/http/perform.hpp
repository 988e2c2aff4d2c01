#pragma once

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "http/request.hpp"

namespace http {

// Sends the request on the calling thread and waits for the answer. Any
// status, 4xx and 5xx included, is a response; a transfer that produced no
// response throws `request_failed` with the transport's message, and a
// request that cannot be sent safely throws `invalid_request`. Safe to call
// from several threads at once. Header values are never logged.
response perform(const request& r);

// The same, run as a task on `q` at the urgent priority; returns at once.
// Cancelling the promise before a worker takes the task keeps it off the
// network.
async::promise<response> perform_async(request r, const async::queue& q);

// On `default_queue()`.
async::promise<response> perform_async(request r);

// The process's general background queue when the process services have
// published one, else a pool of four workers made on first use.
async::queue default_queue();

} // namespace http
