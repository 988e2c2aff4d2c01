/*
 * Checks the JSON form of datafile formats in both directions, and the reading of column storage
 * formats, which add a chunk strategy to the layout. Expected texts hold $T where the element type
 * belongs; with_element() fills it in, and read_format() parses the text and converts it. The
 * error tests tell apart missing keys, values of the wrong JSON type, unknown kinds and bad
 * strategies, each by its exception type or message.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace {

using namespace morvenic_core;

const nd::type element_type(nd::dtype::int32, icm::shape{-1, 3});

std::string element_json()
{
    return nd_type_to_json(element_type).dump();
}

// The text with $T replaced by the element type JSON.
std::string with_element(std::string text)
{
    // Searches from the start again after each replacement, so the loop ends only because the
    // element type's JSON does not itself contain $T.
    for (auto at = text.find("$T"); at != std::string::npos; at = text.find("$T")) {
        text.replace(at, 2, element_json());
    }
    return text;
}

datafile_format read_format(const std::string& text)
{
    return datafile_format_from_json(icm::parse_json(text));
}

struct format_case {
    datafile_format format;
    std::string expected; // with $T for the element type JSON
};

TEST(datafile_format_json, writes_each_layout_exactly_and_reads_it_back)
{
    // Compressions are written by name, with code 0 as null: 1 is "png", 10 "lz4", 13 "mp4" and 18
    // "zstd". The video layout spells out "type" and "compression" where the chunk layouts use
    // one-letter keys.
    const std::vector<format_case> cases = {
        {chunk_datafile_format{element_type, 0, 1, false}, R"({"t":"1","d":{"t":$T,"c":null,"s":"png","is":false}})"},
        {chunk_datafile_format{element_type, 10, 0, true}, R"({"t":"1","d":{"t":$T,"c":"lz4","s":null,"is":true}})"},
        {chunk_datafile_format_v2{element_type}, R"({"t":"2","d":{"t":$T}})"},
        {chunk_datafile_sequence_format{element_type, 18, 0, true},
         R"({"t":"3","d":{"t":$T,"c":"zstd","s":null,"is":true}})"},
        {video_datafile_format{element_type, 13}, R"({"t":"v","d":{"type":$T,"compression":"mp4"}})"},
    };
    // Comparing with the fixed text before reading it back keeps matching mistakes in the writer
    // and the reader from hiding each other.
    for (const auto& c : cases) {
        const std::string expected = with_element(c.expected);
        const std::string written = datafile_format_to_json(c.format).dump();
        EXPECT_EQ(written, expected);
        EXPECT_EQ(read_format(written), c.format) << written;
    }
}

TEST(datafile_format_json, compression_codes_outside_the_name_table_write_null)
{
    // Code 18 is still written as "zstd" above, while 19 has no name. As null reads back as 0,
    // codes 19 and 200 do not survive a round trip.
    for (const std::uint8_t code : {std::uint8_t{0}, std::uint8_t{19}, std::uint8_t{200}}) {
        const auto written = datafile_format_to_json(chunk_datafile_format{element_type, code, code, false});
        EXPECT_TRUE(written["d"]["c"].is_null()) << int(code);
        EXPECT_TRUE(written["d"]["s"].is_null()) << int(code);
    }
}

TEST(datafile_format_json, writing_the_empty_alternative_fails)
{
    // A default-constructed datafile_format describes no layout, so there is nothing to write and
    // the variant access throws.
    EXPECT_THROW((void)datafile_format_to_json(datafile_format{}), std::bad_variant_access);
}

struct read_case {
    std::string text; // with $T for the element type JSON
    datafile_format expected;
};

TEST(datafile_format_json, reads_long_keys_defaults_and_compression_forms)
{
    // The word tags and the short tags lead to the same layouts. For the plain chunk layout a
    // missing compression reads as 0, as do null and an empty object, and a missing "is" reads as
    // false. Code 19, given to "lzma", keeps an unknown name distinct from no compression at all.
    const std::vector<read_case> cases = {
        {R"({"t":"chunk","d":{"t":$T}})", chunk_datafile_format{element_type, 0, 0, false}},
        {R"({"type":"chunk","data":{"type":$T,"chunk_compression":"lz4","sample_compression":{}}})",
         chunk_datafile_format{element_type, 10, 0, false}},
        {R"({"t":"chunkV2","d":{"t":$T}})", chunk_datafile_format_v2{element_type}},
        // The short key wins over the long one.
        {R"({"type":"1","t":"2","d":{"t":$T}})", chunk_datafile_format_v2{element_type}},
        {R"({"t":"sequenceChunk","d":{"t":$T,"c":null,"s":"jpg","is":true}})",
         chunk_datafile_sequence_format{element_type, 0, 3, true}},
        {R"({"t":"video","d":{"type":$T,"compression":"mkv"}})", video_datafile_format{element_type, 14}},
        // A name outside the table reads as unknown.
        {R"({"t":"1","d":{"t":$T,"c":"lzma"}})", chunk_datafile_format{element_type, 19, 0, false}},
    };
    for (const auto& c : cases) {
        const std::string text = with_element(c.text);
        EXPECT_EQ(read_format(text), c.expected) << text;
    }
}

TEST(datafile_format_json, refuses_malformed_descriptions)
{
    // The sequence layout needs "is", which the plain chunk layout lets default to false. The
    // video layout looks for its element type under "type" and does not take "t", so the last text
    // fails although a type is present.
    const std::string t = element_json();
    // Missing keys.
    for (const std::string& text :
         {fmt::format(R"({{"t":"3","d":{{"t":{},"c":null,"s":"png"}}}})", t), std::string(R"({"t":"1"})"),
          std::string(R"({"t":"video","d":{}})"), fmt::format(R"({{"d":{{"t":{}}}}})", t),
          fmt::format(R"({{"t":"v","d":{{"t":{},"compression":null}}}})", t)}) {
        try {
            (void)read_format(text);
            ADD_FAILURE() << text;
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Key not found") << text;
        }
    }
    // Values of the wrong JSON type.
    for (const std::string& text :
         {fmt::format(R"({{"t":1,"d":{{"t":{}}}}})", t), fmt::format(R"({{"t":"1","d":{{"t":{},"c":{{"x":1}}}}}})", t),
          fmt::format(R"({{"t":"1","d":{{"t":{},"c":5}}}})", t),
          fmt::format(R"({{"t":"3","d":{{"t":{},"c":null,"s":null,"is":1}}}})", t)}) {
        // A compression may be an empty object but not {"x":1}, and the number 5 is not taken as a
        // compression code. Likewise "is":1 is not read as true.
        EXPECT_THROW((void)read_format(text), simdjson::simdjson_error) << text;
    }
}

TEST(datafile_format_json, unknown_kinds_are_named_in_the_error)
{
    // Tags are case-sensitive: "chunkV2" is read above, "chunkv2" is not. The empty "d" lacks an
    // element type, yet the error names the tag, so an unknown tag is reported ahead of missing
    // contents.
    for (const std::string_view kind : {"Chunk", "4", "chunkv2", ""}) {
        const std::string text = fmt::format(R"({{"t":"{}","d":{{}}}})", kind);
        try {
            (void)read_format(text);
            ADD_FAILURE() << text;
        } catch (const unknown_format& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("The format '{}' is unknown", kind));
        }
    }
}

TEST(column_storage_format_json, reads_strategies_and_layouts)
{
    const auto chunk = column_storage_format_from_json(
        icm::parse_json(R"({"t":"chunk","s":{"t":"num_rows","d":7},"d":{"c":"lz4","s":null,"is":true}})"));
    EXPECT_EQ(std::get<chunked_storage>(chunk.layout).chunk_compression, 10);
    EXPECT_TRUE(std::get<chunked_storage>(chunk.layout).is_sequence);
    EXPECT_EQ(chunk.strategy.unit, chunk_unit::rows);
    EXPECT_EQ(chunk.strategy.count, 7);

    // The text asks for chunks of 4096 bytes, but a video column always comes out as one row per
    // chunk: the stated strategy is replaced by unit rows and count 1.
    const auto video = column_storage_format_from_json(icm::parse_json(fmt::format(
        R"({{"t":"video","s":{{"t":"b","d":4096}},"data":{{"compression":"mp4","type":{}}}}})", element_json())));
    EXPECT_EQ(std::get<video_storage>(video.layout).compression, 13);
    EXPECT_EQ(std::get<video_storage>(video.layout).element_type, element_type);
    EXPECT_EQ(video.strategy.unit, chunk_unit::rows);
    EXPECT_EQ(video.strategy.count, 1);
}

TEST(column_storage_format_json, refuses_bad_strategies_and_kinds)
{
    struct failing {
        std::string text;
        std::string message;
    };
    // A count must be at least 1 in either unit, so both 0 and -5 fail. "r" and "num_rows" are
    // read as row strategies, but "rows" is not. Tag "1" is refused here although
    // datafile_format_from_json accepts it, so the two readers do not share their set of tags.
    const std::vector<failing> cases = {
        {R"({"t":"chunk","s":{"t":"r","d":0},"d":{"c":null,"s":null}})", "num_rows must be greater than 0"},
        {R"({"t":"chunk","s":{"t":"b","d":-5},"d":{"c":null,"s":null}})", "num_bytes must be greater than 0"},
        {R"({"t":"chunk","s":{"t":"rows","d":1},"d":{"c":null,"s":null}})",
         "The chunk strategy type 'rows' is invalid"},
        {R"({"t":"1","s":{"t":"r","d":1},"d":{"c":null,"s":null}})", "The format '1' is unknown"},
        // The strategy is checked before the kind.
        {R"({"t":"1","s":{"t":"x","d":1},"d":{}})", "The chunk strategy type 'x' is invalid"},
    };
    for (const auto& c : cases) {
        try {
            (void)column_storage_format_from_json(icm::parse_json(c.text));
            ADD_FAILURE() << c.text;
        } catch (const morvenic_core::exception& e) {
            // The whole message is compared, including the quoted word from the input, so
            // rewording an error means changing this table too.
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

} // namespace
