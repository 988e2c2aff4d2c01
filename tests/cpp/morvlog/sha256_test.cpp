// The digest behind version ids, against the published SHA-256 test
// vectors, from one thread and from several at once (the digest's
// implementation is looked up once, by whichever thread asks first).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "morvlog/impl/sha256.hpp"

namespace {

std::string hex(const std::array<std::uint8_t, 32>& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

struct vector_case {
    const char* name;
    std::string message;
    const char* digest;
};

const std::vector<vector_case>& vectors()
{
    static const std::vector<vector_case> cases{
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return cases;
}

TEST(sha256, matches_the_published_vectors)
{
    for (const auto& c : vectors()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(morvlog::impl::sha256(c.message)), c.digest);
    }
}

TEST(sha256, threads_hashing_at_once_each_get_the_published_digests)
{
    constexpr int threads = 8;
    constexpr int rounds = 20;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> hashers;
    for (int t = 0; t < threads; ++t) {
        hashers.emplace_back([&wrong, t] {
            for (int r = 0; r < rounds; ++r) {
                // The million-byte message only once per thread: it is there
                // to overlap long digests with short ones.
                for (const auto& c : vectors()) {
                    if (c.message.size() > 1000 && r > 0) {
                        continue;
                    }
                    wrong[t] += hex(morvlog::impl::sha256(c.message)) != c.digest;
                }
            }
        });
    }
    for (auto& hasher : hashers) {
        hasher.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

} // namespace
