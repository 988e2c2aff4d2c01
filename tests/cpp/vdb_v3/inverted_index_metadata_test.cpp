/*
 * Checks how the stored JSON description of text index segments becomes a list of records, and how
 * the Bloom filters in those records pick the segments to search. Helpers assemble the JSON text
 * by hand, so the expected bytes do not depend on the library's own writer. Parsing is tested on
 * well-formed, odd, malformed, truncated and mutated documents. Selection is then tested on
 * records built directly in memory, with bits set by the library's own hash.
 */
#include "vdb_v3/inverted_index_metadata.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distance/exceptions.hpp"

namespace {

using vdb_v3::impl::inverted_index_metadata;
using vdb_v3::impl::parse_inverted_index_metadata;
using vdb_v3::impl::select_segments;

vdb_v3::impl::inverted_segment_list parse(const std::string& text)
{
    return parse_inverted_index_metadata(text.data(), text.size());
}

// The stored filter bytes written out by hand: n and k little-endian, then
// the bits least significant first.
std::string bloom_json(std::uint64_t n, std::uint64_t k, const std::vector<int>& packed)
{
    // The array holds 16 header bytes followed by the packed bits. For n = 10 and k = 2 it starts
    // with 10 and seven zeros, then 2 and seven zeros.
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        out += std::to_string((n >> (8 * i)) & 0xff) + ",";
    }
    for (int i = 0; i < 8; ++i) {
        // The comma after the last header byte is written only when bits follow, because a
        // trailing comma would make the JSON invalid.
        out += std::to_string((k >> (8 * i)) & 0xff) + (i < 7 || !packed.empty() ? "," : "");
    }
    for (std::size_t i = 0; i < packed.size(); ++i) {
        out += std::to_string(packed[i]) + (i + 1 < packed.size() ? "," : "");
    }
    return out + "]";
}

// The size is passed as raw JSON text, so a test can put a quoted string where a number belongs.
std::string segment_json(const std::string& name, const std::string& bloom, const std::string& size = "10")
{
    return "{\"segment_name\":\"" + name + "\",\"size\":" + size +
           ",\"num_records\":4,\"start_rowid\":0,\"end_rowid\":9,\"bloom\":" + bloom + "}";
}

// A filter of `bits` bits holding exactly the terms given, probed as stored
// filters are.
inverted_index_metadata holding(const std::string& name, const std::vector<std::string>& terms, std::size_t bits = 997,
                                std::uint64_t k = 3)
{
    // In memory each bit takes one whole byte of 0 or 1. The seeds 0 to k - 1 give each term k
    // probes, and a probe's position is the hash modulo the bit count; two probes may land on the
    // same bit.
    inverted_index_metadata record;
    record.segment_name = name;
    record.bloom_bits.assign(bits, 0);
    record.bloom_hash_count = k;
    for (const auto& term : terms) {
        for (std::uint32_t seed = 0; seed < k; ++seed) {
            record.bloom_bits[vdb_v3::impl::murmur3_x86_32(term.data(), static_cast<std::uint32_t>(term.size()), seed) %
                              bits] = 1;
        }
    }
    return record;
}

