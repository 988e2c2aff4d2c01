#pragma once

#include <ostream>
#include <string>
#include <vector>

// The golden translations, by family: each input with the text the
// translation must give. Shared by the golden tests, the damaged-text tables
// and the check that the engine parses every output.
namespace query_engine_test {

struct golden_case {
    std::string input;
    std::string expected;
};

struct golden_family {
    std::string name;
    std::vector<golden_case> cases;
};

const std::vector<golden_family>& golden_families();

// Names the family in test output instead of dumping its bytes.
inline void PrintTo(const golden_family& family, std::ostream* out)
{
    *out << family.name;
}

} // namespace query_engine_test
