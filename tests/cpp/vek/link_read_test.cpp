/*
 * Exercises reads through tensors whose samples are links: a chunk stores the text of a link, and
 * the read has to return the bytes of the object it names. The first three tests put such a
 * dataset in memory, install a counting or failing links factory on it, check it out, open the
 * tensor and read its rows. What they compare are the bytes or errors of the reads and, in two of
 * them, how often the factory was asked per credentials key. The remaining tests call the link
 * classification functions and the dataset's provider lookup directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "storage/linked/link_storage_provider.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/link_readers.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

// Stores the text as a one-dimensional sample whose single extent is its byte count, so "third"
// becomes shape {5} with five payload bytes.
sample text_sample(const std::string& text)
{
    return {{static_cast<std::uint32_t>(text.size())}, text_bytes(text)};
}

// Reports a remote URL for a dataset that is in memory.
class remote_looking_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;
    // Everything else is forwarded, so the reads behave as for the wrapped dataset and only the
    // reported location can change the outcome.
    std::string url() const override { return "s3://bucket/ds"; }
};

// Local files the links name, removed with the fixture.
struct linked_files {
    // The directory belongs to this object: links into it stop resolving once the fixture is
    // destroyed, so it has to outlive the reads that use them.
    std::filesystem::path root;
    linked_files()
    {
        // Shared by all instances in the process. Together with the process id it keeps
        // directories apart, both for several fixtures in one run (suffixes 0, 1, ...) and for
        // test processes running in parallel.
        static std::atomic<int> next{0};
        root = std::filesystem::temp_directory_path() /
               ("former-links-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        std::filesystem::create_directories(root);
    }
    ~linked_files() { std::filesystem::remove_all(root); }
    std::string write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path is returned. Binary mode keeps the bytes exactly as
        // given.
        std::ofstream(root / name, std::ios::binary) << text;
        return (root / name).string();
    }
};

// A factory that counts its calls per key and can be told to fail.
struct counting_factory {
    // Guards calls, since the factory may run on a different thread from the test that asks for
    // the counts.
    std::mutex mutex;
    std::map<std::string, int> calls;
    // Atomic because a test flips it between reads while the factory reads it without taking the
    // mutex.
    std::atomic<bool> failing{false};

    client::links_factory make()
    {
        // The returned function keeps a pointer to this object, so the counting_factory must
        // outlive the dataset it is installed on. The tests declare it before the dataset for that
        // reason.
        return [this](const std::string& org, const std::string& key, client::links_callback done) {
            EXPECT_EQ(org, "");
            {
                // The lock ends with this block, before done is called: a callback that came back
                // into the factory or calls_of would otherwise block on the non-recursive mutex.
                // The call is counted before failing is looked at, so refused calls count too.
                std::lock_guard lock(mutex);
                ++calls[key];
            }
            if (failing) {
                done(nullptr, std::make_exception_ptr(vek::exception("credentials refused")));
                return;
            }
            done(std::make_shared<client::link_storage_provider>(), nullptr);
        };
    }
    // Indexing the map inserts a zero for a key that was never asked for, so such a key reports 0
    // instead of throwing.
    int calls_of(const std::string& key)
    {
        std::lock_guard lock(mutex);
        return calls[key];
    }
};

// A link tensor "files" of three rows: rows 0-1 use key "k1", row 2 "k2".
void write_links(const memory_dataset& d, const std::vector<std::string>& links)
{
    d.put("dataset_meta.json", R"({"tensors": ["files"]})");
    d.put("linked_creds.json", R"({"creds_keys": ["k1", "k2"]})");
    d.put("files/tensor_meta.json", R"({"htype": "link[image]", "dtype": "str", "length": 3, "is_link": true})");
    d.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 2}}));
    // The key numbers count from one: number 1 selects "k1" and holds through row 1, number 2
    // selects "k2" and holds through row 2.
    d.put("files/creds_index/unsharded", former_writer::creds_index("1.0", {{1, 1}, {2, 2}}));
    // The metadata and both indexes above fix the length at three rows, so callers have to pass
    // exactly three links.
    std::vector<sample> stored;
    for (const auto& link : links) {
        stored.push_back(text_sample(link));
    }
    d.put("files/chunks/1", former_writer::plain_chunk(stored));
}

TEST(link_read, linked_local_files_read_whole_through_their_rows_keys_once)
{
    linked_files files;
    // The second object is large on purpose: its 70000 bytes give the budget check at the end a
    // figure that the small chunk of links could not reach.
    const std::vector<std::string> contents = {"first object", std::string(70000, 'x'), "third"};
    std::vector<std::string> links;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        links.push_back(files.write("o" + std::to_string(i), contents[i]));
    }
    memory_dataset d("links");
    write_links(d, links);
    counting_factory factory;
    const auto ds = vek::dataset::make(d.reader());
    ds->use_links_factory(factory.make());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "files");
    ASSERT_FALSE(error);
    // The second pass repeats the reads with the providers already resolved. Over both passes "k1"
    // serves four reads and "k2" two, yet each key may reach the factory just once.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t row = 0; row < contents.size(); ++row) {
            SCOPED_TRACE(row);
            const auto got = read_row(*tensor, static_cast<std::int64_t>(row));
            ASSERT_FALSE(got.error);
            EXPECT_EQ(got.data, text_bytes(contents[row]));
        }
    }
    EXPECT_EQ(factory.calls_of("k1"), 1);
    EXPECT_EQ(factory.calls_of("k2"), 1);
    // The cached objects count against the chunk budget.
    EXPECT_GE(ds->chunks().used_bytes(), 70000u);
}

TEST(link_read, failures_of_the_factory_and_of_the_fetch_are_tried_again)
{
    linked_files files;
    const auto present = files.write("present", "here");
    // Only the path is made here. The file does not exist until later in the test, so the first
    // read of row 1 has nothing to fetch.
    const auto late = (files.root / "late").string();
    memory_dataset d("link-failures");
    write_links(d, {present, late, present});
    counting_factory factory;
    const auto ds = vek::dataset::make(d.reader());
    ds->use_links_factory(factory.make());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "files");
    ASSERT_FALSE(error);

    // The refused attempt must not be remembered for the key: the next read of row 0 asks the
    // factory again, which makes two calls for "k1", one failed and one successful.
    factory.failing = true;
    EXPECT_TRUE(read_row(*tensor, 0).error);
    factory.failing = false;
    EXPECT_EQ(read_row(*tensor, 0).data, text_bytes("here"));
    EXPECT_EQ(factory.calls_of("k1"), 2);

    // By now "k1" has its provider, so this error comes from the fetch of the absent file. Once
    // the file is written the same row must succeed, which shows that the failed fetch was not
    // kept as the row's result.
    EXPECT_TRUE(read_row(*tensor, 1).error);
    files.write("late", "arrived");
    EXPECT_EQ(read_row(*tensor, 1).data, text_bytes("arrived"));
}

TEST(link_read, a_remote_dataset_never_reads_local_files_through_its_links)
{
    linked_files files;
    const auto secret = files.write("secret", "local secret");
    memory_dataset d("link-remote");
    // Three spellings of a local target: a bare path, a file URL and a memory store URL. The first
    // two name a file that does exist, so a failure there cannot be blamed on a missing file.
    write_links(d, {secret, "file://" + secret, "mem://other/x"});
    counting_factory factory;
    const auto ds = vek::dataset::make(std::make_shared<remote_looking_reader>(d.reader()));
    ds->use_links_factory(factory.make());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "files");
    ASSERT_FALSE(error);
    for (std::int64_t row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const auto got = read_row(*tensor, row);
        EXPECT_TRUE(got.data.empty());
        // The error type matters: invalid_operation marks a refusal of the link itself, and the
        // empty data above shows that no content came along with it.
        EXPECT_TRUE(base::holds<vek::invalid_operation>(got.error));
    }
}

TEST(link_read, link_and_location_kinds)
{
    struct case_ {
        std::string text;
        bool local_link;
        bool remote_location;
    };
    for (const auto& c : std::vector<case_>{{"/data/x.png", true, false},
                                            {"relative/x.png", true, false},
                                            {"file:///etc/passwd", true, false},
                                            {"mem://store/x", true, false},
                                            {"s3://bucket/x.png", false, true},
                                            {"gcs://bucket/x", false, true},
                                            {"https://host/x.png", false, true}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vek::is_local_link(c.text), c.local_link);
        EXPECT_EQ(vek::is_remote_location(c.text), c.remote_location);
    }
}

TEST(link_read, concurrent_requests_share_one_resolution_per_key)
{
    memory_dataset d("link-concurrent");
    d.put("dataset_meta.json", R"({"tensors": []})");
    // The factory answers only once the test lets it, so requests queue.
    std::mutex mutex;
    std::vector<client::links_callback> held;
    std::atomic<int> calls{0};
    const auto ds = vek::dataset::make(d.reader());
    // The callback is parked in held instead of being answered, which leaves the key unresolved
    // while further requests for it arrive.
    ds->use_links_factory([&](const std::string&, const std::string&, client::links_callback done) {
        ++calls;
        std::lock_guard lock(mutex);
        held.push_back(std::move(done));
    });
    std::vector<int> order;
    std::vector<std::shared_ptr<storage::reader>> got;
    for (int i = 0; i < 3; ++i) {
        ds->get_link_storage_provider("k", [&, i](std::shared_ptr<storage::reader> r, std::exception_ptr e) {
            EXPECT_FALSE(e);
            order.push_back(i);
            got.push_back(std::move(r));
        });
    }
    // Three requests for "k" led to one factory call, and the other two wait for its answer. This
    // stops the test on a mismatch because held[0] is used next.
    ASSERT_EQ(held.size(), 1u);
    const auto provider = std::make_shared<client::link_storage_provider>();
    // One answer completes all three waiting requests before it returns, in the order they were
    // made, so order can be compared right after it.
    held[0](provider, nullptr);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& r : got) {
        EXPECT_EQ(r, provider);
    }
    // A request made after the resolution is answered at once with the provider already known, so
    // the flag is set by the time the call returns and the factory count stays at one.
    bool again = false;
    ds->get_link_storage_provider(
        "k", [&](std::shared_ptr<storage::reader> r, std::exception_ptr) { again = r == provider; });
    EXPECT_TRUE(again);
    EXPECT_EQ(calls.load(), 1);
    // This dataset stores no credential keys, so number 0 and the out-of-range number 7 both give
    // an empty name and no failure.
    EXPECT_EQ(ds->creds_key_of(0), "");
    EXPECT_EQ(ds->creds_key_of(7), "");
}

} // namespace
