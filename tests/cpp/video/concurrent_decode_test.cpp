/*
 * Runs eight threads that each build decoders over the same encoded bytes, decode three random
 * frames per round and check one pixel of each. The threads share the input buffer and two atomic
 * counters; decoder and output belong to a single round. Mismatches are counted in the workers and
 * judged once, after all have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "support/video/sample_video.hpp"
#include "video/exception.hpp"
#include "video/frame_decoder.hpp"

namespace {

// Many decoders over one shared buffer at once, as concurrent frame reads of
// one stored video make them: each must deliver its own frames intact.
TEST(concurrent_decode, decoders_of_one_video_run_on_many_threads)
{
    const test_video::sample_options o{.frames = 16, .width = 48, .height = 32};
    const auto bytes = test_video::make_sample_video(o);
    constexpr int threads = 8;
    constexpr int rounds = 6;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the worker starts.
        workers.emplace_back([&, t] {
            std::mt19937 engine(static_cast<unsigned>(t));
            // Both bounds are inclusive, hence frames - 1.
            std::uniform_int_distribution<std::int64_t> pick(0, o.frames - 1);
            ready.fetch_add(1);
            // Holds each worker until all eight have started, so that their decoding overlaps.
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            for (int r = 0; r < rounds; ++r) {
                video::frame_decoder decoder(bytes);
                std::vector<std::int64_t> frames = {pick(engine), pick(engine), pick(engine)};
                std::vector<std::uint8_t> out(frames.size() * decoder.info().frame_bytes());
                decoder.decode(frames, out);
                for (std::size_t k = 0; k < frames.size(); ++k) {
                    const auto* frame = out.data() + k * decoder.info().frame_bytes();
                    if (!test_video::pixel_near(frame, o.width, o.height / 2, o.width / 4,
                                                test_video::left_colour(static_cast<int>(frames[k])))) {
                        wrong.fetch_add(1);
                    }
                }
            }
        });
    }
    // The workers refer to locals of this test, so they must end before it reads `wrong` and
    // returns.
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
