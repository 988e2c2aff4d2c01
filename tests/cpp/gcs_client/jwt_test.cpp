#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "gcs_client/errors.hpp"
#include "gcs_client/jwt.hpp"
#include "icm/json_wrapper/json.hpp"

namespace {

struct key_free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;

key_ptr new_key(int bits)
{
    return key_ptr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

std::string pem_of(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

bool verifies(EVP_PKEY* key, const std::string& data, const std::string& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string base64url_decode(std::string text)
{
    for (auto& c : text) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    return base::base64_decode(text);
}

TEST(jwt, base64_url_uses_the_url_alphabet_without_padding)
{
    struct row {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<row>{
             {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "-_-_"}, {"\x3e\x3f", "Pj8"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(gcs_client::base64url(c.in), c.out);
    }
}

TEST(jwt, assertion_is_signed_with_the_key_and_carries_the_claims)
{
    const auto key = new_key(2048);
    ASSERT_TRUE(key);
    const auto issued = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const auto jwt =
        gcs_client::signed_jwt({"sa@example.test", "scope-a", "http://127.0.0.1:1/token", issued}, pem_of(key.get()));
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    const auto header = icm::json::parse(base64url_decode(jwt.substr(0, first)));
    EXPECT_EQ(header["alg"].get_string(), "RS256");
    const auto claims = icm::json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)));
    EXPECT_EQ(claims["iss"].get_string(), "sa@example.test");
    EXPECT_EQ(claims["scope"].get_string(), "scope-a");
    EXPECT_EQ(claims["aud"].get_string(), "http://127.0.0.1:1/token");
    EXPECT_EQ(claims["iat"].get_int64(), 1700000000);
    EXPECT_EQ(claims["exp"].get_int64(), 1700003600);
    const auto signature = base64url_decode(jwt.substr(second + 1));
    EXPECT_TRUE(verifies(key.get(), jwt.substr(0, second), signature));
    // Another key does not verify it: the signature is the key's own.
    const auto other = new_key(2048);
    EXPECT_FALSE(verifies(other.get(), jwt.substr(0, second), signature));
}

TEST(jwt, unusable_keys_are_refused_without_echoing_them)
{
    const auto ec = key_ptr(EVP_EC_gen("P-256"));
    for (const std::string& pem :
         {std::string("-----BEGIN PRIVATE KEY-----\nc2VjcmV0a2V5\n-----END PRIVATE KEY-----\n"),
          std::string("secretkey"), pem_of(ec.get())}) {
        try {
            (void)gcs_client::sign_rs256(pem, "data");
            ADD_FAILURE() << "signed";
        } catch (const gcs_client::invalid_credentials& e) {
            EXPECT_EQ(std::string(e.what()).find("secretkey"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("PRIVATE"), std::string::npos);
        }
    }
}

} // namespace
