/*
 * Builds and signs the assertion that a service account exchanges for an access token.
 * signed_jwt() writes the header and claims as JSON, encodes each with base64url(), signs the
 * joined text through sign_rs256() and appends the encoded signature. OpenSSL objects are held by
 * unique_ptr, so they are freed on the throwing paths too, and each failure with the key is thrown
 * as invalid_credentials.
 */
#include "gcs_client/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/base64.hpp"
#include "base/crypto_gate.hpp"
#include "gcs_client/errors.hpp"
#include "icm/json_wrapper/json.hpp"

namespace gcs_client {

namespace {

struct bio_free {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct key_free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct md_free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, key_free> load_key(std::string_view pem)
{
    // The BIO reads the caller's memory without copying it, so pem must stay valid until the key
    // is parsed. The length is passed because a string_view need not end in a null.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        throw invalid_credentials("Cannot read the service account's private key");
    }
    std::unique_ptr<EVP_PKEY, key_free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A valid PEM key of another type, such as an EC key, loads but is refused, since RS256 needs
    // RSA.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        throw invalid_credentials("The service account's private key is not a PEM RSA key");
    }
    return key;
}

} // namespace

std::string base64url(std::string_view bytes)
{
    // The bytes FB FF encode to "+/8=" in plain Base64 and leave here as "-_8".
    auto text = base::base64_encode(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (auto& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

std::string sign_rs256(std::string_view private_key_pem, std::string_view data)
{
    // Declared first, so it is destroyed last, after the key and the context.
    const base::crypto_use use;
    const auto key = load_key(private_key_pem);
    std::unique_ptr<EVP_MD_CTX, md_free> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With a null buffer the call only reports the largest signature size, 256 bytes for a
    // 2048-bit key. The second call writes the signature and sets the actual length, to which the
    // string is then cut.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1) {
        throw invalid_credentials("Cannot sign with the service account's private key");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        throw invalid_credentials("Cannot sign with the service account's private key");
    }
    signature.resize(length);
    return signature;
}

std::string signed_jwt(const jwt_claims& claims, std::string_view private_key_pem)
{
    // The claims count whole seconds, so fractions are dropped. With the default lifetime an iat
    // of 1000 gives an exp of 4600.
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(claims.issued_at.time_since_epoch()).count();
    const auto header = icm::json::object({{"alg", "RS256"}, {"typ", "JWT"}}).dump();
    const auto body = icm::json::object({{"iss", claims.issuer},
                                         {"scope", claims.scope},
                                         {"aud", claims.audience},
                                         {"iat", static_cast<long long>(iat)},
                                         {"exp", static_cast<long long>(iat + claims.lifetime.count())}})
                          .dump();
    auto text = base64url(header) + "." + base64url(body);
    // The signature covers exactly these encoded characters, so the text must not be built again
    // or changed after signing.
    const auto signature = sign_rs256(private_key_pem, text);
    return text + "." + base64url(signature);
}

} // namespace gcs_client
