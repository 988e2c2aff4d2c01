/*
 * Finds a view for a FROM name by asking the registry's openers one at a time. Each step asks one
 * opener and, on a refusal, records the reason and starts the next step from its continuation; the
 * promise of the later step settles that of the earlier one, so an answer travels back through the
 * chain to the caller. The continuations share one resolution object and keep it alive.
 */
#include "sqx/executor/open_query_source.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/continuation_target.hpp"
#include "sqx/compile/executor_errors.hpp"

namespace sqx {
namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// One resolution's state, shared by its steps, which run strictly one after
// another.
struct resolution {
    const query_source_registry* registry;
    std::string name;
    query_source_registry::parameters parameters;
    std::vector<std::string> refusals;
    // Openers numbered below this one are still to be asked.
    std::int32_t cursor;
};

std::string not_found_message(const resolution& r)
{
    std::string lines;
    for (std::size_t i = 0; i < r.refusals.size(); ++i) {
        lines += fmt::format("Source {}: {}\n", i + 1, r.refusals[i]);
    }
    return fmt::format("The query source - '{}', is not found or not supported. Errors from all sources:\n{}", r.name,
                       lines);
}

std::string refusal_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

async::promise<view_ptr> step(const std::shared_ptr<resolution>& r)
{
    auto next = r->registry->below(r->cursor);
    // No opener is left, or none was registered: the collected refusals become the error.
    if (!next) {
        return async::make_error_promise<view_ptr>(std::make_exception_ptr(source_not_found(not_found_message(*r))));
    }
    // Lowered before the call, so the step after a refusal asks an opener below this one and the
    // search comes to an end.
    r->cursor = next->first;
    auto offered = (*next->second)(r->name, r->parameters);
    auto [handle, answer] = async::make_promise_handle<view_ptr>();
    offered.then(
        [r, handle](async::result<view_ptr>&& result) {
            if (result.has_value()) {
                handle.set_value(std::move(result.value()));
                return;
            }
            // A cancel ends the search: it isn't recorded as a refusal and the next opener isn't
            // asked.
            if (result.is_cancelled()) {
                handle.cancel();
                return;
            }
            r->refusals.push_back(refusal_text(result.exception()));
            // An opener that throws while being called, rather than failing its promise, would
            // otherwise leave the handle unsettled; its exception becomes the answer.
            try {
                step(r).then(
                    [handle](async::result<view_ptr>&& later) { async::settle_with(handle, std::move(later)); },
                    async::targets::here());
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        },
        async::targets::main_queue());
    return std::move(answer);
}

} // namespace

async::promise<view_ptr> open_query_source(const query_source_registry& registry, const std::string& name,
                                           const query_source_registry::parameters& parameters)
{
    auto r = std::make_shared<resolution>(resolution{&registry, name, parameters, {}, registry.end_number()});
    return step(r);
}

} // namespace sqx
