// What the tests over committed datasets need of the process: the operation
// decoders, a general background queue and the dataset opener of FROM.

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvenic_api/dataset/data_source.hpp"
#include "morvlog/operations/registration.hpp"

namespace {

class diff_environment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvenic::impl::register_operations();
        morvenic_api::register_data_source();
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(2));
        }
    }
};

const auto* const installed = ::testing::AddGlobalTestEnvironment(new diff_environment);

} // namespace
