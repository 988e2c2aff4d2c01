#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "support/eventually.hpp"

namespace test_support {

// Counts the reads that pass it, by the label of what was read, and those
// that start once the test noted that a cancel returned; once armed, it holds
// the first read of a holding column until the test lets it go. A column is
// read on the thread of the stage that asks for it, so the gate keeps that
// stage from going on until the cancel has come.
struct read_gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool entered = false;
    bool released = false;
    bool cancel_returned = false;
    std::map<std::string, int> reads;
    // The reads that started once the cancel had returned.
    int reads_after_cancel = 0;

    void pass(const std::string& label, bool holds)
    {
        std::unique_lock lock(mutex);
        ++reads[label];
        reads_after_cancel += cancel_returned ? 1 : 0;
        if (!holds || !armed || entered) {
            return;
        }
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, eventually_limit, [&] { return released; });
    }
    void pass(bool holds) { pass(std::string(), holds); }
    void arm()
    {
        std::lock_guard lock(mutex);
        armed = true;
    }
    bool wait_until_entered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, eventually_limit, [&] { return entered; });
    }
    void note_cancel_returned()
    {
        std::lock_guard lock(mutex);
        cancel_returned = true;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    int reads_of(const std::string& label)
    {
        std::lock_guard lock(mutex);
        return reads[label];
    }
    int reads_after_cancel_count()
    {
        std::lock_guard lock(mutex);
        return reads_after_cancel;
    }
};

} // namespace test_support
