// Forks while other threads open columns and take WAL sequences: each child
// still takes both, from where the parent had got to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "morvenic/column/column.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "support/fork_beside.hpp"

namespace {

// A factory of its own, so that a child can tell it from the standard one.
struct marked_factory final : morvenic::column_factory {
    std::shared_ptr<morvenic::column> make_writable(std::uint32_t, morvenic_core::type,
                                                    std::weak_ptr<morvenic::impl::data_container_base>,
                                                    std::uint32_t) override
    {
        return nullptr;
    }
    std::shared_ptr<morvenic::column_view> make_read_only(std::uint32_t, morvenic_core::type,
                                                          std::weak_ptr<morvenic::impl::data_container_base>) override
    {
        return nullptr;
    }
};

TEST(fork_beside_registries, children_forked_beside_factory_lookups_find_and_install_factories)
{
    const auto installed = std::make_shared<marked_factory>();
    morvenic::set_column_factory(installed);
    std::atomic<int> turn{0};
    std::atomic<int> wrong{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            if (turn.fetch_add(1, std::memory_order_relaxed) % 16 == 0) {
                morvenic::set_column_factory(installed);
            } else if (morvenic::current_column_factory() != installed) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [&] {
            if (morvenic::current_column_factory() != installed) {
                return false;
            }
            morvenic::set_column_factory(nullptr);
            return dynamic_cast<morvenic::standard_column_factory*>(morvenic::current_column_factory().get()) !=
                   nullptr;
        });
    morvenic::set_column_factory(nullptr);
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Sequences of one directory only grow; a child continues from the value
// the parent had reached when it forked, which the child cannot know
// exactly, so it checks that its own two come in order after the one the
// parent took last before the fork.
TEST(fork_beside_registries, children_forked_beside_wal_sequence_takers_take_sequences)
{
    const std::string directory = "fork-beside/wal";
    std::atomic<std::uint64_t> last{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            // Another directory too, so the map grows while the fork comes.
            (void)morvenic::impl::take_wal_sequence(directory + "-" + std::to_string(last.load() % 64));
            const auto taken = morvenic::impl::take_wal_sequence(directory);
            auto seen = last.load(std::memory_order_relaxed);
            while (seen < taken && !last.compare_exchange_weak(seen, taken, std::memory_order_relaxed)) {
            }
        },
        [&] {
            const auto floor = last.load(std::memory_order_relaxed);
            const auto first = morvenic::impl::take_wal_sequence(directory);
            const auto second = morvenic::impl::take_wal_sequence(directory);
            return first >= floor && second == first + 1;
        });
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
}

} // namespace
