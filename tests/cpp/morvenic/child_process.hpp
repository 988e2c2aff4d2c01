#pragma once

#include "support/child_process.hpp"

namespace morvenic_test {
using test_support::child;
using test_support::environment_list;
using test_support::passed_one;
using test_support::start_child;
using test_support::wait_child;
} // namespace morvenic_test
