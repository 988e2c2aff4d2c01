/*
 * Runs word searches over small text index segments built in memory and checks the rows they
 * return. A writer turns a map of terms to rows into segment bytes; the index loads those buffers,
 * and a search uses each segment's metadata to decide whether its trie and posting lists are
 * consulted. Other tests cover the hash, the serialized metadata and the term trie. Truncated and
 * altered segments must be refused, or else load into an index that can be searched.
 */
#include "vdb_v3/inverted_index.hpp"

#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/bounded_read.hpp"
#include "distance/exceptions.hpp"
#include "support/former/text_index_writer.hpp"

namespace {

using vdb_v3::impl::inverted_index;
using vdb_v3::impl::inverted_index_metadata;

namespace w = former_text_index_writer;

// A segment written the way the stored layout describes it, from a plain map
// of terms to rows, with every header field set.
struct segment_writer {
    w::term_rows terms;

    std::string trie_section() const { return w::trie_section(terms); }
    std::vector<std::uint32_t> table() const { return w::posting_table(terms); }
    // Taking the trie section as an argument lets a caller pair the same header and posting table
    // with different trie bytes; the overload without arguments passes the trie that belongs to
    // the terms.
    std::string bytes(const std::string& trie) const
    {
        const w::segment_header header{"segment", 123, 4, "first", "second", {1, 2, 3, 4}};
        return w::segment_bytes(header, trie, table(), 'r');
    }
    std::string bytes() const { return bytes(trie_section()); }
};

// The bytes move into a shared string because callers pass temporaries, such as the result of
// substr.
base::read_buffer buffer_of(std::string bytes)
{
    return base::read_buffer::of_string(std::make_shared<const std::string>(std::move(bytes)));
}

// A filter with every bit set admits every token, and so does m = 0 (no
// usable filter).
inverted_index_metadata metadata(const std::string& name, std::size_t bits = 64, std::uint64_t hashes = 3)
{
    inverted_index_metadata entry;
    entry.segment_name = name;
    entry.bloom_bits.assign(bits, 1);
    entry.bloom_hash_count = hashes;
    return entry;
}

// Copies the set into a plain vector so that a failed comparison prints the row numbers.
std::vector<std::uint64_t> rows_of(const icm::roaring& set)
{
    std::vector<std::uint64_t> rows;
    for (const auto row : set) {
        rows.push_back(row);
    }
    return rows;
}

// The words overlap on purpose: "car" and "cat" share the prefix "ca", which is no term itself,
// and "cats" extends a complete term.
segment_writer animals()
{
    segment_writer w;
    w.terms = {{"cat", {1, 5}}, {"car", {2}}, {"dog", {7, 9}}, {"cats", {11}}};
    return w;
}

TEST(murmur3, known_values)
{
    // The four zero bytes need an explicit length, because a string built from the bare literal
    // would stop at the first of them. The two sentences are 13 and 43 bytes long, so after the
    // 4-byte blocks they leave tails of one and three bytes.
    const struct {
        std::string text;
        std::uint32_t seed, hash;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xffffffff, 0x81F16F39},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
        {"aaaa", 0x9747b28c, 0x5A97808A},
        {"Hello, world!", 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vdb_v3::impl::murmur3_x86_32(c.text.data(), static_cast<std::uint32_t>(c.text.size()), c.seed),
                  c.hash);
    }
}

TEST(inverted_index, word_searches_return_the_posting_rows)
{
    segment_writer second;
    second.terms = {{"cat", {100}}, {"owl", {101}}};
    // Both filters have all bits set and so rule out nothing; the expected rows depend only on the
    // tries and posting lists.
    const inverted_index index({{"s1", buffer_of(animals().bytes())}, {"s2", buffer_of(second.bytes())}}, 1,
                               {metadata("s1"), metadata("s2")});
    // Words are split at spaces and tabs, lowered and united. In the second case "cat" gives 1 and
    // 5 from the first segment and 100 from the second, "dog" adds 7 and 9, and the repeated "CAT"
    // adds nothing.
    const struct {
        const char* name;
        std::vector<std::string> list;
        std::vector<std::uint64_t> rows;
    } cases[] = {
        {"one word over two segments", {"cat"}, {1, 5, 100}},
        {"words united, capitals lowered", {"Cat  dog\tCAT"}, {1, 5, 7, 9, 100}},
        {"a prefix of terms only", {"ca"}, {}},
        {"a longer term", {"cats"}, {11}},
        {"an unknown word", {"emu"}, {}},
        {"only the first string counts", {"owl", "dog"}, {101}},
        {"no string at all", {}, {}},
    };
    std::vector<std::vector<std::string>> lists;
    for (const auto& c : cases) {
        lists.push_back(c.list);
    }
    // One call takes all the queries, and result i belongs to query i, so a query that finds
    // nothing still keeps its place.
    const auto result = index.search(lists);
    // The size is asserted before the loop because the loop indexes the result by case number.
    ASSERT_EQ(result.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows_of(result[i]), cases[i].rows);
    }
}

