/*
 * Keeps a per-thread flag that the scope object sets and restores and that the refusal check
 * reads.
 */
#include "sqx/compile/placeholder_evaluation.hpp"

#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

thread_local bool evaluating_placeholders = false;

} // namespace

placeholder_evaluation::placeholder_evaluation() noexcept : outer_(evaluating_placeholders)
{
    evaluating_placeholders = true;
}

placeholder_evaluation::~placeholder_evaluation()
{
    // Restores rather than clears, so an enclosing scope stays marked.
    evaluating_placeholders = outer_;
}

void refuse_placeholder_rows()
{
    if (evaluating_placeholders) {
        throw exception("User functions are not called over placeholder rows.");
    }
}

} // namespace sqx::impl
