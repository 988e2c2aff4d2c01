#pragma once

// Small videos made for tests with FFmpeg's own mpeg4 encoder in an mp4
// container, written to memory. Every frame has a known content, so a test
// can check what it decodes against what was encoded.

#include <array>
#include <cstdint>
#include <vector>

namespace test_video {

struct sample_options {
    int frames = 10;
    int width = 64;
    int height = 48;
    int fps = 10;
    // Frames between key frames, and B-frames between reference frames: with
    // B-frames the packets come in another order than the frames.
    int gop = 4;
    int b_frames = 2;
};

using rgb = std::array<std::uint8_t, 3>;

// The colour of the left half of frame k; the right half has
// right_colour(k). Neighbouring frames differ by much more than the coding
// error.
rgb left_colour(int k) noexcept;
rgb right_colour(int k) noexcept;

// The mp4 file's bytes.
std::vector<std::uint8_t> make_sample_video(const sample_options& options = {});

// Whether pixel (y, x) of an RGB frame is within `tolerance` of `expected`
// in every channel.
bool pixel_near(const std::uint8_t* frame, int width, int y, int x, const rgb& expected, int tolerance = 12) noexcept;

} // namespace test_video
