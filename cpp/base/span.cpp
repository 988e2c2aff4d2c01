/*
 * Times a stretch of work and logs its start and its single finish line. Construction records the
 * clock and the number of exceptions in flight. The destructor and `fail` both finish through
 * `end`, where `ended_` lets only the first call log.
 */
#include "base/span.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"

namespace base {

namespace {

std::int64_t wall_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

namespace impl {

std::string format_elapsed(std::int64_t elapsed_ns)
{
    // The division truncates, so 1999999 ns gives "1ms".
    return fmt::format("{}ms", elapsed_ns / 1000000);
}

} // namespace impl

logging_span_holder::logging_span_holder(std::string logger_name, std::string text)
    : logger_name_(std::move(logger_name))
    , text_(std::move(text))
    , start_ns_(wall_clock_ns())
    , exceptions_at_start_(std::uncaught_exceptions())
{
    log_debug(logger_name_, "{}... START", text_);
}

logging_span_holder::~logging_span_holder()
{
    // Comparing counts keeps a span created during unwinding from being marked failed by the older
    // exception.
    if (std::uncaught_exceptions() > exceptions_at_start_) {
        failed_ = true;
    }
    // Calls this class's `end`: a derived span has already ended itself.
    logging_span_holder::end();
}

void logging_span_holder::end()
{
    if (ended_) {
        return;
    }
    ended_ = true;
    log_debug(logger_name_, failed_ ? "{}... FAILED in {}" : "{}... DONE in {}", text_,
              impl::format_elapsed(wall_clock_ns() - start_ns_));
}

void logging_span_holder::fail()
{
    if (ended_) {
        return;
    }
    // Set before `end`, which chooses its wording by this flag.
    failed_ = true;
    end();
}

} // namespace base
