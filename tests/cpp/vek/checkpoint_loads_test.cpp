/*
 * Opens small in-memory datasets and checks how the tensors of a checkout are found by name and
 * loaded. Names and storage keys are kept apart: find_tensor and ensure_loaded take a name,
 * load_tensor takes a key, and load_tensors reports positions among the visible tensors. Loads
 * finish through callbacks, which may run on other threads, so the tests wait on promises before
 * they look at results. A recording reader shows which files were read and at what priority.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "vek/checkpoint_loads.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"

namespace {

using namespace former_fixtures;

// Three visible tensors a, b, c (b is named "bee") and a hidden one "h";
// "a" is also the name of the hidden tensor with key "a_hidden".
void write_three(const memory_dataset& d)
{
    d.put("dataset_meta.json", R"({"tensors": ["a", "b", "c", "a_hidden", "h"], "hidden_tensors": ["a_hidden", "h"],
        "tensor_names": {"bee": "b", "a": "a_hidden"}})");
    // Each tensor gets the same three files, with a single sample in a single chunk. The 1 in the
    // index is the id of the chunk stored under "/chunks/1".
    for (const char* key : {"a", "b", "c", "h", "a_hidden"}) {
        d.put(std::string(key) + "/tensor_meta.json", R"({"dtype": "int32", "length": 1})");
        d.put(std::string(key) + "/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}}));
        d.put(std::string(key) + "/chunks/1", former_writer::plain_chunk({int32_sample(3)}));
    }
}

TEST(checkpoint_tensors, names_resolve_visible_first_then_hidden)
{
    memory_dataset d("names");
    write_three(d);
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    struct case_ {
        std::string name;
        std::string key;
    };
    // "c" and "h" have no entry in tensor_names and go by their keys. "a" fits two tensors, the
    // visible key "a" and the renamed "a_hidden", and the visible one must win.
    for (const auto& c : std::vector<case_>{{"bee", "b"}, {"c", "c"}, {"h", "h"}, {"a", "a"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek::find_tensor(*checkpoint, c.name).key, c.key);
    }
    try {
        // The tensor with key "b" is known only as "bee", so its key must not be accepted as a
        // name.
        vek::find_tensor(*checkpoint, "b");
        FAIL() << "a key is not a name";
    } catch (const vek::exception& e) {
        EXPECT_STREQ(e.what(), "Tensor 'b' does not exist in the dataset.");
    }
}

TEST(checkpoint_tensors, load_tensors_reads_at_the_priorities_asked_and_reports_each_once)
{
    memory_dataset d("priorities");
    write_three(d);
    auto recording = std::make_shared<recording_reader>(d.reader());
    const auto checkpoint = checkout(vek::dataset::make(recording));
    std::mutex mutex;
    std::vector<int> reported;
    std::promise<void> finished;
    vek::load_tensors(
        checkpoint,
        [&](int i) {
            // Reports can arrive from several threads at once, so the list is guarded. The reads
            // of it below need no lock, because the finishing callback comes after the last
            // report.
            std::lock_guard lock(mutex);
            reported.push_back(i);
        },
        [&] { finished.set_value(); }, {2});
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
    // The order of arrival is not fixed, so the positions are sorted before the comparison.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2}));
    // The expected values fall by one with each position: 400000 - 0 and 400000 - 1 for "a" and
    // "b". Position 2 was named in the call's last argument and starts from 200000, which gives
    // 199998 for "c".
    for (const auto& [key, priority] :
         std::vector<std::pair<std::string, std::int32_t>>{{"a", 400000}, {"b", 399999}, {"c", 199998}}) {
        SCOPED_TRACE(key);
        const auto reads = recording->reads_of(key + "/chunks_index/unsharded");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].priority, priority);
    }
    // Hidden tensors are not part of load_tensors, so not even their metadata is read.
    EXPECT_TRUE(recording->reads_of("h/tensor_meta.json").empty());

    // Loaded already: every position in order, on this thread, then done.
    std::vector<int> again;
    // A plain bool is enough here, since the callbacks run on this thread before the call returns.
    bool done = false;
    const auto caller = std::this_thread::get_id();
    vek::load_tensors(
        checkpoint,
        [&](int i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            again.push_back(i);
        },
        [&] { done = true; }, {});
    EXPECT_TRUE(done);
    EXPECT_EQ(again, (std::vector<int>{0, 1, 2}));
    // The second call must be answered from memory, so the count is still the one read of the
    // first call.
    EXPECT_EQ(recording->reads_of("a/tensor_meta.json").size(), 1u);
}

TEST(checkpoint_tensors, failed_loads_still_complete_and_are_tried_again)
{
    memory_dataset d("failed");
    write_three(d);
    // The metadata now has no dtype and a fractional length, so loading "b" fails while "a" and
    // "c" load as usual.
    d.put("b/tensor_meta.json", R"({"length": 7.5})");
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    std::atomic<int> reported{0};
    std::promise<void> finished;
    vek::load_tensors(
        checkpoint, [&](int) { ++reported; }, [&] { finished.set_value(); }, {});
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
    // A failed tensor is reported too; otherwise a caller counting reports would wait forever.
    EXPECT_EQ(reported.load(), 3);
    EXPECT_TRUE(open_tensor(checkpoint, "b").second);
    d.put("b/tensor_meta.json", R"({"dtype": "int32", "length": 1})");
    std::promise<void> loaded;
    // The failure must not be remembered: with the file replaced, asking for the tensor by its
    // name "bee" reads it again and clears the error seen under its key "b".
    vek::ensure_loaded(checkpoint, "bee", [&] { loaded.set_value(); });
    ASSERT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(open_tensor(checkpoint, "b").second);
}

TEST(checkpoint_tensors, an_empty_checkout_and_an_unknown_key_complete_at_once)
{
    memory_dataset d("empty");
    d.put("dataset_meta.json", R"({"tensors": []})");
    const auto checkpoint = checkout(vek::dataset::make(d.reader()));
    bool done = false;
    // Position 0 is asked for although there are no tensors. It must be ignored, and the finishing
    // callback must come before the call returns.
    vek::load_tensors(
        checkpoint, [](int) { ADD_FAILURE() << "no tensor to report"; }, [&] { done = true; }, {0});
    EXPECT_TRUE(done);
    bool loaded = false;
    // An unknown key still completes the callback here, whereas ensure_loaded below throws for an
    // unknown name.
    vek::load_tensor(
        checkpoint, "nowhere", [&] { loaded = true; }, 5);
    EXPECT_TRUE(loaded);
    EXPECT_THROW(vek::ensure_loaded(checkpoint, "nowhere", [] {}), vek::exception);
}

} // namespace
