// What the tests over stored datasets need of the process: the operation
// decoders and a general background queue for encodings and statistics.

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvlog/operations/registration.hpp"

namespace {

class stored_dataset_environment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvenic::impl::register_operations();
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
    }
};

const auto* const installed = ::testing::AddGlobalTestEnvironment(new stored_dataset_environment);

} // namespace
