#include "http/crypto_lifetime.hpp"

#include <openssl/crypto.h>

namespace http {

void keep_crypto_until_exit() noexcept
{
    // The first initialisation with this option decides for the process: no
    // exit handler is registered, and later default initialisations (the
    // transport's, the signers') find the decision made.
    static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)kept;
}

} // namespace http
