// The run map in which columns record where each row's value is stored:
// setting keys next to, inside and between runs, whole-run inserts, and the
// datafile shares the entries hold.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/column/row_run_map.hpp"

namespace {

using morvenic::row_location;
using morvenic::row_run_map;
// Run first key -> the index field of each entry.
using run_layout = std::vector<std::pair<std::uint64_t, std::vector<std::int32_t>>>;

// The index map_of gives an entry is at least 0 for the small keys used here, so -1 marks the
// entry that set has written.
constexpr std::int32_t new_value = -1;

// Each call makes a record of its own, even for equal paths. The local pointer is moved into the
// datafile, so the result starts as the only owner; the use counts checked below depend on that.
morvenic_core::datafile file_named(const std::string& path)
{
    auto record = std::make_shared<morvenic_core::datafile::data>();
    record->path = path;
    return morvenic_core::datafile(std::move(record));
}

// Runs of the given first keys and lengths; each entry's index is its key.
row_run_map map_of(const std::vector<std::pair<std::uint64_t, std::int32_t>>& runs)
{
    row_run_map map;
    for (const auto& [first, length] : runs) {
        row_run_map::run_type entries;
        for (std::int32_t i = 0; i < length; ++i) {
            // As index and key agree, an entry that lands in the wrong slot shows up in the
            // layout: the run {10, 3} holds 10, 11, 12. First keys must fit in an int32 here.
            entries.push_back(row_location{file_named("f"), static_cast<std::int32_t>(first) + i});
        }
        // The end is the right position because every case lists its runs in ascending order, with
        // at least one free key between them.
        map.insert_run(map.runs.end(), first, std::move(entries));
        // insert_run leaves the row count to its caller, so the length is added by hand.
        map.size += static_cast<std::uint64_t>(length);
    }
    return map;
}

// Run boundaries are kept, so two touching runs compare unequal to one joined run even when their
// entries are the same.
run_layout layout_of(const row_run_map& map)
{
    run_layout out;
    for (const auto& [first, run] : map.runs) {
        std::vector<std::int32_t> indices;
        for (const auto& entry : run) {
            indices.push_back(entry.index);
        }
        out.emplace_back(first, std::move(indices));
    }
    return out;
}

struct set_case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::int32_t>> runs;
    std::uint64_t key;
    // False when the key was already present and only its value is replaced; the size must then
    // stay as it was.
    bool inserted;
    // The first key of the run holding the key afterwards.
    std::uint64_t run_first;
    run_layout expected;
};

// GoogleTest prints a failing parameter through this operator, which gives the case name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const set_case& c)
{
    return out << c.name;
}

class row_run_map_set : public ::testing::TestWithParam<set_case> {};

TEST_P(row_run_map_set, places_the_key)
{
    const auto& c = GetParam();
    auto map = map_of(c.runs);
    const auto size_before = map.size;
    // The returned position is a pair: an iterator to the run and the offset inside it. Key 13 in
    // the run that starts at 10 gives offset 3.
    const auto [position, inserted] = map.set(c.key, row_location{file_named("new"), new_value});
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(position.first->first, c.run_first);
    EXPECT_EQ(position.second, c.key - c.run_first);
    EXPECT_EQ(position.first->second[position.second].index, new_value);
    EXPECT_EQ(map.size, size_before + (c.inserted ? 1 : 0));
    // Comparing the whole layout also catches damage to neighbouring runs, which the checks on the
    // returned position would miss.
    EXPECT_EQ(layout_of(map), c.expected);
}

