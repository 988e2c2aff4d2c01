/*
 * Checks the console prompt that asks a user to accept a dataset's terms, and the shared slot that
 * holds an agreement callback. The prompt takes its streams as arguments, so string streams play
 * the user and capture the text. The slot test copies the callback on several threads while the
 * main thread replaces it, and leaves the slot empty at the end.
 */
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/terms_agreement.hpp"

namespace {

TEST(terms_prompt, prints_the_terms_and_accepts_only_the_datasets_name)
{
    std::istringstream in("mnist-train\n");
    std::ostringstream out;
    EXPECT_TRUE(base::console_terms_prompt("acme", "mnist-train", {"No resale.", "Cite us."}, in, out));
    const std::string dashes(16, '-');
    EXPECT_EQ(out.str(), "\n\nThe owner of the dataset you are trying to access requires that you agree to the "
                         "following terms first:\n\n" +
                             dashes + "\nDataset Owner: acme\nDataset Name: mnist-train\n" + dashes +
                             "\nTerms:\nNo resale.\nCite us.\n" + dashes +
                             "\nIn order to accept, please type the dataset's name (mnist-train) and press enter: \n");
    struct row {
        std::string dataset;
        std::string typed;
        bool accepted;
    };
    // The first word typed is compared, case included: leading blanks and further words do not
    // matter, but a full stop attached to the name does. A name with a blank in it cannot be
    // accepted this way, since just "two" of "two words" is compared. Input that ends at once is a
    // refusal.
    for (const auto& c : std::vector<row>{{"mnist-train", "   mnist-train and more\n", true},
                                          {"mnist-train", "MNIST-TRAIN\n", false},
                                          {"mnist-train", "mnist-train.\n", false},
                                          {"mnist-train", "", false},
                                          {"two words", "two words\n", false}}) {
        SCOPED_TRACE(c.typed);
        std::istringstream typed(c.typed);
        std::ostringstream ignored;
        EXPECT_EQ(base::console_terms_prompt("acme", c.dataset, {}, typed, ignored), c.accepted);
        if (c.typed.empty()) {
            EXPECT_NE(ignored.str().find("Terms:\n" + dashes), std::string::npos);
        }
    }
}

TEST(terms_prompt, the_slot_hands_out_copies_while_it_is_replaced)
{
    base::set_terms_agreement_callback(
        [](const std::string&, const std::string& d, const std::vector<std::string>&) { return d == "yes"; });
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&answered] {
            for (int i = 0; i < 1000; ++i) {
                // The thread holds its own copy, so the call below stays valid even if the slot is
                // emptied after this check.
                if (const auto cb = base::current_terms_agreement_callback()) {
                    answered += cb("o", "yes", {}) ? 1 : 0;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Even turns empty the slot and odd turns fill it, so the last one, 199, leaves a callback
        // in place.
        base::set_terms_agreement_callback(i % 2 == 0 ? base::terms_agreement_callback()
                                                      : [](const std::string&, const std::string& d,
                                                           const std::vector<std::string>&) { return d == "yes"; });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_GT(answered.load(), 0);
    base::set_terms_agreement_callback({});
    EXPECT_FALSE(base::current_terms_agreement_callback());
}

} // namespace
