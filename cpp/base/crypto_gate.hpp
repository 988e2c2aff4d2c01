#pragma once

namespace base {

// The cryptographic library may tear itself down at process exit, while
// workers still hash or sign (a commit that a daemon thread started, say).
// Every direct use of it goes through a `crypto_use`: once the gate is closed
// at exit, a new use fails with a `base::exception` instead of calling into a
// library that has freed its state, and the closing waits for the uses
// already inside to leave.
class crypto_use {
public:
    // Throws base::exception once the process has begun to exit.
    crypto_use();
    ~crypto_use();
    crypto_use(const crypto_use&) = delete;
    crypto_use& operator=(const crypto_use&) = delete;
};

// Whether the gate has closed. A use that may last long (a network transfer
// whose TLS runs inside the library) looks at it while it waits and stops
// early, so that the closing's bounded wait sees it leave.
bool crypto_gate_closed() noexcept;

// Throws the base::exception a use meets once the gate has closed.
[[noreturn]] void throw_crypto_gate_closed();

// Registers, once per process, the exit handler that closes the gate. The
// handlers run in the reverse order of their registration, so calling this
// after the cryptographic library's first initialisation (which registers its
// own teardown) closes the gate before that teardown runs.
void close_crypto_gate_at_exit();

// Closes the gate now and waits, a bounded time, for the uses inside it.
void close_crypto_gate() noexcept;

} // namespace base