// In the gap case, key 13 extends 10..12 and then touches 14, so the second run's entries move
// behind it and its map entry goes away. In the last case a signed comparison would sort the key
// before 0, and key + 1 wraps to 0, the first key of the other run; the two must still stay apart.
// The names become test names, so they are unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    edges, row_run_map_set,
    ::testing::Values(set_case{"empty_map_gets_one_run", {}, 7, true, 7, {{7, {new_value}}}},
                      set_case{"filling_a_gap_of_one_joins_both_runs",
                               {{10, 3}, {14, 2}},
                               13,
                               true,
                               10,
                               {{10, {10, 11, 12, new_value, 14, 15}}}},
                      set_case{"the_key_before_a_run_rekeys_it", {{5, 3}}, 4, true, 4, {{4, {new_value, 5, 6, 7}}}},
                      set_case{"the_key_after_a_run_appends", {{5, 3}}, 8, true, 5, {{5, {5, 6, 7, new_value}}}},
                      set_case{"a_key_inside_a_run_replaces", {{5, 3}}, 6, false, 5, {{5, {5, new_value, 7}}}},
                      set_case{"a_lone_key_between_runs_gets_its_own",
                               {{0, 2}, {10, 2}},
                               5,
                               true,
                               5,
                               {{0, {0, 1}}, {5, {new_value}}, {10, {10, 11}}}},
                      set_case{"the_end_of_a_run_that_touches_the_next_merges",
                               {{0, 2}, {3, 2}},
                               2,
                               true,
                               0,
                               {{0, {0, 1, new_value, 3, 4}}}},
                      set_case{"the_key_before_a_run_with_a_gap_behind_prepends",
                               {{0, 1}, {3, 2}},
                               2,
                               true,
                               2,
                               {{0, {0}}, {2, {new_value, 3, 4}}}},
                      set_case{"keys_compare_as_unsigned",
                               {{0, 1}},
                               0xFFFF'FFFF'FFFF'FFFFull,
                               true,
                               0xFFFF'FFFF'FFFF'FFFFull,
                               {{0, {0}}, {0xFFFF'FFFF'FFFF'FFFFull, {new_value}}}}),
    [](const auto& info) { return info.param.name; });

TEST(row_run_map, insert_run_over_a_present_first_key_keeps_the_present_run)
{
    auto map = map_of({{3, 2}, {9, 1}});
    const auto file = file_named("dropped");
    std::weak_ptr<const morvenic_core::datafile::data> watched = file.record();
    row_run_map::run_type entries;
    entries.push_back(row_location{file, 100});
    entries.push_back(row_location{file, 101});
    // Key 3 belongs before 9, so the end passed here is only a hint and must not affect where the
    // key is looked up.
    auto present = map.insert_run(map.runs.end(), 3, std::move(entries));
    EXPECT_EQ(present->first, 3u);
    EXPECT_EQ(present->second[0].index, 3);
    EXPECT_EQ(map.size, 3u);
    EXPECT_EQ(map.runs.size(), 2u);
    // The one remaining owner is the local file; the two entries held two more shares before the
    // call.
    EXPECT_EQ(watched.use_count(), 1) << "the new entries are released";
}

TEST(row_run_map, a_replaced_location_releases_its_datafile)
{
    row_run_map map;
    std::weak_ptr<const morvenic_core::datafile::data> old_record;
    {
        auto old_file = file_named("old");
        old_record = old_file.record();
        map.set(0, row_location{old_file, 0});
        // The last use moves old_file, and the scope ends right after, so only the two rows still
        // own the record.
        map.set(1, row_location{std::move(old_file), 1});
    }
    // This is fatal on failure because the later counts are meaningless unless they start from
    // two.
    ASSERT_EQ(old_record.use_count(), 2);
    map.set(0, row_location{file_named("newer"), 0});
    EXPECT_EQ(old_record.use_count(), 1);
    const row_location copied{file_named("newest"), 1};
    map.set(1, copied);
    EXPECT_TRUE(old_record.expired()) << "the last share is gone with the last row that referred to it";
    EXPECT_EQ(map.find(1)->datafile->path, "newest");
    // The two owners are the local copied and row 1.
    EXPECT_EQ(copied.datafile.record().use_count(), 2) << "the copying form shares the datafile";
    EXPECT_EQ(map.size, 2u);
}

} // namespace
