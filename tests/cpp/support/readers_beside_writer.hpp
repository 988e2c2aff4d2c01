#pragma once

// Readers on threads of their own while the calling thread writes: the shape
// of every test that holds what readers see against what a writer commits
// meanwhile.

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Runs `read(k, round)` in a loop on `readers` threads (k = 0..readers-1,
// round = 0, 1, ...) while `write()` runs on the calling thread; each reader
// goes on until the writer has returned and it has done at least
// `least_rounds` rounds, so that some rounds also see the last state. A
// round tells what it found wrong as a text, empty when nothing was; a
// reader stops at its first fault or exception. The readers are joined even
// when `write` throws, whose exception then leaves after them. One text per
// reader: its fault with the round it came in, its exception's text, or ""
// when every round was right.
template <class Read, class Write>
std::vector<std::string> readers_beside_writer(std::size_t readers, int least_rounds, const Read& read,
                                               const Write& write)
{
    std::atomic<bool> writing{true};
    std::vector<std::string> faults(readers);
    std::vector<std::thread> threads;
    threads.reserve(readers);
    for (std::size_t k = 0; k < readers; ++k) {
        threads.emplace_back([&, k] {
            try {
                for (int round = 0; writing.load() || round < least_rounds; ++round) {
                    auto fault = read(k, round);
                    if (!fault.empty()) {
                        faults[k] = fault + " in round " + std::to_string(round);
                        return;
                    }
                }
            } catch (const std::exception& e) {
                faults[k] = e.what();
            }
        });
    }
    std::exception_ptr failed;
    try {
        write();
    } catch (...) {
        failed = std::current_exception();
    }
    writing.store(false);
    for (auto& t : threads) {
        t.join();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
    return faults;
}

} // namespace test_support
