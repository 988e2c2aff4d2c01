/*
 * Draws labelled progress bars in a terminal by moving the cursor up to a bar's line, rewriting it
 * and moving back down. Opening a group reserves its lines and stores their number in one
 * process-wide counter. Each render then reads that counter, the terminal width and the clock, and
 * hands them to a text builder that does no output of its own.
 */
#include "base/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace base {

namespace {

std::atomic<std::int32_t> screen_lines{0};

constexpr std::string_view filled_cell = "\u25A0";
constexpr std::int32_t max_width = 1000;

void write_stdout(std::string_view bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // The bar's text holds no line break, so without the flush it could sit in the stream's buffer
    // unseen.
    std::fflush(stdout);
}

// The columns of the terminal on standard output; 0 when it has none.
std::int32_t terminal_columns()
{
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

void append_clock(std::string& out, std::int64_t hours, std::int64_t minutes, std::int64_t seconds)
{
    if (hours != 0) {
        fmt::format_to(std::back_inserter(out), "{:02}:", hours);
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}", minutes, seconds);
}

} // namespace

progress_bar::progress_bar(std::string_view label, std::int32_t line)
    : label_(std::string(label) + "|")
    , start_(std::chrono::system_clock::now())
    , line_(line)
{
}

std::int32_t progress_bar::lines_on_screen() noexcept
{
    return screen_lines.load(std::memory_order_relaxed);
}

void progress_bar::open_group(std::int32_t count)
{
    if (!on_terminal()) {
        return;
    }
    // The breaks leave the cursor just below the group, the position `render_text` counts upwards
    // from.
    write_stdout(std::string(static_cast<std::size_t>(std::max(count, 0)), '\n'));
    screen_lines.store(count, std::memory_order_relaxed);
}

bool progress_bar::on_terminal() noexcept
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void progress_bar::render() const
{
    write_stdout(render_text(terminal_columns(), lines_on_screen(), std::chrono::system_clock::now()));
}

std::string progress_bar::render_text(std::int32_t columns, std::int32_t lines,
                                      std::chrono::system_clock::time_point now) const
{
    const auto label_length = static_cast<std::int32_t>(label_.size());
    const std::int32_t up = lines - line_;
    std::string out;
    if (up < 1) {
        out += '\r';
    } else {
        fmt::format_to(std::back_inserter(out), "\x1b[{}A\r", up);
    }
    // 26 columns are fixed: 5 for the percentage, 1 for the closing bar, 20 for the times. A
    // 10-byte label on 80 columns leaves 44 cells.
    const std::int32_t width = columns <= 0 ? std::clamp(label_length + 30, 80, max_width)
                                            : std::min(std::max(label_length + 30, columns), max_width);
    out += label_;
    // A label longer than the widest line still leaves one cell.
    const std::int32_t cells = std::max(width - label_length - 26, 1);
    // A fraction outside 0..1 is drawn at the nearest end, never as a
    // negative run of cells.
    const float shown = std::clamp(fraction, 0.0f, 1.0f);
    const auto filled = static_cast<std::int32_t>(static_cast<float>(cells) * shown);
    fmt::format_to(std::back_inserter(out), "{:>3}%|", static_cast<std::int32_t>(std::floor(shown * 100.0f)));
    out.reserve(out.size() + static_cast<std::size_t>(filled) * filled_cell.size() +
                static_cast<std::size_t>(cells - filled) + 32);
    for (std::int32_t i = 0; i < filled; ++i) {
        out += filled_cell;
    }
    out.append(static_cast<std::size_t>(cells - filled), ' ');
    out += '|';
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    fmt::format_to(std::back_inserter(out), "{:>20}", time_text(elapsed, fraction));
    // Erases what a longer earlier drawing left to the right.
    out += "\x1b[K";
    if (up > 0) {
        fmt::format_to(std::back_inserter(out), "\x1b[{}B", up);
    }
    return out;
}

std::string progress_bar::time_text(std::chrono::nanoseconds elapsed, float fraction)
{
    const std::int64_t e = std::max<std::int64_t>(elapsed.count(), 0);
    std::string out;
    const std::int64_t hours = e / 3600000000000;
    // 3725 seconds give 1 hour, 62 - 60 = 2 minutes and 3725 - 3720 = 5 seconds: "01:02:05".
    append_clock(out, hours, e / 60000000000 - 60 * hours, e / 1000000000 - 60 * (e / 60000000000));
    out += '<';
    // Written as a negation so that NaN also ends here, before the division.
    if (!(fraction > 0.0f)) {
        out += "--:--";
        return out;
    }
    const float ef = static_cast<float>(e);
    // 90 seconds at 0.25 make 360 in total, so 270 remain: "01:30<04:30". A fraction above 1 would
    // give a negative rest, which is held at 0.
    const float r = std::max(ef / fraction - ef, 0.0f);
    const auto rh = static_cast<std::int64_t>(std::floor(r / 3.6e12f));
    const auto rm = static_cast<std::int64_t>(std::floor(r / 6e10f)) - 60 * rh;
    const auto rs = static_cast<std::int64_t>(std::floor(r / 1e9f)) - 3600 * rh - 60 * rm;
    append_clock(out, rh, rm, rs);
    return out;
}

} // namespace base
