#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One text bar of a long operation, drawn on standard output and redrawn in
// place with ANSI cursor control. The operation that owns the bars sets
// `fraction` and calls `render`; the bar takes no lock, so an owner that
// renders from several threads serialises the calls itself.
class progress_bar {
public:
    // Stores the label with "|" appended, the current time, fraction 0 and
    // the bar's line index among the bars drawn together.
    progress_bar(std::string_view label, std::int32_t line);

    // How many bar lines are on the screen, shared by the whole process.
    static std::int32_t lines_on_screen() noexcept;
    // Opens a group of `count` bars: on a terminal writes `count` line breaks
    // and sets the number of lines on screen; otherwise changes nothing.
    static void open_group(std::int32_t count);
    // True when standard output is a terminal.
    static bool on_terminal() noexcept;

    // Redraws the bar's line on standard output and flushes it.
    void render() const;

    // The bytes that `render` writes for a terminal of `columns` columns (0
    // when there is no terminal or it reports no size), with `lines` bar lines
    // on screen, at the time `now`.
    std::string render_text(std::int32_t columns, std::int32_t lines, std::chrono::system_clock::time_point now) const;

    // "mm:ss", or "hh:mm:ss" from one hour on: the elapsed time, "<", and the
    // time left estimated from the fraction ("--:--" while it is 0).
    static std::string time_text(std::chrono::nanoseconds elapsed, float fraction);

    const std::string& label() const noexcept { return label_; }
    std::chrono::system_clock::time_point start() const noexcept { return start_; }
    std::int32_t line() const noexcept { return line_; }

    // Progress from 0 to 1, written by the owner before it renders.
    float fraction = 0.0f;

private:
    std::string label_;
    std::chrono::system_clock::time_point start_;
    std::int32_t line_;
};

} // namespace base
