/*
 * Reads link texts back through the `links_info` holder of a column and compares them with the
 * `links` table that was stored. `link_dataset` writes a small dataset in the former layout, and
 * `open` loads it from its URL as a view whose column 0 is "files" and column 1 is "ids". Requests
 * return promises, which `wait_for` turns into values or exceptions. The tests cover row and range
 * addressing, a chunk index that disagrees with its chunk, and several threads sharing one holder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/links_info_holder.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/open.hpp"
#include "vek_api/url_dataset.hpp"

namespace {

using namespace std::chrono_literals;
using former_fixtures::text_bytes;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

sample link_sample(const std::string& link)
{
    return {{static_cast<std::uint32_t>(link.size())}, text_bytes(link)};
}

std::string text_of(const nd::array& a)
{
    const auto data = a.data();
    return std::string(data.begin(), data.end());
}

// Indexing the outer dimension gives one array per row, so texts of different lengths need no
// padding.
std::vector<std::string> texts_of(const nd::array& a)
{
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(text_of(a[i]));
    }
    return out;
}

// Link texts of every form a link tensor stores, spread over two chunks
// (rows 0-1 and 2-5), the second holding one text much longer than the rest.
const std::vector<std::string> links = {
    "/data/images/a.png", "s3://bucket/key with spaces.jpg", "", "https://host/x?y=1&z=2", std::string(300, 'L'),
    "file:///tmp/ü.png",
};

// A former dataset in memory with the link tensor "files", the plain tensor
// "ids" and the credentials keys "alpha" and "beta".
struct link_dataset : former_fixtures::url_dataset {
    // Index entries hold the last row they cover, inclusive. The chunks therefore split the six
    // rows as 0-1 and 2-5, while the credentials entries split them as 0-2 and 3-5, so the two
    // boundaries deliberately fall in different places.
    link_dataset() : url_dataset("links-info")
    {
        put("dataset_meta.json", R"({"tensors": ["files", "ids"], "hidden_tensors": []})");
        put("linked_creds.json", R"({"creds_keys": ["alpha", "beta"]})");
        put("files/tensor_meta.json", R"({"htype": "generic", "dtype": "str", "length": 6, "is_link": true,
            "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})");
        put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, 1}, {0x2b, 5}}));
        put("files/creds_index/unsharded", former_writer::creds_index("2.8.1", {{2, 2}, {1, 5}}));
        put("files/chunks/2a", former_writer::plain_chunk({link_sample(links[0]), link_sample(links[1])}));
        std::vector<sample> second;
        for (std::size_t i = 2; i < links.size(); ++i) {
            second.push_back(link_sample(links[i]));
        }
        put("files/chunks/2b", former_writer::plain_chunk(second));
        put("ids/tensor_meta.json", R"({"htype": "generic", "dtype": "int32", "length": 1, "min_shape": [1],
            "max_shape": [1], "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})");
        put("ids/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x3a, 0}}));
        put("ids/chunks/3a", former_writer::plain_chunk({{{1}, bytes(4, 7)}}));
    }

    // Each call opens the dataset anew, so a test that replaces stored objects does so before
    // calling it.
    std::shared_ptr<heimdall::dataset_view> open() const { return wait_for(vek_api::open_dataset(url, {})); }
};

// The end is exclusive, as in the range requests: `expected(1, 4)` gives rows 1, 2 and 3.
std::vector<std::string> expected(std::size_t first, std::size_t end)
{
    return {links.begin() + static_cast<std::ptrdiff_t>(first), links.begin() + static_cast<std::ptrdiff_t>(end)};
}

TEST(links_info, rows_and_ranges_give_the_stored_link_texts)
{
    const link_dataset d;
    const auto view = d.open();
    const auto holder = view->get_column_view(0)->links_info();
    ASSERT_TRUE(holder);
    EXPECT_EQ(texts_of(wait_for(holder->links_info_all({}))), links);

    struct row_case {
        std::int64_t row;
        std::size_t stored;
    };
    // A negative row counts from the size, so -1 is 6 - 1 = 5 and -6 is 0. Row 2 is the empty link
    // and row 4 the long one.
    for (const auto& c : std::vector<row_case>{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {-1, 5}, {-6, 0}}) {
        SCOPED_TRACE(c.row);
        const auto one = wait_for(holder->links_info(c.row, {}));
        EXPECT_EQ(one.dtype(), nd::dtype::str);
        EXPECT_EQ(text_of(one), links[c.stored]);
    }

    struct range_case {
        std::int64_t start;
        std::int64_t end;
        std::size_t first;
        std::size_t last;
    };
    // Ranges within a chunk, across both, empty, reversed and from the end
    // (a range bound counts from the size plus one).
    for (const auto& c :
         std::vector<range_case>{{0, 2, 0, 2}, {1, 4, 1, 4}, {3, 3, 3, 3}, {6, 2, 2, 6}, {-3, 6, 4, 6}, {0, 6, 0, 6}}) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        const auto range = wait_for(holder->links_info_range(c.start, c.end, {}));
        // For -3 the start is 6 + 1 - 3 = 4, which leaves rows 4 and 5. The reversed 6..2 gives
        // the same rows as 2..6, in stored order.
        EXPECT_EQ(texts_of(range), expected(c.first, c.last));
    }
    // Six is valid as a range end but not as a row. The exception comes from the call itself,
    // before there is a promise to wait for.
    EXPECT_THROW((void)holder->links_info(6, {}), std::out_of_range);
    // The key of the entry that covers row 0.
    EXPECT_EQ(wait_for(holder->creds_key()), "beta");
}

TEST(links_info, a_tensor_without_links_or_with_a_short_chunk_fails_the_request)
{
    const link_dataset d;
    // The index says the second chunk ends at row 6, one row more than the
    // chunk and the tensor hold.
    d.put("files/tensor_meta.json", R"({"htype": "generic", "dtype": "str", "length": 7, "is_link": true,
        "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})");
    // The second entry now claims rows 2-6, five rows, while its chunk still holds four.
    d.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{0x2a, 1}, {0x2b, 6}}));
    const auto view = d.open();
    const auto files = view->get_column_view(0)->links_info();
    // Rows 0-5 are all present, so a range that stops before the absent row must still succeed.
    EXPECT_EQ(texts_of(wait_for(files->links_info_range(0, 6, {}))), links);
    EXPECT_ANY_THROW(wait_for(files->links_info(6, {})));
    EXPECT_ANY_THROW(wait_for(files->links_info_all({})));

    // A tensor without links still hands out a holder; the failure appears when links are
    // requested from it.
    const auto ids = view->get_column_view(1)->links_info();
    EXPECT_ANY_THROW(wait_for(ids->links_info(0, {})));
    EXPECT_ANY_THROW(wait_for(ids->links_info_all({})));
}

TEST(links_info, readers_on_several_threads_share_one_dataset)
{
    const link_dataset d;
    const auto view = d.open();
    const auto holder = view->get_column_view(0)->links_info();
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference. Mismatches are counted and asserted once at the end. An exception
        // leaving this function would terminate the process.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The threads start on different rows and cycle through all six, so both chunks
                // are read concurrently: thread 3 at step 4 reads row 1. The row is at most 5, so
                // the range up to 6 is not empty.
                const auto row = (t + i) % 6;
                if (text_of(wait_for(holder->links_info(row, {}))) != links[static_cast<std::size_t>(row)] ||
                    texts_of(wait_for(holder->links_info_range(row, 6, {}))) !=
                        expected(static_cast<std::size_t>(row), 6)) {
                    ++wrong;
                }
            }
        });
    }
    // The threads refer to locals of this test, so they are joined before the count is read and
    // before those locals go away.
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
