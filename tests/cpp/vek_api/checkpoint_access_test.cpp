// A former-format column always reads through a checkpoint: one made
// without it, or with one no dataset holds, is refused with the adapter's
// message instead of failing later on an empty checkpoint.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "vek/errors.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/unloaded_tensor.hpp"

namespace {

struct refused_column {
    const char* name;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
};

TEST(checkpoint_access, a_column_without_a_held_checkpoint_is_refused)
{
    const refused_column cases[] = {
        {"no checkpoint", nullptr},
        {"a checkpoint no dataset holds", std::make_shared<vek::dataset_checkpoint>()},
    };
    const std::function<void(const std::shared_ptr<vek::dataset_checkpoint>&)> makers[] = {
        [](const auto& c) { (void)std::make_shared<vek_api::tensor>("a", "a", nullptr, c); },
        [](const auto& c) {
            (void)std::make_shared<vek_api::unloaded_tensor>(vek::listed_tensor{"a", "a"}, c, 0);
        },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& make : makers) {
            try {
                make(c.checkpoint);
                ADD_FAILURE() << "made";
            } catch (const vek::invalid_operation& e) {
                EXPECT_STREQ(e.what(), "dataset checkpoint is null.");
            }
        }
    }
}

} // namespace
