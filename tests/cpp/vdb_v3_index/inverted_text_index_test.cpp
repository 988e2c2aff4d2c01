#include "vdb_v3/index/inverted_text_index.hpp"

#include <chrono>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "vdb_v3/exceptions.hpp"

namespace {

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
    put<std::int32_t>(trie, -1);
    put<std::uint8_t>(trie, 1);
    trie += 'a';
    put<std::int32_t>(trie, -1);
    put<std::uint8_t>(trie, 1);
    trie += 'b';
    put<std::int32_t>(trie, 0);
    put<std::uint8_t>(trie, 0);
    put<std::int32_t>(trie, -1 ^ 1 ^ 'a' ^ -1 ^ 1 ^ 'b' ^ 0 ^ 0);
    std::string out;
    put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, 0);
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, 0);
    for (int i = 0; i < 4; ++i)
        put<std::uint64_t>(out, 0);
    put<std::uint64_t>(out, trie.size());
    out += trie;
    out.append(100, '\0');
    put<std::uint64_t>(out, 16);
    for (const std::uint32_t v : {3u, 2u, 3u, 8u})
        put<std::uint32_t>(out, v);
    return out;
}

class inverted_text_index_test : public testing::Test {
protected:
    void SetUp() override
    {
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
    entry.bloom.assign(8, 1);
    entry.hash_count = 2;
    const auto index = vdb_v3::impl::make_inverted_index(
        {{"s", base::read_buffer::of_string(std::make_shared<const std::string>(segment()))}}, 1, {entry});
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
            FAIL();
        } catch (const vdb_v3::exception& error) {
            EXPECT_STREQ(error.what(), r.text);
        }
    }
    // Without segments the answer is an empty list, whatever was asked.
    auto none = vdb_v3::impl::make_inverted_index({}, 1, {})->search_inverted_index({{"ab"}, {"cd"}}, {});
    EXPECT_TRUE(none.get().empty());
}

} // namespace
