#pragma once

#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "base/span.hpp"

namespace morvenic_api {

// A log span on the `morvenic` logger: "{}... START" now, "{}... DONE in {}"
// when it goes.
std::unique_ptr<base::logging_span_holder> make_span(std::string text);

// Ends `span` when `p` settles: done with a value, failed with an error or a
// cancellation. The result passes through unchanged. Without a span the promise is returned as it is.
template <typename T>
async::promise<T> attach_span(async::promise<T> p, std::unique_ptr<base::logging_span_holder> span)
{
    if (!span) {
        return p;
    }
    auto [handle, out] = async::make_promise_handle<T>();
    std::shared_ptr<base::logging_span_holder> held(std::move(span));
    p.then(
        [handle = handle, held](async::result<T>&& r) mutable {
            // The span ends before the outcome is handed on, so its line
            // comes before anything the waiting caller logs next.
            if (r.has_value()) {
                held->end();
            } else {
                held->fail();
            }
            async::settle_with(handle, std::move(r));
            held.reset();
        },
        async::continuation_target::any_thread());
    return std::move(out);
}

} // namespace morvenic_api
