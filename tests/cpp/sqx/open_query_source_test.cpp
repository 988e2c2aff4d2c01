// Offering a FROM name to the registered openers, last registered first.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory_column.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/open_query_source.hpp"
#include "support/await_promise.hpp"

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using sqx::query_source_registry;

// What each opener does with the name it is offered.
enum class answer { refuse, refuse_later, accept, throw_now };

// Records the ids of the openers in the order they were asked. Openers may run on several threads,
// so add() takes the mutex, and whoever reads order directly has to hold it as well.
struct asked_log {
    std::mutex mutex;
    std::vector<int> order;
    void add(int i)
    {
        std::lock_guard guard(mutex);
        order.push_back(i);
    }
};

// The dataset has no columns because only its identity matters: the tests compare shared pointers,
// so a match means this very object came back.
view_ptr make_view()
{
    return std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{});
}

query_source_registry::source_opener opener(int id, answer a, std::shared_ptr<asked_log> log, view_ptr view)
{
    // Captures by copy, so the registry can keep the opener after the caller's variables are gone.
    // The log and the view stay shared through their pointers.
    return
        [=](const std::string& name, const query_source_registry::parameters& parameters) -> async::promise<view_ptr> {
            // Logged before the answer is chosen, so an opener that throws is still listed as
            // asked.
            log->add(id);
            // The suffix appears only if the parameters given to open_query_source reached this
            // opener.
            const std::string text =
                "opener " + std::to_string(id) + " refuses " + name + (parameters.count("token") ? " with token" : "");
            switch (a) {
            case answer::accept: return async::make_fulfilled_promise(view);
            case answer::throw_now: throw std::runtime_error(text);
            case answer::refuse:
                return async::make_error_promise<view_ptr>(std::make_exception_ptr(std::runtime_error(text)));
            case answer::refuse_later: break;
            }
            // Hands out a promise that another thread rejects, so the registry may meet it before
            // or after it fails. The thread is detached and can outlive this call, hence its own
            // copies of the handle and the text.
            auto [handle, later] = async::make_promise_handle<view_ptr>();
            std::thread([handle, text] {
                handle.set_exception(std::make_exception_ptr(std::runtime_error(text)));
            }).detach();
            // A structured binding is not moved implicitly by a return statement, so the move has
            // to be spelled out.
            return std::move(later);
        };
}

TEST(open_query_source, asks_the_last_registered_first_and_stops_at_the_first_view)
{
    struct case_type {
        const char* name;
        std::vector<answer> answers; // by registration number
        std::vector<int> asked;
        bool accepted;
        std::string message;
    };
    // The refusals follow in the order asked, not in registration order: with three openers,
    // Source 1 is opener 2. With no opener the head stands alone.
    const std::string head = "The query source - 'ds', is not found or not supported. Errors from all sources:\n";
    const std::vector<case_type> cases = {
        {"every opener refuses",
         {answer::refuse, answer::refuse_later, answer::refuse},
         {2, 1, 0},
         false,
         head + "Source 1: opener 2 refuses ds with token\nSource 2: opener 1 refuses ds with token\n"
                "Source 3: opener 0 refuses ds with token\n"},
        {"no opener", {}, {}, false, head},
        {"the newest accepts", {answer::refuse, answer::refuse, answer::accept}, {2}, true, ""},
        {"only the oldest accepts", {answer::accept, answer::refuse_later, answer::refuse}, {2, 1, 0}, true, ""},
        {"a later opener throws",
         {answer::refuse, answer::throw_now, answer::refuse},
         {2, 1},
         false,
         "opener 1 refuses ds with token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case, so that registration numbers start at 0 again.
        query_source_registry registry;
        auto log = std::make_shared<asked_log>();
        const auto view = make_view();
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // add() returns the registration number, which the test also uses as the opener's id
            // in the log and the messages.
            EXPECT_EQ(registry.add(opener(static_cast<int>(i), c.answers[i], log, view)), static_cast<int>(i));
        }
        auto opened = sqx::open_query_source(registry, "ds", {{"token", "t"}});
        if (c.accepted) {
            EXPECT_EQ(test_support::await(std::move(opened)), view);
        } else if (c.answers.size() > 1 && c.answers[1] == answer::throw_now) {
            // The later opener's exception arrives through the promise with its own type and text,
            // and ends the search: opener 0 is not asked. The size check keeps the case without
            // openers from reading answers[1].
            EXPECT_EQ(test_support::failure_text<std::runtime_error>(std::move(opened)), c.message);
        } else {
            EXPECT_EQ(test_support::failure_text<sqx::source_not_found>(std::move(opened)), c.message);
        }
        // An opener asked after a late refusal may have logged from another thread.
        std::lock_guard guard(log->mutex);
        EXPECT_EQ(log->order, c.asked);
    }
}

// The last registered opener is asked inside the call itself, so its exception comes straight out
// of open_query_source and no promise exists to carry it. No parameters are passed here, so the
// text has no token suffix.
TEST(open_query_source, a_first_opener_that_throws_leaves_the_call)
{
    query_source_registry registry;
    auto log = std::make_shared<asked_log>();
    registry.add(opener(0, answer::accept, log, make_view()));
    registry.add(opener(1, answer::throw_now, log, make_view()));
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { (void)sqx::open_query_source(registry, "x", {}); }),
              "opener 1 refuses x");
}

// Openers are added while other threads resolve names and copy the registry:
// every resolution sees a consistent set of openers (the accepting one,
// registered first, is always reached).
TEST(open_query_source, adds_while_resolutions_run)
{
    query_source_registry registry;
    auto log = std::make_shared<asked_log>();
    const auto view = make_view();
    // Registered before any thread starts, so it has number 0 and is asked last. A resolution
    // succeeds only if it gets through the refusing openers it sees.
    registry.add(opener(0, answer::accept, log, view));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the rest are
        // references to locals that outlive the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                registry.add(opener(1000 * (t + 1) + i, answer::refuse, log, view));
            }
        });
    }
    std::atomic<int> opened{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (test_support::await(sqx::open_query_source(registry, "x", {})) == view) {
                    ++opened;
                }
                // The count first, the end number after it: the end number
                // only grows, and the two arguments of a comparison macro are
                // read in no fixed order.
                const auto count = registry.sources().size();
                const auto end = static_cast<std::size_t>(registry.end_number());
                EXPECT_LE(count, end);
            }
        });
    }
    // The totals below are final only after the joins, which also end the use of the locals
    // captured by reference.
    for (auto& thread : threads) {
        thread.join();
    }
    // Three threads of 20 resolutions make 60. The registry ends with the first opener plus two
    // threads of 100, which is 201, and since nothing is removed the list is as long as the end
    // number.
    EXPECT_EQ(opened.load(), 60);
    EXPECT_EQ(registry.end_number(), 201);
    EXPECT_EQ(registry.sources().size(), 201U);
}

} // namespace
