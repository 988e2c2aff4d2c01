#include "base/crypto_gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/exception.hpp"

namespace base {

namespace {

// A use raises `users` before it looks at `closed`, and the closing raises
// `closed` before it looks at `users` (both sequentially consistent): either
// the use sees the gate closed, or the closing sees the use and waits for it.
std::atomic<int> users{0};
std::atomic<bool> closed{false};

// Long enough for any digest or signature, and for a transfer to see the
// gate closed (the transport looks at least about once a second) and leave;
// a use stuck beyond it is left.
constexpr auto longest_wait = std::chrono::seconds(2);

} // namespace

crypto_use::crypto_use()
{
    users.fetch_add(1);
    if (closed.load()) {
        users.fetch_sub(1);
        throw_crypto_gate_closed();
    }
}

crypto_use::~crypto_use()
{
    users.fetch_sub(1);
}

bool crypto_gate_closed() noexcept
{
    return closed.load();
}

void throw_crypto_gate_closed()
{
    throw exception("The process is exiting: cryptographic functions are no longer available.");
}

void close_crypto_gate() noexcept
{
    closed.store(true);
    const auto until = std::chrono::steady_clock::now() + longest_wait;
    while (users.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void close_crypto_gate_at_exit()
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { close_crypto_gate(); }); });
}

} // namespace base
