#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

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

// Receives the body of a streamed request chunk by chunk, in the order
// received, on the thread that performs the request, together with the
// status of the answer. Returns false to end the transfer there.
using body_receiver = std::function<bool(std::int32_t status, std::string_view chunk)>;

// The status and headers of a streamed request (its body went to the
// receiver), and whether the receiver ended the transfer early.
struct streamed_response {
    response answer;
    bool stopped = false;
};

// Sends the request as `perform` does but hands the body to `receive`
// instead of keeping it; `max_response_bytes` does not apply, the receiver
// bounds what it keeps. A transfer the receiver ended is not a failure; an
// exception the receiver throws ends the transfer and propagates.
streamed_response perform_streamed(const request& r, const body_receiver& receive);

// The same, run as a task on `q` at the urgent priority; returns at once.
// Cancelling the promise before a worker takes the task keeps it off the
// network.
async::promise<response> perform_async(request r, const async::queue& q);

// On `default_queue()`.
async::promise<response> perform_async(request r);

// Runs the transport's process-wide start-up once; throws on failure.
// Every request does it itself; callers that must fail early call it.
void initialize_transport();

// The process's general background queue when the process services have
// published one, else a pool of four workers made on first use.
async::queue default_queue();

} // namespace http
