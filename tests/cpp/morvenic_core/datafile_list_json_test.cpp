/*
 * Checks the JSON text of a datafile list from both ends: lists built from small specs are
 * written, parsed and compared, and hand-made texts probe what the reader accepts or refuses. The
 * text holds one array or digit string per field, index-aligned with the paths, beside a single
 * format and an optional shared path prefix. The last tests hold datafiles_read_back, which takes
 * the files themselves, to the same result as writing and parsing, also when several threads call
 * it at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/datafile/datafile_list_json.hpp"
#include "morvenic_core/types/exceptions.hpp"

namespace {

using namespace morvenic_core;

const nd::type element_type(nd::dtype::uint8, icm::shape{-1, -1, 3});
// Every spec takes this format unless a test replaces it. Its arguments 0 and 1 come out in the
// JSON as a null "c" and an "s" of "png".
const datafile_format first_format = chunk_datafile_format{element_type, 0, 1, false};

column_statistics statistics_of(std::uint64_t rows)
{
    column_statistics s;
    s.row_count = rows;
    s.total_bytes = rows * 10;
    return s;
}

// The tests fill this by position, so the member order matters: in {"r/3", true, false,
// icm::shape{7}, 4, std::nullopt, 0, 500} the last two are offset and length. A member inserted in
// the middle would shift the existing initializers.
struct spec {
    std::string path;
    bool is_static = false;
    bool has_schema = false;
    icm::shape shape = {};
    std::int32_t rows = 1;
    std::optional<column_statistics> statistics = std::nullopt;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    datafile_format format = first_format;
};

// Takes the fields a spec lacks from the index, so that neighbours differ and a value read into
// the wrong slot shows: i = 2 gives 102 bytes, header size 16 and checksum "etag2".
datafile make(const spec& s, std::size_t i)
{
    storage::resource_meta meta{s.path, 100 + i, std::chrono::system_clock::now(), "etag" + std::to_string(i)};
    nd::header_info info(s.shape, std::int32_t(i * 8), s.is_static, s.has_schema);
    if (s.statistics) {
        return datafile(std::move(meta), std::move(info), s.format, s.rows, *s.statistics, s.offset, s.length);
    }
    return datafile(std::move(meta), std::move(info), s.format, s.rows, s.offset, s.length);
}

std::vector<datafile> make_all(const std::vector<spec>& specs)
{
    std::vector<datafile> files;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        files.push_back(make(specs[i], i));
    }
    return files;
}

// Leaves out last_modified, which make takes from the clock and for which the list has no member.
// The format is held against first_format and not the original's, because a list stores one format
// for all its files.
void expect_same(const datafile& back, const datafile& original)
{
    EXPECT_EQ(back->path, original->path);
    EXPECT_EQ(back->checksum, original->checksum);
    EXPECT_EQ(back->bytes, original->bytes);
    EXPECT_EQ(back->is_static, original->is_static);
    EXPECT_EQ(back->has_schema, original->has_schema);
    EXPECT_EQ(back->header_size, original->header_size);
    EXPECT_EQ(back->shape, original->shape);
    EXPECT_EQ(back->size, original->size);
    EXPECT_EQ(back->statistics, original->statistics);
    EXPECT_EQ(back->file_offset, original->file_offset);
    EXPECT_EQ(back->file_length, original->file_length);
    EXPECT_EQ(back->format, first_format);
}

// Here paths holds what is left of each path once the prefix is cut off. A prefix of nullopt means
// that the "x" member must be absent, not that it is empty.
struct list_case {
    std::vector<spec> files;
    // Members besides the per-datafile arrays, checked by presence or value.
    std::optional<std::string> prefix;
    std::vector<std::string> paths;
    bool has_statistics = false;
    bool has_ranges = false;
};

// The prefix is cut by characters, not at a slash: "d/a" and "d/ab" share "d/a" and leave "" and
// "b", while a lone path becomes the prefix whole. One range is enough to bring in "fo" and "fl"
// for the whole list.
TEST(datafile_list_json, writes_the_compact_form_and_reads_it_back)
{
    const std::vector<list_case> cases = {
        {{{"col/ab/x1"}, {"col/ab/y2"}, {"col/cd/z3"}}, "col/", {"ab/x1", "ab/y2", "cd/z3"}, false, false},
        {{{"only/one"}}, "only/one", {""}, false, false},
        {{{"abc"}, {"xyz"}}, std::nullopt, {"abc", "xyz"}, false, false},
        {{{"d/a"}, {"d/ab", false, false, {}, 1, statistics_of(5)}}, "d/a", {"", "b"}, true, false},
        {{{"r/1", true, true, icm::shape::dynamic(), 2147483647},
          {"r/2", false, true, icm::shape{3, 4, 5, 6}, 0},
          {"r/3", true, false, icm::shape{7}, 4, std::nullopt, 0, 500}},
         "r/",
         {"1", "2", "3"},
         false,
         true},
        // More datafiles than a list keeps inline, flags, shapes, statistics
        // and ranges differing from one to the next.
        {{{"big/1", true},
          {"big/2", false, true, icm::shape{2}, 3, statistics_of(3)},
          {"big/3"},
          {"big/4", true, true, {}, 1, std::nullopt, 8, 16},
          {"big/5", false, false, icm::shape{9, 1}, 2},
          {"big/6", false, true, icm::shape{1, 2}, 5, statistics_of(5), 32, 64},
          {"big/7", true}},
         "big/",
         {"1", "2", "3", "4", "5", "6", "7"},
         true,
         true},
    };
    for (const auto& c : cases) {
        const auto files = make_all(c.files);
        const icm::json written = datafiles_to_json(files);
        const std::string text = written.dump();
        SCOPED_TRACE(text);
        // The comparison below is of ordered lists, so this is also the order in which members
        // must be written, with "x", "cs", "fo" and "fl" following the nine fixed ones.
        std::vector<std::string> keys = {"p", "c", "b", "st", "hs", "h", "s", "f", "n"};
        if (c.prefix) {
            keys.push_back("x");
            EXPECT_EQ(written["x"].get_string(), *c.prefix);
        }
        if (c.has_statistics) {
            keys.push_back("cs");
        }
        if (c.has_ranges) {
            keys.push_back("fo");
            keys.push_back("fl");
            EXPECT_EQ(written["fo"].size(), files.size());
            EXPECT_EQ(written["fl"].size(), files.size());
        }
        EXPECT_EQ(written.keys(), keys);
        ASSERT_EQ(written["p"].size(), c.paths.size());
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            EXPECT_EQ(written["p"].at(i).get_string(), c.paths[i]);
        }
        const auto back = datafiles_from_json(icm::parse_json(text));
        ASSERT_EQ(back.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            expect_same(back[i], files[i]);
        }
    }
}

TEST(datafile_list_json, writes_every_member_in_its_order_byte_for_byte)
{
    // The stored text of a block's datafiles: members in this order, the
    // shared path prefix apart, statistics and ranges only when present.
    struct text_case {
        std::vector<spec> files;
        std::string expected;
    };
    const std::string format = R"({"t":"1","d":{"t":{"t":{"d":"uint8"},"s":[-1,-1,3]},"c":null,"s":"png","is":false}})";
    // The numbers follow from the index in make: the second file has 101 bytes and header size 8.
    // A range on the second file alone gives "fo":[0,16] and "fl":[0,32], with zeros for the file
    // that has none.
    const std::vector<text_case> cases = {
        {{{"col/ab/x1"}, {"col/ab/y2", true, false, icm::shape{2, 3}, 4}},
         R"({"p":["x1","y2"],"c":["etag0","etag1"],"b":[100,101],"st":"01","hs":"00","h":[0,8],"s":[[],[2,3]],"f":)" +
             format + R"(,"n":[1,4],"x":"col/ab/"})"},
        {{{"one", false, true, icm::shape{5}, 7}},
         R"({"p":[""],"c":["etag0"],"b":[100],"st":"0","hs":"1","h":[0],"s":[[5]],"f":)" + format +
             R"(,"n":[7],"x":"one"})"},
        {{{"a"}, {"b", false, false, {}, 2, std::nullopt, 16, 32}},
         R"({"p":["a","b"],"c":["etag0","etag1"],"b":[100,101],"st":"00","hs":"00","h":[0,8],"s":[[],[]],"f":)" +
             format + R"(,"n":[1,2],"fo":[0,16],"fl":[0,32]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datafiles_to_json(make_all(c.files)).dump(), c.expected);
    }
}

TEST(datafile_list_json, statistics_are_null_where_absent_and_flags_are_digit_strings)
{
    // Character i of a flag string belongs to file i. The first and third are static, hence "101";
    // the second and third have a schema, hence "011".
    const auto files = make_all({{"a/1", true}, {"a/2", false, true, {}, 3, statistics_of(3)}, {"a/3", true, true}});
    const icm::json written = datafiles_to_json(files);
    EXPECT_TRUE(written["cs"].at(0).is_null());
    EXPECT_TRUE(written["cs"].at(1).is_object());
    EXPECT_TRUE(written["cs"].at(2).is_null());
    EXPECT_EQ(written["st"].get_string(), "101");
    EXPECT_EQ(written["hs"].get_string(), "011");
}

TEST(datafile_list_json, every_datafile_reads_back_with_the_first_format)
{
    auto specs = std::vector<spec>{{"m/1"}, {"m/2"}};
    // Only the second file differs in format. The list has one "f", filled from the first file, so
    // the v2 format is lost in the text.
    specs[1].format = chunk_datafile_format_v2{element_type};
    const auto back = datafiles_from_json(icm::parse_json(datafiles_to_json(make_all(specs)).dump()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1]->format, first_format);
}

// Builds a list of four datafiles with one member altered. A known key gets the new value, an
// empty value drops the member, and an unknown key such as "cs" is appended; two empty strings
// leave the list as it is. Values are pasted in as raw JSON, so strings bring their own quotes.
std::string list_text(const std::string& replace_key, const std::string& replace_value)
{
    std::vector<std::pair<std::string, std::string>> members = {
        {"p", R"(["a","b","c","d"])"},
        {"c", R"(["1","2","3","4"])"},
        {"b", "[1,2,3,4]"},
        {"st", R"("0110")"},
        {"hs", R"("0000")"},
        {"h", "[0,0,0,0]"},
        {"s", "[[],[],[],[]]"},
        {"f", datafile_format_to_json(first_format).dump()},
        {"n", "[1,1,1,1]"},
    };
    std::string text = "{";
    bool replaced = false;
    for (const auto& [key, value] : members) {
        std::string v = value;
        if (key == replace_key) {
            replaced = true;
            if (replace_value.empty()) {
                continue;
            }
            v = replace_value;
        }
        // The text starts as "{", so a size above 1 means that a member is already there. Testing
        // this instead of the loop position keeps the commas right when "p", the first member, is
        // dropped.
        text += fmt::format("{}\"{}\":{}", text.size() > 1 ? "," : "", key, v);
    }
    if (!replaced && !replace_value.empty()) {
        text += fmt::format(",\"{}\":{}", replace_key, replace_value);
    }
    return text + "}";
}

TEST(datafile_list_json, reads_lenient_members_as_written_by_older_versions)
{
    const auto flags = datafiles_from_json(icm::parse_json(list_text("", "")));
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_FALSE(flags[0]->is_static);
    EXPECT_TRUE(flags[1]->is_static);
    EXPECT_TRUE(flags[2]->is_static);
    EXPECT_FALSE(flags[3]->is_static);

    // A "cs" that is not an array is ignored; null and {} elements mean none.
    for (const std::string_view cs : {R"({"nc":1})", R"([null,{},{"nc":0,"tb":5,"rc":2}])"}) {
        const auto files = datafiles_from_json(icm::parse_json(list_text("cs", std::string(cs))));
        ASSERT_EQ(files.size(), 4u);
        // The third datafile is not checked here because the two texts differ on it: the object
        // gives it no statistics, the array gives it a record.
        EXPECT_FALSE(files[0].has_statistics());
        EXPECT_FALSE(files[1].has_statistics());
        EXPECT_FALSE(files[3].has_statistics());
    }
    const auto with_stats =
        datafiles_from_json(icm::parse_json(list_text("cs", R"([null,{},{"nc":0,"tb":5,"rc":2}])")));
    EXPECT_TRUE(with_stats[2].has_statistics());
    EXPECT_EQ(with_stats[2]->statistics.total_bytes, 5u);

    // An "s" that is not an array gives no shapes.
    const auto shapeless = datafiles_from_json(icm::parse_json(list_text("s", "7")));
    ASSERT_EQ(shapeless.size(), 4u);
    EXPECT_EQ(shapeless[0]->shape.ndim(), 0u);

    // A "p" that is not an array gives no datafiles.
    EXPECT_TRUE(datafiles_from_json(icm::parse_json(list_text("p", "{}"))).empty());
}

TEST(datafile_list_json, refuses_missing_short_and_mistyped_members)
{
    // Each of the nine fixed members is dropped in turn. "x", "cs", "fo" and "fl" are not among
    // them, since a list without those is valid.
    for (const std::string_view key : {"p", "c", "b", "st", "hs", "h", "s", "f", "n"}) {
        try {
            (void)datafiles_from_json(icm::parse_json(list_text(std::string(key), "")));
            ADD_FAILURE() << key;
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Key not found") << key;
        }
    }
    // A range needs both halves: "fo" without "fl" is refused, though a list may lack the two
    // together.
    try {
        (void)datafiles_from_json(icm::parse_json(list_text("fo", "[0,0,0,0]")));
        ADD_FAILURE();
    } catch (const icm::exception& e) {
        EXPECT_STREQ(e.what(), "Key not found");
    }

    // Fields shorter than the path list are reported, never read past.
    struct short_field {
        std::string key;
        std::string value;
        std::string message;
    };
    // Lengths are measured against the four entries of "p". A member that is no array, such as
    // "b":5, counts as 0 entries, and "st" counts its characters, so "01" has 2.
    const std::vector<short_field> shorts = {
        {"c", R"(["1","2","3"])", "Datafile list field 'c' has 3 entries, expected 4"},
        {"b", "5", "Datafile list field 'b' has 0 entries, expected 4"},
        {"st", R"("01")", "Datafile list field 'st' has 2 entries, expected 4"},
        {"n", "[1]", "Datafile list field 'n' has 1 entries, expected 4"},
        {"s", "[[]]", "Datafile list field 's' has 1 entries, expected 4"},
    };
    for (const auto& s : shorts) {
        try {
            (void)datafiles_from_json(icm::parse_json(list_text(s.key, s.value)));
            ADD_FAILURE() << s.key;
        } catch (const morvenic_core::exception& e) {
            EXPECT_EQ(std::string(e.what()), s.message);
        }
    }

    // The number of entries is right in these, and one value or the member's type is wrong.
    // 4294967296 is one past the largest unsigned 32-bit number, and 2147483648 is one past the
    // largest signed one.
    const std::vector<std::pair<std::string, std::string>> wrong = {
        {"p", R"(["a",2,"c","d"])"},  {"b", "[1,-2,3,4]"}, {"st", "[0,1,1,0]"},
        {"h", "[0,0,0,4294967296]"},  {"n", "[1,-1,1,1]"}, {"n", "[1,2147483648,1,1]"},
        {"s", R"([[],["x"],[],[]])"},
    };
    for (const auto& [key, value] : wrong) {
        EXPECT_THROW((void)datafiles_from_json(icm::parse_json(list_text(key, value))), simdjson::simdjson_error)
            << key << " " << value;
    }
}

TEST(datafile_list_json, refuses_an_empty_list)
{
    // The single "f" comes from the first datafile, so an empty list has no format to write.
    EXPECT_THROW((void)datafiles_to_json({}), morvenic_core::exception);
}

// Every field of a datafile's record, the ones kept in memory only included.
std::string record_text(const datafile& f)
{
    // Pointers are reduced to whether they are set, since addresses would differ between equal
    // records, and statistics to whether they are present. The modification time is included,
    // unlike in expect_same, so a read-back that kept it would not match.
    const auto& d = *f;
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", d.path, d.bytes, d.last_modified, d.checksum,
                       d.shape.to_string(), d.header_size, d.is_static, d.has_schema, d.sequence != nullptr,
                       datafile_format_to_json(d.format).dump(), d.size, statistics_present(d.statistics),
                       d.deferred != nullptr, d.file_offset, d.file_length);
}

// A list made from the files in hand is the list a read of its text gives,
// every field alike: times, sequence records and deferred statistics gone,
// every file in the first one's format, dynamic and scalar shapes, byte
// ranges. Lists whose text alone can tell (none, statistics, text that is
// not UTF-8) are refused.
TEST(datafile_list_json, a_list_read_back_from_the_files_in_hand_is_the_list_its_text_reads)
{
    const auto deferred = std::make_shared<const deferred_statistics>(nd::array(), nd::type(nd::dtype::int64));
    // The added file has the v2 format while the list it joins starts with first_format, so this
    // case also covers the change of format.
    const auto with_extras = [&](std::vector<datafile> files) {
        // A sequence record and deferred statistics, as a writer leaves them.
        storage::resource_meta meta{"s/seq", 7, std::chrono::system_clock::now(), "e"};
        nd::header_info info(icm::shape{2}, 4, false, true, std::make_unique<nd::sequence_record>());
        files.emplace_back(std::move(meta), std::move(info), chunk_datafile_format_v2{element_type}, 3, deferred);
        return files;
    };
    auto ranged = std::vector<spec>{{"r/1"}, {"r/2"}};
    ranged[1].offset = 40;
    ranged[1].length = 9;
    ranged[1].format = chunk_datafile_format_v2{nd::type(nd::dtype::float32, icm::shape{-2})};
    auto shaped = std::vector<spec>{{"h/1"}, {"h/2"}, {"h/3"}};
    shaped[0].shape = icm::shape{-2};
    shaped[1].shape = icm::shape{5, 6, 7, 8};
    shaped[2].is_static = true;
    const std::pair<const char*, std::vector<datafile>> cases[] = {
        {"one file", make_all({{"a/1"}})},
        {"formats, ranges", make_all(ranged)},
        {"shapes", make_all(shaped)},
        {"sequence record, deferred statistics", with_extras(make_all({{"q/1"}}))},
    };
    for (const auto& [what, files] : cases) {
        SCOPED_TRACE(what);
        std::string text;
        append_datafiles_json(text, files);
        const auto read = datafiles_from_json(icm::parse_json(text));
        // Both results start from the same files, one by way of the text. Neither is compared with
        // the input, because fields such as the time are meant to be lost.
        const auto back = datafiles_read_back(files);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->size(), read.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(record_text((*back)[i]), record_text(read[i]));
            EXPECT_EQ((*back)[i]->format, read[i]->format);
            EXPECT_EQ((*back)[i]->shape, read[i]->shape);
        }
    }

    auto counted = std::vector<spec>{{"c/1"}, {"c/2"}};
    // Statistics on one file are enough for the whole list to be refused. The refusal is an empty
    // optional here, whereas datafiles_to_json throws for an empty list.
    counted[1].statistics = statistics_of(4);
    EXPECT_FALSE(datafiles_read_back(make_all(counted)).has_value());
    EXPECT_FALSE(datafiles_read_back({}).has_value());
    EXPECT_FALSE(datafiles_read_back(make_all({{"bad/\xff\xfe"}})).has_value());
}

// Lists of many formats read back from several threads at once, past the
// number of format texts kept, each in the format its text reads.
TEST(datafile_list_json, lists_read_back_from_threads_at_once_keep_their_formats)
{
    constexpr int formats = 300;
    std::vector<std::vector<datafile>> lists;
    std::vector<std::string> expected;
    // The extent i + 1 makes the format of each list unique, so a format handed to the wrong list
    // shows in record_text. The expected texts are complete before the first thread starts and are
    // only read afterwards.
    for (int i = 0; i < formats; ++i) {
        spec s{"t/" + std::to_string(i)};
        s.format = chunk_datafile_format_v2{nd::type(nd::dtype::int32, icm::shape{i + 1})};
        lists.push_back(make_all({s}));
        std::string text;
        append_datafiles_json(text, lists.back());
        expected.push_back(record_text(datafiles_from_json(icm::parse_json(text)).front()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int k = 0; k < formats; ++k) {
                    // 7 shares no factor with 300, so each round visits every list once. The step
                    // of 31 per thread gives each its own starting point: thread 1 goes 31, 38, 45
                    // and so on.
                    const int i = (k * 7 + t * 31) % formats;
                    const auto back = datafiles_read_back(lists[i]);
                    if (!back || record_text(back->front()) != expected[i]) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