TEST(inverted_index, bloom_filters_decide_which_segments_are_read)
{
    const std::string bytes = animals().bytes();
    // m = 0: no usable filter, so nothing rules the word out and the trie
    // answers.
    EXPECT_EQ(rows_of(inverted_index({{"s", buffer_of(bytes)}}, 1, {metadata("s", 0)}).search({{"cat"}})[0]),
              (std::vector<std::uint64_t>{1, 5}));
    // k = 0 tests no bit: every word reaches the trie, even with clear bits.
    auto cleared = metadata("s", 64, 0);
    // Clear bits would reject every word if even one were probed, so finding the rows shows that
    // no bit is tested.
    cleared.bloom_bits.assign(64, 0);
    EXPECT_EQ(rows_of(inverted_index({{"s", buffer_of(bytes)}}, 1, {cleared}).search({{"cat"}})[0]),
              (std::vector<std::uint64_t>{1, 5}));
    // Bits set for "cat" only, by the hash the filter uses.
    auto only_cat = metadata("s", 1000, 3);
    only_cat.bloom_bits.assign(1000, 0);
    for (std::uint32_t j = 0; j < 3; ++j) {
        // These are the same three positions a lookup of "cat" probes: seeds 0, 1 and 2, each hash
        // taken modulo 1000.
        only_cat.bloom_bits[vdb_v3::impl::murmur3_x86_32("cat", 3, j) % 1000] = 1;
    }
    const inverted_index index({{"s", buffer_of(bytes)}}, 1, {only_cat});
    const auto result = index.search({{"cat"}, {"dog"}});
    EXPECT_EQ(rows_of(result[0]), (std::vector<std::uint64_t>{1, 5}));
    // The segment does hold "dog" in rows 7 and 9, so an empty answer shows that the filter kept
    // the search out of the segment.
    EXPECT_TRUE(result[1].empty());
}

TEST(inverted_index, a_segment_without_metadata_fails_the_search)
{
    // Construction succeeds with the entry for "lost" absent; it stands outside the try block, so
    // the expected error has to come from the search.
    const inverted_index index({{"s1", buffer_of(animals().bytes())}, {"lost", buffer_of(animals().bytes())}}, 1,
                               {metadata("s1")});
    try {
        index.search({{"cat"}});
        FAIL();
    } catch (const vdb_v3::exception& error) {
        EXPECT_STREQ(error.what(), "Segment metadata not found: lost");
    }
    // Without segments the result has no entries at all, not one empty set for each of the two
    // queries.
    EXPECT_TRUE(inverted_index({}, 1, {metadata("s1")}).search({{"cat"}, {"dog"}}).empty());
}

TEST(inverted_index, other_index_kinds_are_refused)
{
    try {
        // The second argument selects the index kind. The other tests pass 1, and 0 is refused
        // even with no segments to load.
        inverted_index({}, 0, {});
        FAIL();
    } catch (const vdb_v3::invalid_operation& error) {
        EXPECT_STREQ(error.what(), "Invalid Operation: HNSW index does not support loading from inverted index.");
    }
}

TEST(inverted_index, serialize_writes_the_metadata_document)
{
    // An 8-byte length of 2, the text "{}" and eight zero bytes make 18 bytes. The length is given
    // explicitly since the expected string contains zero bytes.
    EXPECT_EQ(inverted_index({}, 1, {}).serialize(), std::string("\x02\0\0\0\0\0\0\0{}\0\0\0\0\0\0\0\0", 18));
    // The quote in the name must be escaped twice in the output, once in the member key and once
    // in the value.
    auto entry = metadata("seg\"1", 10, 2);
    entry.bloom_bits.assign(10, 0);
    // Bits 0, 8 and 9 pack into the bytes 1 and 3, which follow n = 10 and k = 2 in the expected
    // array.
    entry.bloom_bits[0] = entry.bloom_bits[8] = entry.bloom_bits[9] = 1;
    entry.size = 7;
    entry.num_records = -2;
    entry.start_rowid = 3;
    entry.end_rowid = 9;
    const std::string out = inverted_index({}, 1, {entry}).serialize();
    const std::string json = "{\"seg\\\"1\":{\"segment_name\":\"seg\\\"1\",\"size\":7,\"num_records\":-2,"
                             "\"start_rowid\":3,\"end_rowid\":9,\"bloom\":[10,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,1,3]}}";
    std::uint64_t length;
    std::memcpy(&length, out.data(), 8);
    EXPECT_EQ(length, json.size());
    // The JSON starts right after the 8-byte length, and the eight zero bytes checked next must be
    // all that follows it.
    EXPECT_EQ(out.substr(8, json.size()), json);
    EXPECT_EQ(out.substr(8 + json.size()), std::string(8, '\0'));
}

