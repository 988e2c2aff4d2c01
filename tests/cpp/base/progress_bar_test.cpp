/*
 * Checks a console progress bar down to its bytes: the text of its line, its width on screen, the
 * cursor moves that place it among other bars, and its time estimate. Most tests pass in the
 * terminal width, the number of lines and the moment, so neither clock nor terminal affects the
 * result. The last one captures real output, first through a terminal, then through a pipe, and
 * resets the shared count of lines in between.
 */
#include "base/progress_bar.hpp"

#include <cctype>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/captured_stdout.hpp"

namespace {

using namespace std::chrono_literals;

const std::string square = "\u25A0";

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// The columns a line takes on screen: control sequences and "\r" take none,
// every UTF-8 character takes one.
int screen_width(const std::string& bytes)
{
    int width = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The inner loop stops on the letter that ends the sequence and the outer ++i steps over
        // it, so "\x1b[3A" adds nothing.
        if (c == 0x1b) {
            while (i < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[i]))) {
                ++i;
            }
            continue;
        }
        // UTF-8 continuation bytes look like 10xxxxxx and are left out, so the three bytes of the
        // square count as one column.
        if (c != '\r' && (c & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

// The width must be at least s.size(), as the unsigned difference would otherwise wrap to a huge
// length.
std::string right_aligned(const std::string& s, std::size_t width)
{
    return std::string(width - s.size(), ' ') + s;
}

TEST(progress_bar_test, draws_the_line_of_its_fraction)
{
    base::progress_bar bar("Copying files", 0);
    EXPECT_EQ(bar.label(), "Copying files|");
    EXPECT_EQ(bar.fraction, 0.0f);
    // Without a terminal the line is 80 columns: 80 - 14 - 26 cells.
    const int cells = 40;
    struct row {
        float fraction;
        std::string percent;
        int filled;
        std::string time;
    };
    // Beside label and cells, 5 columns go to the percentage, 1 to the closing "|" and 20 to the
    // time. Percentage and cells round down: 0.255 gives 25% and, from 10.2, 10 cells. Fractions
    // outside 0 to 1 are drawn as the nearer end.
    const row table[] = {
        {0.0f, "  0%|", 0, "00:00<--:--"},     {0.255f, " 25%|", 10, "00:00<00:00"},
        {1.0f, "100%|", cells, "00:00<00:00"}, {1.5f, "100%|", cells, "00:00<00:00"},
        {-0.5f, "  0%|", 0, "00:00<--:--"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.fraction);
        bar.fraction = t.fraction;
        const auto text = bar.render_text(0, 0, bar.start());
        const auto expected = "\r" + bar.label() + t.percent + repeat(square, t.filled) +
                              std::string(static_cast<std::size_t>(cells - t.filled), ' ') + "|" +
                              right_aligned(t.time, 20) + "\x1b[K";
        EXPECT_EQ(text, expected);
        EXPECT_EQ(screen_width(text), 80);
    }
}

TEST(progress_bar_test, width_follows_the_terminal_within_bounds)
{
    base::progress_bar twenty(std::string(19, 'x'), 0);
    base::progress_bar long_label(std::string(99, 'y'), 0);
    base::progress_bar huge_label(std::string(1200, 'z'), 0);
    struct row {
        const base::progress_bar* bar;
        std::int32_t columns;
        int width;
    };
    // The rows fit a floor of the label plus 30 and a cap of 1000: 20 + 30 = 50 wins over 40
    // columns. A label of 1201 columns breaks the cap and still gets one cell.
    const row table[] = {
        {&twenty, 200, 200},
        {&twenty, 0, 80},
        {&twenty, 40, 50},
        {&twenty, 5000, 1000},
        {&long_label, 0, 130},
        {&long_label, 120, 130},
        {&huge_label, 0, 1201 + 26 + 1},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::to_string(t.bar->label().size()) + " " + std::to_string(t.columns));
        EXPECT_EQ(screen_width(t.bar->render_text(t.columns, 0, t.bar->start())), t.width);
    }
}

TEST(progress_bar_test, moves_to_its_line_among_the_bars_on_screen)
{
    struct row {
        std::int32_t line;
        std::int32_t lines;
        std::string before;
        std::string after;
    };
    // The cursor rests below the group, so a bar goes up by lines minus line and back down by as
    // much: 3 - 2 = 1. A line at or past the count moves nothing.
    const row table[] = {
        {0, 3, "\x1b[3A\r", "\x1b[K\x1b[3B"},
        {2, 3, "\x1b[1A\r", "\x1b[K\x1b[1B"},
        {3, 3, "\r", "\x1b[K"},
        {0, 0, "\r", "\x1b[K"},
        {5, 3, "\r", "\x1b[K"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::to_string(t.line) + " of " + std::to_string(t.lines));
        base::progress_bar bar("b", t.line);
        const auto text = bar.render_text(0, t.lines, bar.start());
        EXPECT_EQ(text.substr(0, t.before.size()), t.before);
        EXPECT_EQ(text.substr(text.size() - t.after.size()), t.after);
        EXPECT_EQ(text.substr(t.before.size(), 2), "b|");
    }
}

TEST(progress_bar_test, time_text_shows_hours_only_from_one_hour_on)
{
    struct row {
        std::chrono::nanoseconds elapsed;
        float fraction;
        std::string expected;
    };
    // Time left is elapsed * (1 - fraction) / fraction, cut to whole seconds: 30.5 s at 0.25
    // leaves 91.5 s, shown as 01:31. The half seconds keep float error from tipping a result into
    // the next second.
    const row table[] = {
        {0ns, 0.0f, "00:00<--:--"},
        {61500ms, 0.0f, "01:01<--:--"},
        {61500ms, 0.5f, "01:01<01:01"},
        {30500ms, 0.25f, "00:30<01:31"},
        {3661500ms, 0.5f, "01:01:01<01:01:01"},
        {3599500ms, 0.5f, "59:59<59:59"},
        {1800750ms, 1.0f / 3.0f, "30:00<01:00:01"},
        {10s, 1.0f, "00:10<00:00"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.expected);
        EXPECT_EQ(base::progress_bar::time_text(t.elapsed, t.fraction), t.expected);
    }
}

TEST(progress_bar_test, renders_at_terminal_width_on_a_terminal_and_80_columns_without)
{
    base::progress_bar bar(std::string(19, 'p'), 0);
    bar.fraction = 0.5f;
    bool was_terminal = false;
    const auto on_terminal = test_support::stdout_of(200, [&] {
        was_terminal = base::progress_bar::on_terminal();
        bar.render();
    });
    EXPECT_TRUE(was_terminal);
    EXPECT_EQ(on_terminal.substr(0, 1), "\r");
    EXPECT_EQ(screen_width(on_terminal), 200);
    EXPECT_EQ(on_terminal.substr(on_terminal.size() - 3), "\x1b[K");
    const int cells = 200 - 20 - 26;
    EXPECT_NE(on_terminal.find(" 50%|" + repeat(square, cells / 2) + std::string(cells / 2, ' ') + "|"),
              std::string::npos);

    // A group of bars opened on a terminal makes room for them first, and
    // each bar then moves up to its line and back down.
    const auto grouped = test_support::stdout_of(200, [&] {
        base::progress_bar::open_group(3);
        bar.render();
    });
    EXPECT_EQ(base::progress_bar::lines_on_screen(), 3);
    EXPECT_EQ(grouped.substr(0, 11), "\r\n\r\n\r\n\x1b[3A\r") << "the terminal turns each line break into CR LF";
    EXPECT_EQ(grouped.substr(grouped.size() - 4), "\x1b[3B");
    // The count of lines outlives the capture, so it is set back to 0 before the pipe is tried.
    test_support::stdout_of(200, [] { base::progress_bar::open_group(0); });

    bool pipe_is_terminal = true;
    const auto piped = test_support::stdout_of(0, [&] {
        pipe_is_terminal = base::progress_bar::on_terminal();
        base::progress_bar::open_group(2);
        bar.render();
    });
    EXPECT_FALSE(pipe_is_terminal);
    EXPECT_EQ(base::progress_bar::lines_on_screen(), 0) << "no group is opened without a terminal";
    EXPECT_EQ(piped.substr(0, 1), "\r") << "no line breaks were written";
    EXPECT_EQ(screen_width(piped), 80);
}

} // namespace
