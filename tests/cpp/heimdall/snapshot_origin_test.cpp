// A pointer to a shared snapshot that owns the origin of one query: its
// copies and casts answer for that origin, other pointers to the same view
// for the view itself, and the origin goes with the last pointer.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "heimdall/snapshot_origin.hpp"
#include "memory_dataset.hpp"

namespace {

class named_origin final : public heimdall::snapshot_origin {
public:
    named_origin(std::shared_ptr<heimdall::dataset_view> snapshot, std::string name)
        : snapshot_(std::move(snapshot))
        , name_(std::move(name))
    {
    }

    icm::json to_json() const override { return icm::json::object({{"origin", name_}}); }

private:
    std::shared_ptr<heimdall::dataset_view> snapshot_;
    std::string name_;
};

std::shared_ptr<heimdall::dataset_view> shared_snapshot()
{
    return std::make_shared<heimdall_test::memory_dataset>(
        std::vector<std::shared_ptr<heimdall_test::memory_column>>{});
}

std::shared_ptr<heimdall::dataset_view> taken_for(const std::shared_ptr<heimdall::dataset_view>& snapshot,
                                                  std::string name)
{
    return heimdall::with_origin(*snapshot, std::make_shared<const named_origin>(snapshot, std::move(name)));
}

TEST(snapshot_origin, each_pointer_answers_for_its_own_origin)
{
    const auto snapshot = shared_snapshot();
    const auto first = taken_for(snapshot, "first");
    const auto second = taken_for(snapshot, "second");
    EXPECT_EQ(first.get(), snapshot.get());
    EXPECT_EQ(second.get(), snapshot.get());
    EXPECT_EQ(heimdall::description_of(first).dump(), R"({"origin":"first"})");
    EXPECT_EQ(heimdall::description_of(second).dump(), R"({"origin":"second"})");
    // Copies and casts share the pointer's owner.
    const std::shared_ptr<heimdall::dataset_view> copy = first;
    const auto as_dataset = std::static_pointer_cast<heimdall_test::memory_dataset>(second);
    const std::shared_ptr<const heimdall::dataset_view> as_const = as_dataset;
    EXPECT_EQ(heimdall::description_of(copy).dump(), R"({"origin":"first"})");
    EXPECT_EQ(heimdall::description_of(as_const).dump(), R"({"origin":"second"})");
    // The view's own pointer, or one from its own share, has none.
    EXPECT_EQ(heimdall::origin_of(snapshot), nullptr);
    EXPECT_EQ(heimdall::origin_of(snapshot->shared_from_this()), nullptr);
    EXPECT_EQ(heimdall::description_of(snapshot).dump(), "{}");
}

TEST(snapshot_origin, the_origin_and_the_snapshot_go_with_the_last_pointer)
{
    auto snapshot = shared_snapshot();
    const std::weak_ptr<heimdall::dataset_view> snapshot_alive = snapshot;
    auto origin = std::make_shared<const named_origin>(snapshot, "only");
    const std::weak_ptr<const named_origin> origin_alive = origin;
    auto pointer = heimdall::with_origin(*snapshot, std::move(origin));
    snapshot.reset();
    // A weak reference to the pointer keeps neither alive.
    const std::weak_ptr<heimdall::dataset_view> pointer_watch = pointer;
    ASSERT_FALSE(snapshot_alive.expired());
    auto copy = pointer;
    pointer.reset();
    EXPECT_FALSE(origin_alive.expired());
    copy.reset();
    EXPECT_TRUE(origin_alive.expired());
    EXPECT_TRUE(snapshot_alive.expired());
    EXPECT_TRUE(pointer_watch.expired());
}

} // namespace