TEST(inverted_index_metadata, documents_of_both_forms_read_in_order)
{
    // n = 10 bits: bits 0, 8 and 9 set; k = 2.
    const std::string bloom = bloom_json(10, 2, {1, 3});
    // Both the member keys and the segment names run against alphabetical order, so a parser that
    // sorted by either would return "a" first and fail.
    const std::string object_form = "{\"zz\":" + segment_json("b", bloom) + ",\"aa\":" + segment_json("a", bloom) + "}";
    const std::string array_form = "[" + segment_json("b", bloom) + "," + segment_json("a", bloom) + "]";
    for (const auto& text : {object_form, array_form}) {
        SCOPED_TRACE(text);
        const auto list = parse(text);
        ASSERT_EQ(list.size(), 2u);
        // Names come from "segment_name", not from the member keys.
        EXPECT_EQ(list[0].segment_name, "b");
        EXPECT_EQ(list[1].segment_name, "a");
        EXPECT_EQ(list[0].size, 10u);
        EXPECT_EQ(list[0].num_records, 4);
        EXPECT_EQ(list[0].end_rowid, 9u);
        EXPECT_EQ(list[0].bloom_hash_count, 2u);
        // Byte 1 sets bit 0, and byte 3 sets the two lowest bits of the second byte, which are
        // bits 8 and 9. The six unused bits of that byte do not appear, as n is 10.
        EXPECT_EQ(list[0].bloom_bits, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
        // Packed again, the bits give back the stored bytes.
        const auto packed = vdb_v3::impl::pack_bloom(list[0].bloom_bits, list[0].bloom_hash_count);
        EXPECT_EQ(packed, (std::vector<std::uint8_t>{10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 3}));
    }
}

TEST(inverted_index_metadata, other_top_level_values_are_empty_lists)
{
    // Valid JSON without any entries gives an empty list and no error, unlike the malformed texts
    // tested further down.
    for (const char* text : {"[]", "{}", "7", "\"x\"", "null", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse(text).empty());
    }
}

TEST(inverted_index_metadata, numbers_convert_by_their_json_kind)
{
    const std::string bloom = bloom_json(0, 5, {});
    // A fraction is cut off, so 3.9 becomes 3; true and false become 1 and 0; and -1 wraps to the
    // largest 64-bit value in an unsigned field. The unknown member "extra" is ignored.
    const auto list = parse("[{\"segment_name\":\"s\",\"size\":3.9,\"num_records\":true,\"start_rowid\":-1,"
                            "\"end_rowid\":false,\"bloom\":" +
                            bloom + ",\"extra\":[1]}]");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, 3u);
    EXPECT_EQ(list[0].num_records, 1);
    EXPECT_EQ(list[0].start_rowid, 0xffffffffffffffffu);
    EXPECT_EQ(list[0].end_rowid, 0u);
    // n = 0 with exactly 16 bytes: no bits, but k is kept.
    EXPECT_TRUE(list[0].bloom_bits.empty());
    EXPECT_EQ(list[0].bloom_hash_count, 5u);
    // Only the low 32 bits of "num_records" count.
    const auto wide =
        parse("[" +
              segment_json("s", bloom)
                  .replace(segment_json("s", bloom).find("\"num_records\":4"), 15, "\"num_records\":4294967297") +
              "]");
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ(wide[0].num_records, 1);
}

