/*
 * Checks the process-wide slot for the function that supplies the platform token: when it is
 * empty, when its function is replaced, even by itself, and when threads use it at once.
 * set_token_function fills the slot and platform_token calls what it holds. The slot outlives a
 * test, so the fixture empties it after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vek/token_function.hpp"

namespace {

// Counts the functions alive, so that a test sees when the slot destroys one.
struct tracked_token {
    std::shared_ptr<int> alive;
    std::string token;
    std::string operator()() const { return token; }
};

class token_function_test : public ::testing::Test {
protected:
    void TearDown() override { vek::set_token_function({}); }
};

TEST_F(token_function_test, an_empty_slot_gives_the_empty_token)
{
    vek::set_token_function({});
    EXPECT_EQ(vek::platform_token(), "");
}

TEST_F(token_function_test, installing_replaces_and_destroys_the_previous_function)
{
    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    vek::set_token_function(tracked_token{first, "first-token"});
    EXPECT_EQ(vek::platform_token(), "first-token");
    // One owner is the test and the other is the copy in the slot, so calling platform_token left
    // no further copy behind.
    EXPECT_EQ(first.use_count(), 2);

    vek::set_token_function(tracked_token{second, "second-token"});
    EXPECT_EQ(vek::platform_token(), "second-token");
    EXPECT_EQ(first.use_count(), 1) << "the replaced function is destroyed";

    vek::set_token_function({});
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(vek::platform_token(), "");
}

TEST_F(token_function_test, a_function_may_install_another_while_it_runs)
{
    // The running function replaces itself, so the slot must not hold a lock that installing needs
    // during the call, and the function must survive until it returns "current".
    vek::set_token_function([] {
        vek::set_token_function([] { return std::string("next"); });
        return std::string("current");
    });
    EXPECT_EQ(vek::platform_token(), "current");
    EXPECT_EQ(vek::platform_token(), "next");
}

TEST_F(token_function_test, readers_while_another_thread_installs_see_whole_tokens)
{
    vek::set_token_function([] { return std::string("a-token"); });
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        for (int i = 0; i < 2000; ++i) {
            vek::set_token_function([i] { return i % 2 == 0 ? std::string("b-token") : std::string("a-token"); });
        }
        // Set after the last install, so the readers keep asking for as long as functions are
        // being exchanged.
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto token = vek::platform_token();
                // Both tokens are valid at each moment; a mixed or empty text is what counts as
                // wrong.
                if (token != "a-token" && token != "b-token") {
                    ++wrong;
                }
            }
        });
    }
    installer.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
