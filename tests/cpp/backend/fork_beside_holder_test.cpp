// Forks while other threads use the platform endpoint holder and the token
// providers: each child still sets the endpoint again (as every child that
// goes on running Python does) and reads the token.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "backend/token.hpp"
#include "support/fork_beside.hpp"

namespace {

struct holder_case {
    const char* name;
    std::function<bool()> use;
};

TEST(fork_beside_holder, children_forked_beside_holder_and_token_users_take_them)
{
    const std::string endpoint = "https://platform.example.test";
    auto& holder = backend::endpoint_holder();
    holder.set_endpoint(endpoint);
    const auto kept = backend::add_token_provider([] { return std::string("token-from-provider"); });
    const std::vector<holder_case> cases = {
        {"endpoint holder",
         [&] {
             // Releasing and making the client again is what a fork does.
             holder.release_client();
             holder.set_endpoint(holder.endpoint());
             return holder.endpoint() == endpoint;
         }},
        {"token providers",
         [] {
             const auto passing = backend::add_token_provider([] { return std::string(); });
             const bool found = backend::current_token() == "token-from-provider";
             backend::remove_token_provider(passing);
             return found;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> wrong{0};
        const auto outcome = test_support::fork_beside(
            [&] {
                if (!c.use()) {
                    wrong.fetch_add(1, std::memory_order_relaxed);
                }
            },
            c.use, 30);
        EXPECT_EQ(outcome.children, 30);
        EXPECT_EQ(outcome.failed, 0);
        EXPECT_EQ(wrong.load(), 0);
    }
    backend::remove_token_provider(kept);
    EXPECT_NE(holder.current_client(), nullptr);
}

} // namespace
