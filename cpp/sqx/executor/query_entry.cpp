#include "sqx/executor/query_entry.hpp"

#include <exception>
#include <utility>

#include "base/logger_names.hpp"
#include "base/span.hpp"
#include "fmt/format.h"
#include "heimdall/exceptions.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/guard_view_promise.hpp"
#include "sqx/flow/parse_query.hpp"
#include "telemetry/span.hpp"

namespace sqx {
namespace {

std::shared_ptr<executor> make_executor(const std::string& text, bool parameters_allowed, view_ptr view,
                                        const options& opts, const query_parameters& parameters,
                                        std::string credentials_location)
{
    auto statement = impl::parse_query(text, parameters_allowed);
    const hsql::SelectStatement* root = statement.get();
    return executor::make(root, std::move(statement), text, std::move(view), opts, parameters,
                          std::move(credentials_location));
}

// Runs `f`; an expected failure becomes a failed promise holding a copy of
// its base class (the derived class is not kept).
template <typename T, typename F>
async::promise<T> guarded(F&& f)
{
    try {
        return f();
    } catch (const heimdall::exception& e) {
        return async::make_error_promise<T>(std::make_exception_ptr(heimdall::exception(e.message(), e.parameters())));
    } catch (const exception& e) {
        return async::make_error_promise<T>(std::make_exception_ptr(exception(e.message(), e.parameters())));
    }
}

std::map<std::string, std::string> span_attributes(const std::string& text)
{
    return {{"query", text}};
}

} // namespace

async::promise<view_ptr> query(const std::string& text, view_ptr view, options opts, const query_parameters& parameters,
                               std::string credentials_location)
{
    // The trace span covers the parse, the executor and the start of the
    // run; the log span lasts until the run's result has arrived.
    auto span = telemetry::start_span("sqx.query", span_attributes(text));
    return guarded<view_ptr>([&] {
        auto run =
            make_executor(text, false, std::move(view), opts, parameters, std::move(credentials_location))->run();
        auto log_span = std::make_unique<base::logging_span_holder>(std::string(base::logger_names::sqx),
                                                                    fmt::format("Running Query: '{}'", text));
        return impl::guard_view_promise(std::move(run), std::move(log_span));
    });
}

async::promise<view_ptr> query(const std::string& text, options opts, const query_parameters& parameters,
                               std::string credentials_location)
{
    auto span = telemetry::start_span("sqx.query", span_attributes(text));
    auto result = guarded<view_ptr>(
        [&] { return make_executor(text, false, nullptr, opts, parameters, std::move(credentials_location))->run(); });
    if (result.has_exception()) {
        // The span ends once the failure has passed through the chain; this
        // thread is free of it from here.
        telemetry::leave_scope(span.get());
        return impl::guard_view_promise(std::move(result), std::move(span));
    }
    return result;
}

async::promise<std::shared_ptr<executor>> prepare_query(const std::string& text, view_ptr view,
                                                        const query_parameters& parameters,
                                                        std::string credentials_location)
{
    return guarded<std::shared_ptr<executor>>([&] {
        return async::make_fulfilled_promise(
            make_executor(text, true, std::move(view), options{}, parameters, std::move(credentials_location)));
    });
}

} // namespace sqx
