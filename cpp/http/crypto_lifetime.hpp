#pragma once

namespace http {

// Keeps the crypto library's process-wide state alive until the process is
// gone. By default the library frees that state from an exit handler, while
// transport and signing workers may still be inside it: a process exiting
// with requests in flight then crashed in a worker. Must run before any other
// use of the library; this library runs it when it is loaded, and the
// transport's start-up calls it again (later calls do nothing).
void keep_crypto_until_exit() noexcept;

} // namespace http
