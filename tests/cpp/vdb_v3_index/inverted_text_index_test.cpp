/*
 * Runs word searches against an inverted text index whose one segment is assembled byte by byte in
 * memory. The fixture installs a background queue with its own workers, because searches answer
 * through futures that complete there. The tests follow a segment from decoding to the rows found,
 * then the adding of segments to a live index, and last the bloom filter step that picks which
 * segments a term needs. A metadata record and a segment belong together by name, so the two names
 * must agree.
 */
#include "vdb_v3/index/inverted_text_index.hpp"

#include <chrono>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "distance/exceptions.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/array.hpp"

namespace {

// Appends the raw bytes of the value in the machine's own byte order. Callers name T explicitly
// because it fixes the width: the literal 1 takes one byte as std::uint8_t but would take four as
// a plain int.
template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A segment with the one term "ab" holding rows 3 and 8, written by hand:
// root -> 'a' -> 'b' (value 0), postings [2, 3, 8].
std::string segment()
{
    std::string trie;
    // A node is its value, its child count, then each child's character followed at once by that
    // child. The value -1 marks a node where no term ends, so "a" alone is not a term.
    put<std::int32_t>(trie, -1);
    put<std::uint8_t>(trie, 1);
    trie += 'a';
    put<std::int32_t>(trie, -1);
    put<std::uint8_t>(trie, 1);
    trie += 'b';
    put<std::int32_t>(trie, 0);
    put<std::uint8_t>(trie, 0);
    // The checksum is the XOR of every value, count and character above, so any change to the trie
    // must be repeated here. The two -1 and the two 1 cancel out, which leaves 'a' ^ 'b' = 3.
    put<std::int32_t>(trie, -1 ^ 1 ^ 'a' ^ -1 ^ 1 ^ 'b' ^ 0 ^ 0);
    std::string out;
    put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, 0);
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, 0);
    for (int i = 0; i < 4; ++i) {
        put<std::uint64_t>(out, 0);
    }
    // The length includes the checksum: 17 bytes of nodes and 4 of checksum give 21.
    put<std::uint64_t>(out, trie.size());
    out += trie;
    out.append(100, '\0');
    // The 16 is the byte length of the four numbers that follow. Of these, the leading 3 counts
    // the list entries, and the 2 after it counts the rows.
    put<std::uint64_t>(out, 16);
    for (const std::uint32_t v : {3u, 2u, 3u, 8u}) {
        put<std::uint32_t>(out, v);
    }
    return out;
}

class inverted_text_index_test : public testing::Test {
protected:
    void SetUp() override
    {
        // The earlier queue is kept before it is replaced, so that TearDown can put it back for
        // the tests that run next in this process.
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
    }
    void TearDown() override { async::set_general_bg_queue(previous_); }

private:
    async::queue previous_;
};

TEST_F(inverted_text_index_test, word_searches_run_on_the_background_queue)
{
    vdb_v3::impl::inverted_index_metadata entry;
    entry.segment_name = "s";
    // With every slot set, whatever slot a hash picks is set, so the filter rules out no term and
    // the segment is searched.
    entry.bloom_bits.assign(8, 1);
    entry.bloom_hash_count = 2;
    const auto index = vdb_v3::impl::make_inverted_index(
        {{"s", base::read_buffer::of_string(std::make_shared<const std::string>(segment()))}}, 1, {entry});
    // "x" is not in the trie, yet the first query must still find rows 3 and 8 through the
    // lowercased "ab". The second query stops at the inner node 'a', which has no value, and so
    // finds nothing.
    auto future = async::to_std_future(index->search_inverted_index({{"AB x"}, {"a"}}, {}));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto result = future.get();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].cardinality(), 2u);
    EXPECT_TRUE(result[0].contains(3));
    EXPECT_TRUE(result[0].contains(8));
    EXPECT_TRUE(result[1].empty());
    const struct {
        const char* name;
        void (*call)(vdb_v3::index&);
        const char* text;
    } refused[] = {
        {"dimensions", [](vdb_v3::index& i) { (void)i.dimensions(); }, "dimensions not implemented."},
        {"search_knn", [](vdb_v3::index& i) { i.search_knn(nd::array(), 1, {}); }, "search_knn not implemented."},
        {"add_rows", [](vdb_v3::index& i) { i.add_rows({}); }, "Not implemented"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        try {
            r.call(*index);
            // FAIL() leaves the test at once, so the text is compared only after the call has
            // thrown.
            FAIL();
        } catch (const vdb_v3::exception& error) {
            EXPECT_STREQ(error.what(), r.text);
        }
    }
    // Without segments the answer is an empty list, whatever was asked.
    auto none = vdb_v3::impl::make_inverted_index({}, 1, {})->search_inverted_index({{"ab"}, {"cd"}}, {});
    EXPECT_TRUE(none.get().empty());
}