TEST(text_segment, trie_sections_as_stored)
{
    // A root with no children and value 5, then the checksum.
    const std::string root("\x05\0\0\0\0\x05\0\0\0", 9);
    const auto trie = vdb_v3::impl::term_trie::parse({reinterpret_cast<const std::uint8_t*>(root.data()), root.size()});
    EXPECT_EQ(trie.find(""), 5);
    EXPECT_EQ(trie.find("a"), -1);
    try {
        // An empty input already fails on the first 4-byte read, which is why the message names
        // offset 0.
        vdb_v3::impl::term_trie::parse({});
        FAIL();
    } catch (const format::truncated_buffer& error) {
        EXPECT_STREQ(error.what(), "serialized buffer of 0 bytes cannot supply 4 bytes at offset 0");
    }
    std::string wrong = root;
    // Offset 5 is the low byte of the checksum, after the 4-byte value and the one-byte child
    // count. It becomes 6 while the content still sums to 5.
    wrong[5] = 6;
    try {
        vdb_v3::impl::term_trie::parse({reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()});
        FAIL();
    } catch (const vdb_v3::exception& error) {
        EXPECT_STREQ(error.what(), "Trie Deserialization checksum mismatch");
    }
    // Labels count in the checksum as signed bytes.
    segment_writer w;
    // As a signed byte the label 0x80 counts as -128 and as an unsigned one as 128, so a reader
    // summing the other way would reject this trie. The escape ends before the letter x, which is
    // no hexadecimal digit, so the term has two bytes.
    w.terms = {{"\x80x", {4}}};
    const std::string stored = w.bytes();
    const auto data =
        vdb_v3::impl::read_segment_data({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
    EXPECT_EQ(std::vector<std::uint32_t>(data.rows_of("\x80x").begin(), data.rows_of("\x80x").end()),
              std::vector<std::uint32_t>{4});
    EXPECT_EQ(data.header.name, "segment");
    EXPECT_EQ(data.header.size, 123u);
    EXPECT_EQ(data.header.second_text, "second");
    EXPECT_EQ(data.header.values[3], 4u);
}

TEST(text_segment, a_segment_without_terms_answers_nothing)
{
    const segment_writer empty;
    // The metadata admits every word, so the search does reach the trie that has no terms.
    const inverted_index index({{"s", buffer_of(empty.bytes())}}, 1, {metadata("s")});
    const auto result = index.search({{"cat"}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result[0].empty());
}

TEST(text_segment, every_truncation_is_refused)
{
    const std::string bytes = animals().bytes();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        // The constructor alone must throw, as no search is run; a cut segment is therefore found
        // on loading and not at the first query.
        EXPECT_THROW(inverted_index({{"s", buffer_of(bytes.substr(0, length))}}, 1, {metadata("s")}), base::exception);
    }
}

TEST(text_segment, posting_lists_outside_the_table_are_refused)
{
    const segment_writer w = animals();
    const std::string good = w.bytes();
    // The posting table closes the segment and has 4-byte entries, so counting back from the end
    // gives the offset of its first list.
    const std::size_t table_at = good.size() - 4 * w.table().size();
    // A list is stored as its row count followed by its rows. The last one, for "dog", is the
    // count 2 and the rows 7 and 9, twelve bytes in all; a count of 3 would read one entry past
    // the end.
    const struct {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    } cases[] = {
        {"first list too long", table_at, 1000},
        {"last list runs past the end", good.size() - 4 * 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        std::memcpy(bad.data() + c.at, &c.value, 4);
        EXPECT_THROW(inverted_index({{"s", buffer_of(bad)}}, 1, {metadata("s")}), vdb_v3::exception);
    }
    // Mutations anywhere either are refused or load into a searchable index.
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        // Exclusive or with a nonzero value changes the byte whatever it was, so no round repeats
        // the good segment.
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        try {
            // The query names all four terms, so a mutation that survives loading still has its
            // trie and posting lists walked. Only a base::exception is accepted as a refusal.
            inverted_index({{"s", buffer_of(bad)}}, 1, {metadata("s")}).search({{"cat dog cats car"}});
        } catch (const base::exception&) {
        }
    }
}

} // namespace
