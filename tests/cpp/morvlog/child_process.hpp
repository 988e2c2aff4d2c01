#pragma once

#include <cstdlib>
#include <string>

#include "support/child_process.hpp"

namespace morvlog_test {

// The value of the variable that tells a re-executed test binary which
// child role to play; empty in an ordinary run.
inline std::string child_role()
{
    const char* role = std::getenv("MORVLOG_TEST_CHILD");
    return role ? role : "";
}

using test_support::child;
using test_support::passed_one;
using test_support::start_child;
using test_support::wait_child;

} // namespace morvlog_test
