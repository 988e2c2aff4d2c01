// The names of files that a local write is still renaming into place.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/local/local_files.hpp"

namespace {

// Checks the rule for telling temporary names apart: the path must end in .tmp. and exactly three
// dot-separated numbers, so a.tmp.1.2.3 counts, while two or four fields, an empty or non-numeric
// one, or a further path component do not.
TEST(temporary_names, only_the_names_a_write_in_progress_uses_count)
{
    // Ties the maker of names to their recognizer, so changing the format in only one fails here.
    EXPECT_TRUE(storage::impl::is_temporary_name(storage::impl::temporary_name("/data/_morvenic_log/_meta/next_base")));
    for (const auto& [path, expected] : std::vector<std::pair<std::string, bool>>{
             {"_morvenic_log/_meta/next_base.tmp.31328.5656876171176091126.24", true},
             {"a.tmp.1.2.3", true},
             {"_morvenic_log/_meta/next_base", false},
             {"data.tmp.1.2", false},
             {"data.tmp.1.2.3.4", false},
             {"data.tmp.1.x.3", false},
             {"data.tmp..1.2", false},
             {"data.tmp.1.2.3/inner", false},
             {"notes.tmp", false},
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(storage::impl::is_temporary_name(path), expected);
    }
}

} // namespace
