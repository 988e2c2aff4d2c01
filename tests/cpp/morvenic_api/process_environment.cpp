// What every dataset API test needs of the process: the operation decoders
// and a general background queue for datafile encodings and statistics.

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvlog/operations/registration.hpp"

namespace {

class dataset_api_environment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvenic::impl::register_operations();
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
    }
};

const auto* const installed = ::testing::AddGlobalTestEnvironment(new dataset_api_environment);

} // namespace
