#pragma once

// A thread that cuts a file at random places and writes the lost bytes
// back, for tests of readers beside it. A reader that saw wrong bytes it was
// told are good is excused only when a restore ran while it read: the page
// holding a cut reads zeros without a fault, and its reader may look again
// after the bytes are back. Restores are counted as they start and as they
// end, so a restore that has written the bytes back but is not counted yet
// still counts as running.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>

namespace test_support {

// The byte at `at` of a test file made from `seed`: no run of equal bytes,
// and no zeros in a row, so a cut's zeros never pass for the file's bytes.
inline std::uint8_t pattern_byte(std::uint64_t at, int seed)
{
    return static_cast<std::uint8_t>((at * 7 + static_cast<std::uint64_t>(seed) * 13 + 1) % 251);
}

// The first `size` bytes of that file.
inline std::string pattern(std::size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(pattern_byte(i, seed));
    }
    return bytes;
}

class cut_and_restore {
public:
    struct pauses {
        // How long the file stays cut.
        std::chrono::microseconds cut;
        // The quiet spell after a restore, and a random spread added to it.
        std::chrono::microseconds quiet;
        std::chrono::microseconds quiet_spread{0};
    };

    // `bytes` are what the file at `path` holds.
    cut_and_restore(const std::string& path, std::string bytes, pauses p)
        : bytes_(std::move(bytes))
        , writer_(::open(path.c_str(), O_WRONLY | O_CLOEXEC))
        , pauses_(p)
    {
        if (writer_ < 0) {
            ++failures_;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    cut_and_restore(const cut_and_restore&) = delete;
    cut_and_restore& operator=(const cut_and_restore&) = delete;

    ~cut_and_restore() { stop(); }

    // Ends the cuts, with the file whole again.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (writer_ >= 0) {
            ::close(writer_);
            writer_ = -1;
        }
    }

    // Taken before a read starts, for `restored_since`.
    std::uint64_t restores_ended() const { return ended_.load(); }

    // Whether a restore ran between a read's start, when `ended_before`
    // restores had ended, and now.
    bool restored_since(std::uint64_t ended_before) const { return started_.load() > ended_before; }

    // Cuts or restores the system refused: the test's own failure.
    int failures() const { return failures_.load(); }

private:
    void run()
    {
        std::mt19937_64 rng(7);
        const auto size = bytes_.size();
        while (!stop_.load()) {
            const auto cut = static_cast<std::size_t>(rng() % size);
            if (::ftruncate(writer_, static_cast<off_t>(cut)) != 0) {
                ++failures_;
            }
            std::this_thread::sleep_for(pauses_.cut);
            started_.fetch_add(1);
            if (::pwrite(writer_, bytes_.data() + cut, size - cut, static_cast<off_t>(cut)) !=
                static_cast<ssize_t>(size - cut)) {
                ++failures_;
            }
            ended_.fetch_add(1);
            const auto spread = static_cast<std::uint64_t>(pauses_.quiet_spread.count());
            std::this_thread::sleep_for(
                pauses_.quiet + std::chrono::microseconds(spread == 0 ? 0 : static_cast<std::int64_t>(rng() % spread)));
        }
    }

    const std::string bytes_;
    int writer_;
    const pauses pauses_;
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> ended_{0};
    std::atomic<int> failures_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace test_support
