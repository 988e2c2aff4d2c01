// Forks while other threads read the process-wide slots of this layer: each
// child still reads them and finds what the parent installed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/terms_agreement.hpp"
#include "base/trace_context.hpp"
#include "support/fork_beside.hpp"

namespace {

struct marked_snapshot final : base::trace_context_snapshot {
    explicit marked_snapshot(int mark) : mark(mark) {}
    base::trace_scope_token activate() override { return {}; }
    const int mark;
};

base::trace_context_provider provider_marking(int mark)
{
    return [mark]() -> base::trace_context_ptr { return std::make_shared<marked_snapshot>(mark); };
}

int captured_mark()
{
    const auto captured = base::capture_trace_context();
    const auto* snapshot = dynamic_cast<const marked_snapshot*>(captured.get());
    return snapshot == nullptr ? -1 : snapshot->mark;
}

TEST(trace_context, children_forked_beside_captures_and_installs_capture_through_the_provider)
{
    base::install_trace_context_provider(provider_marking(7));
    std::atomic<int> turn{0};
    std::atomic<int> wrong{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            // Now and then a thread installs the same provider again, so the
            // fork also meets the installing side holding the lock.
            if (turn.fetch_add(1, std::memory_order_relaxed) % 16 == 0) {
                base::install_trace_context_provider(provider_marking(7));
            } else if (captured_mark() != 7) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [] {
            if (captured_mark() != 7) {
                return false;
            }
            base::install_trace_context_provider(provider_marking(9));
            return captured_mark() == 9;
        });
    base::remove_trace_context_provider();
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(base::capture_trace_context(), nullptr);
}

// The callback answers whether the dataset's name is "agreed"; a child finds
// the parent's callback and installs one of its own.
TEST(terms_agreement, children_forked_beside_callback_lookups_find_and_install_callbacks)
{
    const auto agreeing_to = [](std::string name) {
        return [name](const std::string&, const std::string& dataset, const std::vector<std::string>&) {
            return dataset == name;
        };
    };
    base::set_terms_agreement_callback(agreeing_to("agreed"));
    const auto answers = [](const std::string& dataset) {
        const auto callback = base::current_terms_agreement_callback();
        return callback && callback("owner", dataset, {});
    };
    std::atomic<int> turn{0};
    std::atomic<int> wrong{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            if (turn.fetch_add(1, std::memory_order_relaxed) % 16 == 0) {
                base::set_terms_agreement_callback(agreeing_to("agreed"));
            } else if (!answers("agreed") || answers("other")) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [&] {
            if (!answers("agreed")) {
                return false;
            }
            base::set_terms_agreement_callback(agreeing_to("other"));
            return answers("other") && !answers("agreed");
        });
    base::set_terms_agreement_callback({});
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
