#pragma once

namespace sqx::impl {

// Marks the calling thread as evaluating an expression over placeholder
// rows, which carry a dtype and a shape but no values (the shape bounds of a
// computed column are found this way). Functions the user registered, or a
// host provides, are not called while it lives: they may have side effects,
// and their results over rows that hold no values tell nothing. The mark is
// the thread's own, so no other thread sees it; scopes may nest.
class placeholder_evaluation {
public:
    placeholder_evaluation() noexcept;
    ~placeholder_evaluation();
    placeholder_evaluation(const placeholder_evaluation&) = delete;
    placeholder_evaluation& operator=(const placeholder_evaluation&) = delete;

private:
    bool outer_;
};

// Throws sqx::exception "User functions are not called over placeholder
// rows." while a placeholder_evaluation lives on the calling thread; the
// evaluation that made the placeholders catches it and learns nothing.
void refuse_placeholder_rows();

} // namespace sqx::impl
