/*
 * Encodes small sample videos whose frames have known colours, decodes chosen frames and compares
 * pixels with those colours. The cases cover stream information, frame order under several key
 * frame layouts, refused requests, and input that is damaged or no video at all. Output is one
 * buffer with the frames packed one after another in the order requested, which the two helpers
 * below allocate and check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/video/sample_video.hpp"
#include "video/exception.hpp"
#include "video/frame_decoder.hpp"

namespace {

using test_video::sample_options;

// Every frame of `out` (laid out as `frames` asks) shows the colours that
// frame was encoded with, on both halves.
void expect_frames(const std::vector<std::int64_t>& frames, const std::vector<std::uint8_t>& out,
                   const sample_options& o)
{
    // Worked out from the encoding options, three bytes a pixel, and not from the decoder, so a
    // wrong frame_bytes() shows as a size mismatch. 64 x 48 gives 9216 bytes.
    const std::size_t frame_bytes = static_cast<std::size_t>(o.width) * o.height * 3;
    ASSERT_EQ(out.size(), frames.size() * frame_bytes);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("position " + std::to_string(k) + ", frame " + std::to_string(frames[k]));
        const std::uint8_t* frame = out.data() + k * frame_bytes;
        const int f = static_cast<int>(frames[k]);
        // For 64 x 48 the points are row 24 at columns 16 and 48, the middle of each half, then
        // the first and the last pixel, which would show a picture that is shifted or cut off.
        EXPECT_TRUE(test_video::pixel_near(frame, o.width, o.height / 2, o.width / 4, test_video::left_colour(f)));
        EXPECT_TRUE(test_video::pixel_near(frame, o.width, o.height / 2, 3 * o.width / 4, test_video::right_colour(f)));
        EXPECT_TRUE(test_video::pixel_near(frame, o.width, 0, 0, test_video::left_colour(f)));
        EXPECT_TRUE(test_video::pixel_near(frame, o.width, o.height - 1, o.width - 1, test_video::right_colour(f)));
    }
}

// Sizes the buffer to exactly the frames asked for; an empty list gives an empty buffer.
std::vector<std::uint8_t> decode(video::frame_decoder& decoder, const std::vector<std::int64_t>& frames)
{
    std::vector<std::uint8_t> out(frames.size() * decoder.info().frame_bytes());
    decoder.decode(frames, out);
    return out;
}

TEST(frame_decoder, reports_the_stream_as_encoded)
{
    const sample_options o{.frames = 12, .width = 80, .height = 48, .fps = 10, .gop = 4, .b_frames = 2};
    const auto bytes = test_video::make_sample_video(o);
    video::frame_decoder decoder(bytes);
    const auto& info = decoder.info();
    EXPECT_EQ(info.width, 80u);
    EXPECT_EQ(info.height, 48u);
    EXPECT_EQ(info.num_frames, 12u);
    EXPECT_EQ(info.num_channels, 3u);
    EXPECT_DOUBLE_EQ(info.fps, 10.0);
    // Asserted because the next check divides by it. That check allows 0.11 s, just over the 0.1 s
    // one frame lasts at this rate.
    ASSERT_GT(info.time_base_den, 0);
    // Twelve frames at ten a second last 1.2 s.
    EXPECT_NEAR(static_cast<double>(info.duration) * info.time_base_num / info.time_base_den, 1.2, 0.11);
}

TEST(frame_decoder, delivers_every_selection_of_frames_in_the_order_asked)
{
    struct layout {
        const char* name;
        int gop;
        int b_frames;
    };
    const std::vector<layout> layouts = {{"only key frames", 1, 0},
                                         {"key frame every 4, two B-frames", 4, 2},
                                         {"one key frame, P-frames after", 100, 0},
                                         {"key frame every 5, three B-frames", 5, 3}};
    // Besides the plain run, these ask for jumps back, one frame several times, a single frame,
    // steps of three, the reverse order and nothing at all.
    const std::vector<std::vector<std::int64_t>> selections = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {11, 0, 6},    {3, 3, 3}, {7}, {1, 4, 7, 10},
        {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {5, 11, 2, 5}, {}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        const sample_options o{
            .frames = 12, .width = 64, .height = 48, .fps = 10, .gop = l.gop, .b_frames = l.b_frames};
        const auto bytes = test_video::make_sample_video(o);
        // One decoder serves all selections of a layout, so each starts from the state the one
        // before left behind: {11, 0, 6} comes right after the decoder has reached the last frame.
        video::frame_decoder decoder(bytes);
        ASSERT_EQ(decoder.info().num_frames, 12u);
        for (const auto& frames : selections) {
            SCOPED_TRACE(::testing::PrintToString(frames));
            expect_frames(frames, decode(decoder, frames), o);
        }
    }
}

TEST(frame_decoder, refuses_frames_outside_the_video_before_decoding)
{
    const auto bytes = test_video::make_sample_video({.frames = 6});
    video::frame_decoder decoder(bytes);
    // With six frames the valid numbers are 0 to 5. In {0, 7} the first is valid, so an output
    // left untouched shows that the whole list is checked before frame 0 is written.
    for (const std::vector<std::int64_t>& frames : std::vector<std::vector<std::int64_t>>{{6}, {-1}, {0, 7}}) {
        SCOPED_TRACE(::testing::PrintToString(frames));
        // The fill value marks bytes that the decoder has not written.
        std::vector<std::uint8_t> out(frames.size() * decoder.info().frame_bytes(), 0xAB);
        EXPECT_THROW(decoder.decode(frames, out), video::frame_out_of_range);
        EXPECT_EQ(out.front(), 0xAB);
    }
    // One byte too small for even a single frame; this is reported as a bad argument, not as a
    // fault of the video.
    std::vector<std::uint8_t> short_out(decoder.info().frame_bytes() - 1);
    EXPECT_THROW(decoder.decode(std::vector<std::int64_t>{0}, short_out), std::invalid_argument);
    // The decoder is still usable after refusals.
    expect_frames({5, 0}, decode(decoder, {5, 0}), {.frames = 6});
}

TEST(frame_decoder, refuses_bytes_that_are_no_video)
{
    const std::vector<std::vector<std::uint8_t>> inputs = {{},
                                                           {0},
                                                           std::vector<std::uint8_t>(4096, 0),
                                                           std::vector<std::uint8_t>(1000, 0xFF),
                                                           {'n', 'o', 't', ' ', 'a', ' ', 'v', 'i', 'd', 'e', 'o'}};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        EXPECT_THROW(video::frame_decoder{input}, video::invalid_video);
    }
}

// Damaged files: every cut and every flipped byte gives our error or a video
// that still decodes; never a crash or a read outside the buffer (this
// suite runs under AddressSanitizer).
TEST(frame_decoder, survives_truncated_and_mutated_files)
{
    const auto bytes = test_video::make_sample_video({.frames = 8, .width = 32, .height = 32});
    std::vector<std::vector<std::uint8_t>> damaged;
    // Each number is how many leading bytes are kept, from a bare start of the file to all but its
    // last byte.
    for (std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{40}, std::size_t{100},
                            bytes.size() / 4, bytes.size() / 2, bytes.size() - 100, bytes.size() - 1}) {
        damaged.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    // Spreads at most 97 positions over the file, and the + 1 keeps the step above zero for a file
    // under 97 bytes. For 5000 bytes the step is 52 and the positions run from 0 to 4992.
    const std::size_t step = bytes.size() / 97 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x7F}}) {
            auto copy = bytes;
            copy[at] = value;
            damaged.push_back(std::move(copy));
        }
    }
    int opened = 0;
    for (std::size_t k = 0; k < damaged.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k) + " of " + std::to_string(damaged[k].size()) + " bytes");
        // Only video::exception counts as an accepted refusal; another exception type leaves the
        // try block and fails the test.
        try {
            video::frame_decoder decoder(damaged[k]);
            // Counted before decoding, so a file that opens and then fails on its frames is
            // included.
            ++opened;
            const auto n = static_cast<std::int64_t>(decoder.info().num_frames);
            // The frame count is the one the damaged file reports. Last, first, then middle makes
            // the decoder go backwards and forwards again.
            std::vector<std::int64_t> frames = {n - 1, 0, n / 2};
            std::vector<std::uint8_t> out(frames.size() * decoder.info().frame_bytes());
            decoder.decode(frames, out);
        } catch (const video::exception&) {
        }
    }
    // Most single-byte changes land in the picture data and leave the file
    // readable: the table does reach the decoder, not only the demuxer.
    EXPECT_GT(opened, 0);
}

} // namespace
