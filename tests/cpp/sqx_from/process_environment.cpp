// What the tests over committed datasets need of the process: the operation
// decoders and a general background queue for encodings and statistics.

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvlog/operations/registration.hpp"

namespace {

class from_environment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvenic::impl::register_operations();
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(2));
        }
    }
};

const auto* const installed = ::testing::AddGlobalTestEnvironment(new from_environment);

} // namespace