TEST(inverted_index_metadata, a_bloom_of_the_wrong_length_is_no_filter_and_its_segment_is_searched)
{
    // Ten bits need ceil(10 / 8) = 2 bytes after the 16-byte header, so one or three bytes do not
    // fit. In the last case n + 7 would wrap to 6 in 64 bits and give 0 bytes, while the true
    // quotient is 2^61; neither matches the two bytes present.
    const struct {
        const char* name;
        std::string bloom;
    } cases[] = {
        {"one byte short", bloom_json(10, 2, {1})},
        {"one byte long", bloom_json(10, 2, {1, 3, 0})},
        {"shorter than its header", "[1,2,3]"},
        {"empty", "[]"},
        {"a bit count that wraps ceil(n / 8)", bloom_json(0xffffffffffffffffu, 2, {1, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = parse("[" + segment_json("s", c.bloom) + "]");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list[0].bloom_bits.empty());
        // The hash count is dropped together with the bits, whereas a valid header with n = 0
        // keeps its k.
        EXPECT_EQ(list[0].bloom_hash_count, 0u);
        // Nothing rules a term out for such a segment, so it is selected.
        const auto selected = select_segments(list, std::vector<std::string>{"cat"});
        EXPECT_EQ(std::vector<std::string>(selected.begin(), selected.end()), std::vector<std::string>{"s"});
    }
}

TEST(inverted_index_metadata, malformed_documents_fail_whole)
{
    // A valid record placed before a bad element shows that the parse throws and does not return
    // the part already read.
    const std::string good = segment_json("s", bloom_json(0, 1, {}));
    // A null message means only the exception type is checked. In the case of the name that is no
    // string, offset 16 is where the quoted value starts, after the brace, the 14 characters of
    // the quoted key and the colon, so replacing three characters turns "s" into a bare 7.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"not JSON", "[{", nullptr},
        {"trailing bytes", "[] x", nullptr},
        {"an element that is no object", "[" + good + ",3]", "value is not an object"},
        {"a missing member", "[{\"segment_name\":\"s\"}]", "key not found"},
        {"a name that is no string", "[" + segment_json("s", "[]").replace(16, 3, "7") + "]", "value is not a string"},
        {"a size that is a string", "[" + segment_json("s", "[]", "\"10\"") + "]", "not a number"},
        {"a bloom that is no array", "[" + segment_json("s", "{}") + "]", "value is not an array"},
        {"a bloom byte of 256", "[" + segment_json("s", "[256]") + "]", "not exact"},
        {"a bloom byte of 1.5", "[" + segment_json("s", "[1.5]") + "]", "not exact"},
        {"a bloom byte of -1", "[" + segment_json("s", "[-1]") + "]", "not exact"},
        {"a bloom byte that is a string", "[" + segment_json("s", "[\"1\"]") + "]", "not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse(c.text);
            // Reached only if the parse did not throw; FAIL returns from the test, so the later
            // cases do not run.
            FAIL() << "parsed";
        } catch (const vdb_v3::exception& error) {
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    // A whole-number floating byte is exact.
    const auto exact = parse("[" + segment_json("s", "[8.0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,255.0]") + "]");
    ASSERT_EQ(exact.size(), 1u);
    // The header reads n = 8 and k = 1, and the single byte 255 sets all eight bits.
    EXPECT_EQ(exact[0].bloom_bits, std::vector<std::uint8_t>(8, 1));
}

TEST(inverted_index_metadata, every_truncation_and_byte_mutation_is_handled)
{
    const std::string bloom = bloom_json(12, 3, {0xff, 0x0f});
    const std::string text = "{\"a\":" + segment_json("s1", bloom) + ",\"b\":" + segment_json("s2", bloom) + "}";
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The closing brace is the last byte, so no shorter prefix is a complete JSON document.
        EXPECT_THROW(parse(text.substr(0, cut)), vdb_v3::exception);
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (const char replacement : {'\0', '9', '"', '[', '-', '.'}) {
            std::string mutated = text;
            mutated[at] = replacement;
            // A changed byte may still leave a valid document, so both outcomes pass. An exception
            // of another type is not caught here and fails the test.
            try {
                for (const auto& record : parse(mutated)) {
                    // Each stored byte yields at most eight bits and takes at least one character
                    // of text, so the filter cannot outgrow eight times the document, whatever n
                    // the mutated header claims.
                    EXPECT_LE(record.bloom_bits.size(), 8 * mutated.size());
                }
            } catch (const vdb_v3::exception&) {
            }
        }
    }
}

TEST(select_segments, bloom_filters_choose_the_segments)
{
    std::vector<inverted_index_metadata> list = {
        holding("cats", {"cat"}),
        holding("dogs", {"dog", "puppy"}),
        holding("both", {"cat", "dog"}),
    };
    // This record is given no filter bits, so there is nothing to test a term against.
    inverted_index_metadata no_filter;
    no_filter.segment_name = "unfiltered";
    list.push_back(no_filter);
    // The bits here are all clear, yet with zero hashes no probe is made that could find a clear
    // one, so the segment is chosen for any term.
    inverted_index_metadata k0 = holding("k0", {});
    k0.bloom_hash_count = 0;
    list.push_back(k0);
    const struct {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::string> selected;
    } cases[] = {
        {"no terms select nothing", {}, {}},
        {"one term", {"cat"}, {"cats", "both", "unfiltered", "k0"}},
        {"capitals lowered", {"CaT"}, {"cats", "both", "unfiltered", "k0"}},
        {"list order, each once", {"dog", "cat"}, {"cats", "dogs", "both", "unfiltered", "k0"}},
        {"an unknown word reaches only what no filter rules out", {"emu"}, {"unfiltered", "k0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A segment is chosen when at least one term may be in it. For "dog" and "cat" the order
        // follows the segment list and not the terms, and "both" appears once although both terms
        // match it.
        const auto selected = select_segments(list, c.terms);
        EXPECT_EQ(std::vector<std::string>(selected.begin(), selected.end()), c.selected);
    }
}

} // namespace