base::read_buffer buffer_of(std::string bytes)
{
    return base::read_buffer::of_string(std::make_shared<const std::string>(std::move(bytes)));
}

vdb_v3::impl::inverted_index_metadata record_admitting_all(const std::string& name)
{
    vdb_v3::impl::inverted_index_metadata entry;
    entry.segment_name = name;
    entry.bloom_bits.assign(8, 1);
    entry.bloom_hash_count = 2;
    return entry;
}

TEST_F(inverted_text_index_test, added_segments_join_later_searches_and_the_table_stays)
{
    const auto index =
        vdb_v3::impl::make_inverted_index({}, 1, {record_admitting_all("s1"), record_admitting_all("s2")});
    // The cast is unchecked and relies on make_inverted_index building an inverted_text_index.
    auto& text = static_cast<vdb_v3::impl::inverted_text_index&>(*index).text();
    EXPECT_FALSE(text.has_segments());
    vdb_v3::impl::add_inverted_segments(std::vector<vdb_v3::impl::named_segment>{{"s2", buffer_of(segment())}}, 1,
                                        *index);
    EXPECT_EQ(text.segment_names(), std::vector<std::string>{"s2"});
    // Both records were there before any segment, and adding "s2" must not add a third.
    EXPECT_EQ(text.metadata_list().size(), 2u);
    auto found = async::to_std_future(index->search_inverted_index({{"ab"}}, {}));
    ASSERT_EQ(found.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(found.get().at(0).cardinality(), 2u);
    // A segment that does not decode fails the addition after the ones before it.
    try {
        // Segments are added in list order, so "s1" is already in place when the two bytes of
        // "bad" fail to decode, and it stays.
        vdb_v3::impl::add_inverted_segments(
            std::vector<vdb_v3::impl::named_segment>{{"s1", buffer_of(segment())}, {"bad", buffer_of("xx")}}, 1,
            *index);
        FAIL();
    } catch (const base::exception&) {
    }
    EXPECT_EQ(text.segment_names(), (std::vector<std::string>{"s2", "s1"}));
    try {
        // The list is empty, so the refusal comes from the index type passed as 0 and not from a
        // segment.
        vdb_v3::impl::add_inverted_segments({}, 0, *index);
        FAIL();
    } catch (const vdb_v3::invalid_operation& error) {
        EXPECT_STREQ(error.what(), "Invalid Operation: HNSW index does not support loading from inverted index.");
    }
}

TEST(select_inverted_segments, each_term_is_tested_by_its_first_token)
{
    // "s1" holds only "cat" in its filter; "s2" admits everything.
    vdb_v3::impl::inverted_index_metadata cats;
    cats.segment_name = "s1";
    cats.bloom_bits.assign(509, 0);
    cats.bloom_hash_count = 3;
    // This repeats how the filter is filled: one hash per seed, 0 to 2, each reduced modulo the
    // 509 slots. The lowercase "cat" is hashed, so the term "CAT" matches only if it is lowercased
    // before the test.
    for (std::uint32_t seed = 0; seed < 3; ++seed) {
        cats.bloom_bits[vdb_v3::impl::murmur3_x86_32("cat", 3, seed) % 509] = 1;
    }
    const std::vector<vdb_v3::impl::inverted_index_metadata> list = {cats, record_admitting_all("s2")};
    const auto pair = [](std::string a, std::string b) {
        nd::string_list tokens;
        tokens.push_back(std::move(a));
        tokens.push_back(std::move(b));
        return nd::make_string_vector_array(std::move(tokens));
    };
    const struct {
        const char* name;
        std::vector<nd::array> terms;
        std::vector<std::string> selected;
    } cases[] = {
        {"a scalar term", {nd::make_string_array("CAT")}, {"s1", "s2"}},
        {"the first token of a list", {pair("cat", "dog")}, {"s1", "s2"}},
        {"the second token plays no part", {pair("dog", "cat")}, {"s2"}},
        {"an empty token list tests nothing", {nd::make_string_vector_array({})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selected = vdb_v3::impl::select_inverted_segments(list, c.terms);
        EXPECT_EQ(std::vector<std::string>(selected.begin(), selected.end()), c.selected);
    }
    // A default array is neither a string nor a list of strings, so it must raise an error instead
    // of being skipped.
    EXPECT_THROW(vdb_v3::impl::select_inverted_segments(list, std::vector<nd::array>{nd::array()}), base::exception);
}

} // namespace
