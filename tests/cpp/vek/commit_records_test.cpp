#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "storage/dispatch/exceptions.hpp"
#include "vek/checkpoint_loads.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"

namespace {

using namespace former_fixtures;
using strings = std::vector<std::string>;

// Fails every read of the paths in `failing` as a dropped connection.
class failing_reader : public recording_reader {
public:
    using recording_reader::recording_reader;

    void fail(const std::string& path, bool on)
    {
        std::lock_guard lock(mutex_);
        if (on) {
            failing_.insert(path);
        } else {
            failing_.erase(path);
        }
    }

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            std::lock_guard lock(mutex_);
            if (failing_.contains(path)) {
                return async::make_error_promise<base::read_buffer>(
                    std::make_exception_ptr(storage::storage_network_connection("connection reset")));
            }
        }
        return recording_reader::get(path, range, options);
    }

private:
    std::mutex mutex_;
    std::set<std::string> failing_;
};

// main → c2 → c1 → first commit. Tensor v gains one row per commit, each in a
// chunk of its own held by the commit that wrote it: row 0 in chunk 1 (first
// commit), row 1 in chunk 2 (c1), row 2 in chunk 3 (c2). Tensor w is visible
// at c2 and hidden at c1, with one row of its own in each; n exists at c2
// only. c1 calls v "old_v", c2 calls it "values".
void write_chain(const memory_dataset& d, bool with_c1_meta = true)
{
    const std::string first(vek::first_commit_id);
    d.put("version_control_info.json",
          former_writer::version_control_json({{"main", "c2"}},
                                              {{first, "", {"c1"}}, {"c1", first, {"c2"}}, {"c2", "c1", {}}}));
    d.put("dataset_meta.json", R"({"tensors": ["v"]})");
    d.put("v/tensor_meta.json", R"({"dtype": "int32", "length": 1})");
    d.put("v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}}));
    d.put("v/chunks/1", former_writer::plain_chunk({int32_sample(10)}));

    if (with_c1_meta) {
        d.put("versions/c1/dataset_meta.json", R"({"tensors": ["v", "w"], "hidden_tensors": ["w"],
            "tensor_names": {"old_v": "v"}})");
    }
    d.put("versions/c1/v/tensor_meta.json", R"({"dtype": "int32", "length": 2})");
    d.put("versions/c1/v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}}));
    d.put("versions/c1/v/chunk_set", "2");
    d.put("versions/c1/v/chunks/2", former_writer::plain_chunk({int32_sample(11)}));
    d.put("versions/c1/w/tensor_meta.json", R"({"dtype": "int32", "length": 1})");
    d.put("versions/c1/w/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{5, 0}}));
    d.put("versions/c1/w/chunk_set", "5");
    d.put("versions/c1/w/chunks/5", former_writer::plain_chunk({int32_sample(50)}));

    d.put("versions/c2/dataset_meta.json", R"({"tensors": ["v", "w", "n"],
        "tensor_names": {"values": "v"}})");
    d.put("versions/c2/v/tensor_meta.json", R"({"dtype": "int32", "length": 3})");
    d.put("versions/c2/v/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}, {3, 2}}));
    d.put("versions/c2/v/chunk_set", "3");
    d.put("versions/c2/v/chunks/3", former_writer::plain_chunk({int32_sample(12)}));
    d.put("versions/c2/w/tensor_meta.json", R"({"dtype": "int32", "length": 2})");
    d.put("versions/c2/w/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{5, 0}, {6, 1}}));
    d.put("versions/c2/w/chunk_set", "6");
    d.put("versions/c2/w/chunks/6", former_writer::plain_chunk({int32_sample(60)}));
    d.put("versions/c2/n/tensor_meta.json", R"({"dtype": "int32", "length": 0})");
}

strings listed(const std::vector<vek::listed_tensor>& tensors)
{
    strings out;
    for (const auto& t : tensors) {
        out.push_back(t.name + "=" + t.key);
    }
    return out;
}

struct checked_out {
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::exception_ptr error;
};

checked_out checkout_of(const std::shared_ptr<vek::dataset>& ds, const std::string& name)
{
    auto answer = std::make_shared<std::promise<checked_out>>();
    ds->checkout(name, [answer](std::shared_ptr<vek::dataset_checkpoint> c, std::exception_ptr e) {
        answer->set_value({std::move(c), e});
    });
    auto f = answer->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

std::shared_ptr<vek::dataset> opened(const std::shared_ptr<storage::reader>& reader)
{
    auto ds = vek::dataset::make(reader);
    std::promise<void> loaded;
    ds->load_dataset_files([&] { loaded.set_value(); });
    EXPECT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
    return ds;
}

// The int32 values of every row of the tensor with `key`, or the open's error.
std::vector<std::int32_t> values_of(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint, const std::string& key)
{
    const auto [tensor, error] = open_tensor(checkpoint, key);
    if (error) {
        std::rethrow_exception(error);
    }
    std::vector<std::int32_t> out;
    for (std::int64_t row = 0; row < tensor->meta().length; ++row) {
        const auto got = read_row(*tensor, row);
        if (got.error) {
            std::rethrow_exception(got.error);
        }
        EXPECT_EQ(got.data.size(), 4u);
        std::int32_t value = 0;
        std::memcpy(&value, got.data.data(), std::min<std::size_t>(4, got.data.size()));
        out.push_back(value);
    }
    return out;
}

void load_all(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint)
{
    std::promise<void> finished;
    vek::load_tensors(
        checkpoint, [](int) {}, [&] { finished.set_value(); }, {});
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

TEST(commit_records, an_older_commit_checked_out_after_the_head_reuses_its_records)
{
    memory_dataset d("records-head-then-older");
    write_chain(d);
    auto reader = std::make_shared<recording_reader>(d.reader());
    const auto ds = opened(reader);

    const auto head = checkout_of(ds, "main");
    ASSERT_FALSE(head.error);
    EXPECT_EQ(head.checkpoint->chain, (strings{"c2", "c1", ""}));
    EXPECT_EQ(listed(head.checkpoint->tensors), (strings{"values=v", "w=w", "n=n"}));
    load_all(head.checkpoint);
    EXPECT_EQ(values_of(head.checkpoint, "v"), (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(values_of(head.checkpoint, "w"), (std::vector<std::int32_t>{50, 60}));
    EXPECT_TRUE(values_of(head.checkpoint, "n").empty());

    // The older commit lists its own tensors under its own names: the
    // records the head's checkout gave it are renamed, hidden as its file
    // says, and the one of a tensor it does not have is gone.
    const auto older = checkout_of(ds, "c1");
    ASSERT_FALSE(older.error);
    EXPECT_EQ(older.checkpoint->chain, (strings{"c1", ""}));
    EXPECT_EQ(listed(older.checkpoint->tensors), strings{"old_v=v"});
    EXPECT_EQ(listed(older.checkpoint->hidden_tensors), strings{"w=w"});
    EXPECT_EQ(values_of(older.checkpoint, "v"), (std::vector<std::int32_t>{10, 11}));
    std::promise<void> hidden_loaded;
    vek::ensure_loaded(older.checkpoint, "w", [&] { hidden_loaded.set_value(); });
    ASSERT_EQ(hidden_loaded.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(values_of(older.checkpoint, "w"), std::vector<std::int32_t>{50});
    EXPECT_THROW(vek::find_tensor(*older.checkpoint, "n"), vek::exception);

    // Each commit's chunk set was read once, for both checkouts; each
    // head's metadata once per commit.
    for (const std::string path :
         {"versions/c1/v/chunk_set", "versions/c2/v/chunk_set", "versions/c1/w/chunk_set", "versions/c2/w/chunk_set",
          "versions/c2/v/tensor_meta.json", "versions/c1/v/tensor_meta.json"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(reader->reads_of(path).size(), 1u);
    }
    // The first commit holds the chunks no later commit lists: it has no
    // chunk set to read.
    EXPECT_TRUE(reader->reads_of("v/chunk_set").empty());
    // Checking the head out again reads nothing more for it.
    const auto again = checkout_of(ds, "main");
    ASSERT_FALSE(again.error);
    EXPECT_EQ(listed(again.checkpoint->tensors), (strings{"values=v", "w=w", "n=n"}));
    EXPECT_EQ(values_of(again.checkpoint, "v"), (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(reader->reads_of("versions/c2/v/tensor_meta.json").size(), 1u);
    EXPECT_EQ(reader->reads_of("versions/c1/v/chunk_set").size(), 1u);
}

TEST(commit_records, a_head_checked_out_after_an_older_commit_uses_that_commits_records)
{
    memory_dataset d("records-older-then-head");
    write_chain(d);
    auto reader = std::make_shared<recording_reader>(d.reader());
    const auto ds = opened(reader);
    const auto older = checkout_of(ds, "c1");
    ASSERT_FALSE(older.error);
    EXPECT_EQ(values_of(older.checkpoint, "v"), (std::vector<std::int32_t>{10, 11}));
    const auto head = checkout_of(ds, "main");
    ASSERT_FALSE(head.error);
    EXPECT_EQ(values_of(head.checkpoint, "v"), (std::vector<std::int32_t>{10, 11, 12}));
    EXPECT_EQ(values_of(head.checkpoint, "w"), (std::vector<std::int32_t>{50, 60}));
    EXPECT_EQ(reader->reads_of("versions/c1/v/chunk_set").size(), 1u);
    // c1's hidden w was not loaded by c1's checkout; the head's load read
    // only its chunk set there.
    EXPECT_EQ(reader->reads_of("versions/c1/w/chunk_set").size(), 1u);
    EXPECT_TRUE(reader->reads_of("versions/c1/w/tensor_meta.json").empty());
}

// A chunk set that cannot be read fails the load of the tensor (the join
// still completes); the next load reads it again and reads the right chunks.
TEST(commit_records, a_failed_chunk_set_read_is_read_again_by_the_next_load)
{
    memory_dataset d("records-chunk-set-fails");
    write_chain(d);
    auto reader = std::make_shared<failing_reader>(d.reader());
    const auto ds = opened(reader);
    const auto head = checkout_of(ds, "main");
    ASSERT_FALSE(head.error);
    reader->fail("versions/c1/v/chunk_set", true);
    bool completed = false;
    std::promise<void> done;
    vek::load_tensor(
        head.checkpoint, "v",
        [&] {
            completed = true;
            done.set_value();
        },
        7);
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(completed);
    const auto [failed, error] = open_tensor(head.checkpoint, "v");
    EXPECT_FALSE(failed);
    EXPECT_TRUE(base::holds<storage::storage_network_connection>(error));
    reader->fail("versions/c1/v/chunk_set", false);
    EXPECT_EQ(values_of(head.checkpoint, "v"), (std::vector<std::int32_t>{10, 11, 12}));
    // The head's own chunk set was kept from the failed load.
    EXPECT_EQ(reader->reads_of("versions/c2/v/chunk_set").size(), 1u);
    EXPECT_EQ(reader->reads_of("versions/c1/v/chunk_set").size(), 1u);
}

// An empty chunk set keeps nothing, so a later load reads it again.
TEST(commit_records, an_empty_chunk_set_is_read_again)
{
    memory_dataset d("records-chunk-set-empty");
    write_chain(d);
    d.put("versions/c1/w/chunk_set", "");
    auto reader = std::make_shared<recording_reader>(d.reader());
    const auto ds = opened(reader);
    const auto head = checkout_of(ds, "main");
    ASSERT_FALSE(head.error);
    // Without c1's entry chunk 5 is taken for one of the first commit's.
    EXPECT_THROW(values_of(head.checkpoint, "w"), std::exception);
    EXPECT_FALSE(reader->reads_of("w/chunks/5").empty());
    d.put("versions/c1/w/chunk_set", ",5,");
    const auto older = checkout_of(ds, "c1");
    ASSERT_FALSE(older.error);
    EXPECT_EQ(values_of(older.checkpoint, "w"), std::vector<std::int32_t>{50});
    EXPECT_EQ(reader->reads_of("versions/c1/w/chunk_set").size(), 2u);
}

// A commit whose "dataset_meta.json" cannot be read is checked out without
// tensors and with the error; what later checkouts gave it stays, so their
// tensors still find the chunks it holds, and a second checkout reads the
// file again and reuses those records.
TEST(commit_records, a_failed_metadata_read_keeps_the_records_later_checkouts_need)
{
    memory_dataset d("records-meta-fails");
    write_chain(d, false);
    auto reader = std::make_shared<recording_reader>(d.reader());
    const auto ds = opened(reader);
    const auto head = checkout_of(ds, "main");
    ASSERT_FALSE(head.error);
    const auto refused = checkout_of(ds, "c1");
    EXPECT_TRUE(base::holds<vek::dataset_not_found>(refused.error));
    ASSERT_TRUE(refused.checkpoint);
    EXPECT_TRUE(refused.checkpoint->tensors.empty());
    EXPECT_TRUE(refused.checkpoint->hidden_tensors.empty());
    EXPECT_EQ(values_of(head.checkpoint, "v"), (std::vector<std::int32_t>{10, 11, 12}));

    d.put("versions/c1/dataset_meta.json", R"({"tensors": ["v", "w"], "hidden_tensors": ["w"],
        "tensor_names": {"old_v": "v"}})");
    const auto older = checkout_of(ds, "c1");
    ASSERT_FALSE(older.error);
    EXPECT_EQ(listed(older.checkpoint->tensors), strings{"old_v=v"});
    EXPECT_EQ(values_of(older.checkpoint, "v"), (std::vector<std::int32_t>{10, 11}));
    EXPECT_EQ(reader->reads_of("versions/c1/dataset_meta.json").size(), 2u);
    EXPECT_EQ(reader->reads_of("versions/c1/v/chunk_set").size(), 1u);
}

// A file of c1 whose entries cannot be used fails the checkout with its
// error; the commit is read again by the next checkout.
TEST(commit_records, an_unusable_metadata_file_fails_the_checkout)
{
    memory_dataset d("records-meta-unusable");
    write_chain(d, false);
    d.put("versions/c1/dataset_meta.json", R"({"tensors": ["v", "../w"]})");
    const auto ds = opened(d.reader());
    const auto refused = checkout_of(ds, "c1");
    EXPECT_TRUE(base::holds<vek::dataset_corrupted>(refused.error));
    ASSERT_TRUE(refused.checkpoint);
    EXPECT_TRUE(refused.checkpoint->tensors.empty());
    d.put("versions/c1/dataset_meta.json", R"({"tensors": ["v"]})");
    const auto older = checkout_of(ds, "c1");
    ASSERT_FALSE(older.error);
    EXPECT_EQ(values_of(older.checkpoint, "v"), (std::vector<std::int32_t>{10, 11}));
}

// Checkouts of both commits and loads of their tensors from many threads at
// once all read the values written, each chunk set once.
TEST(commit_records, concurrent_checkouts_and_loads_share_the_records)
{
    for (int round = 0; round < 8; ++round) {
        memory_dataset d("records-concurrent");
        write_chain(d);
        auto reader = std::make_shared<recording_reader>(d.reader());
        const auto ds = opened(reader);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const bool at_head = (t + round) % 2 == 0;
                const auto out = checkout_of(ds, at_head ? "main" : "c1");
                if (out.error || !out.checkpoint) {
                    ++wrong;
                    return;
                }
                try {
                    const auto expected =
                        at_head ? std::vector<std::int32_t>{10, 11, 12} : std::vector<std::int32_t>{10, 11};
                    if (values_of(out.checkpoint, "v") != expected) {
                        ++wrong;
                    }
                    if (at_head && values_of(out.checkpoint, "w") != std::vector<std::int32_t>{50, 60}) {
                        ++wrong;
                    }
                } catch (...) {
                    ++wrong;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(reader->reads_of("versions/c1/v/chunk_set").size(), 1u);
        EXPECT_EQ(reader->reads_of("versions/c2/v/chunk_set").size(), 1u);
    }
}

} // namespace
