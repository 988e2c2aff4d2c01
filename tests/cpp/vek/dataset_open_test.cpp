/*
 * Checks how a vek::dataset loads its top-level files and answers checkouts, using files written
 * to in-memory stores. A test puts files into a stored_dataset, calls open, which waits until
 * load_dataset_files has called back, and then asks checkout for a branch or commit. The free
 * function checkout blocks on the callback and returns checkpoint and error together, because some
 * outcomes carry both. A file has to be put before the read that needs it; the retry test uses
 * this by adding the metadata between two checkouts. The last two tests cover the option word and
 * commit_has_diffs, which decides whether a commit changed something.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "vek/dataset.hpp"
#include "vek/errors.hpp"
#include "vek/former_writer.hpp"

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

// A dataset written into its own in-memory store.
class stored_dataset {
public:
    // The counter keeps stores apart even when two tests pass the same name. The writer here and
    // the readers made in open share the store and the "ds" prefix, so a path given to put is the
    // path the dataset reads.
    explicit stored_dataset(const std::string& name)
        : store_(storage::get_memory_store("former-" + name + "-" + std::to_string(next_store_++)))
        , writer_(std::make_shared<storage::memory_writer>(store_, "ds"))
    {
    }

    void put(const std::string& path, const std::string& text)
    {
        auto done = async::to_std_future(writer_->put(path, base::read_buffer::copy_of(text)));
        // On a timeout this leaves only put, with the failure recorded; the calling test goes on.
        // Once the write is ready, get() rethrows its error if it failed.
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }

    // Each call makes a new dataset over the same store, so one set of files can be opened with
    // several option words.
    std::shared_ptr<vek::dataset> open(std::uint16_t options = vek::dataset::default_options)
    {
        auto ds = vek::dataset::make(std::make_shared<storage::memory_reader>(store_, "ds"), "mem://ds", options);
        std::promise<void> loaded;
        // Waiting for this callback lets tests call branches(), creds_keys() and visualizer_text()
        // without racing the load.
        ds->load_dataset_files([&] { loaded.set_value(); });
        EXPECT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
        return ds;
    }

private:
    // Named stores live for the process; each dataset gets a fresh one.
    static inline std::atomic<int> next_store_{0};
    // Must stay declared before writer_: members are initialised in declaration order, and the
    // writer is built from store_.
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
};

// The two fields are independent. A commit without metadata gives an empty checkpoint plus an
// error, while an unknown name gives a null checkpoint plus an error.
struct checked_out {
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::exception_ptr error;
};

checked_out checkout(const std::shared_ptr<vek::dataset>& ds, const std::string& name)
{
    // Shared with the callback, so the promise stays alive while set_value is still returning on
    // another thread.
    auto answer = std::make_shared<std::promise<checked_out>>();
    ds->checkout(name, [answer](std::shared_ptr<vek::dataset_checkpoint> c, std::exception_ptr e) {
        answer->set_value({std::move(c), e});
    });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

// Joins name and key, so the key "images" shown as "pictures" becomes "pictures=images". Comparing
// the lists therefore checks renaming and order at once.
strings keys_of(const std::vector<vek::listed_tensor>& tensors)
{
    strings out;
    for (const auto& t : tensors) {
        out.push_back(t.name + "=" + t.key);
    }
    return out;
}

// "images" gets another name through tensor_names, while "labels" has no entry and keeps its key
// as its name. "_images_shape" stands in both lists and must come out only among the hidden
// tensors.
const std::string root_meta = R"({"tensors": ["images", "_images_shape", "labels"],
    "hidden_tensors": ["_images_shape"], "tensor_names": {"pictures": "images"}})";

TEST(dataset_open, a_root_without_version_files_checks_out_the_first_commit)
{
    stored_dataset stored("plain");
    stored.put("dataset_meta.json", root_meta);
    const auto ds = stored.open();
    for (const std::string name : {"main", ""}) {
        SCOPED_TRACE(name);
        const auto out = checkout(ds, name);
        ASSERT_FALSE(out.error);
        ASSERT_TRUE(out.checkpoint);
        EXPECT_EQ(out.checkpoint->chain, strings{""});
        EXPECT_EQ(keys_of(out.checkpoint->tensors), (strings{"pictures=images", "labels=labels"}));
        EXPECT_EQ(keys_of(out.checkpoint->hidden_tensors), strings{"_images_shape=_images_shape"});
        EXPECT_EQ(out.checkpoint->owner, ds);
    }
    // With no linked_creds.json and no visualizer.json in the store, the getters give an empty
    // list and an empty JSON object.
    EXPECT_TRUE(ds->creds_keys().empty());
    EXPECT_EQ(ds->visualizer_text(), "{}");
}

TEST(dataset_open, a_branch_tree_checks_out_each_head_with_its_own_tensors)
{
    const std::string first(vek::first_commit_id);
    stored_dataset stored("tree");
    // The tree is first commit, then c1, then c2 and c3 side by side. "main" points at c2 and
    // "dev" at c3, so their chains part only at the head.
    stored.put("version_control_info.json",
               former_writer::version_control_json(
                   {{"main", "c2"}, {"dev", "c3"}},
                   {{first, "", {"c1"}}, {"c1", first, {"c2", "c3"}}, {"c2", "c1", {}}, {"c3", "c1", {}}}));
    // The root lists no tensors, so any tensor found below must come from the head's own file
    // under versions/.
    stored.put("dataset_meta.json", R"({"tensors": []})");
    stored.put("versions/c2/dataset_meta.json", R"({"tensors": ["a"]})");
    stored.put("versions/c3/dataset_meta.json", R"({"tensors": ["a", "b"]})");
    stored.put("visualizer.json", R"({"layout": 1})");
    const auto ds = stored.open();
    EXPECT_EQ(ds->children_of("c1"), (strings{"c2", "c3"}));
    // The stored text has a space after the colon and the expected text has none: the getter gives
    // rewritten JSON, not the file's bytes.
    EXPECT_EQ(ds->visualizer_text(), R"({"layout":1})");

    struct case_ {
        std::string name;
        strings chain;
        strings tensors;
    };
    // A chain runs from the checked-out commit back through its parents. The last case names
    // commit c3 directly and must match what "dev" gives.
    for (const auto& c : std::vector<case_>{{"main", {"c2", "c1", ""}, {"a=a"}},
                                            {"dev", {"c3", "c1", ""}, {"a=a", "b=b"}},
                                            {"c3", {"c3", "c1", ""}, {"a=a", "b=b"}}}) {
        SCOPED_TRACE(c.name);
        const auto out = checkout(ds, c.name);
        ASSERT_FALSE(out.error);
        EXPECT_EQ(out.checkpoint->chain, c.chain);
        EXPECT_EQ(keys_of(out.checkpoint->tensors), c.tensors);
    }

    // c1 has no metadata file of its own.
    const auto missing = checkout(ds, "c1");
    // The commit is known, so a checkpoint with no tensors still arrives next to the error.
    ASSERT_TRUE(missing.checkpoint);
    EXPECT_TRUE(missing.checkpoint->tensors.empty());
    try {
        // An exception of another type escapes the catch below and fails the test, so no extra
        // branch is needed for it.
        std::rethrow_exception(missing.error);
    } catch (const vek::dataset_not_found& e) {
        EXPECT_STREQ(e.what(), "Dataset 'mem://ds/' not_found");
        EXPECT_EQ(e.parameters().at("resource"), "mem://ds/");
    }
}

TEST(dataset_open, unknown_names_have_no_history)
{
    stored_dataset stored("unknown");
    stored.put("dataset_meta.json", root_meta);
    // The dataset is a temporary that lives until this statement ends. That is long enough,
    // because checkout blocks until the answer is there.
    const auto out = checkout(stored.open(), "nope");
    EXPECT_FALSE(out.checkpoint);
    try {
        std::rethrow_exception(out.error);
    } catch (const vek::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid version control state, branch or commit has empty history.");
    }
}

TEST(dataset_open, the_current_format_is_refused_and_stays_refused)
{
    stored_dataset stored("current");
    stored.put("dataset_meta.json", root_meta);
    // Valid root metadata is present as well, so the refusal has to come from finding this log
    // file.
    stored.put("_morvenic_log/_meta/0000000001c00000000.jsonl", "{}\n");
    const auto ds = stored.open();
    // The second round makes sure that the first refusal does not leave behind an empty checkpoint
    // that later passes as a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto out = checkout(ds, "main");
        ASSERT_TRUE(out.checkpoint);
        EXPECT_TRUE(out.checkpoint->tensors.empty());
        ASSERT_TRUE(out.error);
        try {
            std::rethrow_exception(out.error);
        } catch (const vek::exception& e) {
            EXPECT_STREQ(e.what(), "Morvenic V4 datasets are not supported in our App yet.");
        }
    }
}

TEST(dataset_open, a_missing_meta_is_read_again_by_the_next_checkout)
{
    stored_dataset stored("retry");
    const auto ds = stored.open();
    // The store is still empty here. This failure must not be remembered, or the second checkout
    // on the same dataset would miss the file added in between.
    const auto first = checkout(ds, "main");
    EXPECT_TRUE(base::holds<vek::dataset_not_found>(first.error));
    stored.put("dataset_meta.json", root_meta);
    const auto second = checkout(ds, "main");
    ASSERT_FALSE(second.error);
    EXPECT_EQ(keys_of(second.checkpoint->tensors), (strings{"pictures=images", "labels=labels"}));
}

TEST(dataset_open, linked_creds_keep_their_strings_in_order)
{
    stored_dataset stored("creds");
    // The number 5 is skipped and its neighbours are kept. A plain string where a list belongs
    // gives an empty list and does not spoil creds_keys.
    stored.put("linked_creds.json", R"({"creds_keys": ["a", 5, "b"], "managed_creds_keys": "x"})");
    const auto ds = stored.open();
    EXPECT_EQ(ds->creds_keys(), (strings{"a", "b"}));
    EXPECT_TRUE(ds->used_creds_keys().empty());
    EXPECT_TRUE(ds->managed_creds_keys().empty());

    // The lists are read independently: used_creds_keys is filled even though creds_keys is
    // absent.
    stored_dataset only_used("creds-used");
    only_used.put("linked_creds.json", R"({"used_creds_keys": ["u"]})");
    const auto other = only_used.open();
    EXPECT_TRUE(other->creds_keys().empty());
    EXPECT_EQ(other->used_creds_keys(), strings{"u"});
}

TEST(dataset_open, a_version_file_with_a_parent_cycle_leaves_the_defaults)
{
    stored_dataset stored("cycle");
    // x1 and x2 name each other as parent, so walking the parents would never reach a first
    // commit. The file's branches are dropped, and "main" falls back to the first commit with the
    // root metadata.
    stored.put("version_control_info.json",
               former_writer::version_control_json({{"main", "x1"}}, {{"x1", "x2", {}}, {"x2", "x1", {}}}));
    stored.put("dataset_meta.json", root_meta);
    const auto out = checkout(stored.open(), "main");
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.checkpoint->chain, strings{""});
}

TEST(dataset_open, concurrent_checkouts_of_one_commit_share_one_load)
{
    stored_dataset stored("concurrent");
    stored.put("dataset_meta.json", root_meta);
    const auto ds = stored.open();
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element.
    std::vector<checked_out> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The captured
        // references stay valid, since the threads are joined below.
        threads.emplace_back([&, i] { results[i] = checkout(ds, "main"); });
    }
    // Joining first makes the threads' writes visible to the checks that follow.
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        ASSERT_FALSE(r.error);
        EXPECT_EQ(keys_of(r.checkpoint->tensors), (strings{"pictures=images", "labels=labels"}));
    }
}

// The option word: its low byte preloads the branch heads, its high byte
// reads "visualizer.json".
TEST(dataset_open, the_option_word_preloads_branch_heads_and_reads_the_visualizer)
{
    stored_dataset stored("preload");
    // "main" at c2 (which changed tensor "a"), "dev" at c3 (which changed
    // nothing), "old" at the first commit, "gone" at a commit without files.
    stored.put("version_control_info.json", R"({
        "branches": {"main": "c2", "dev": "c3", "old": "firstdbf9474d461a19e9333c2fd19b46115348f", "gone": "c4"},
        "commits": {
            "firstdbf9474d461a19e9333c2fd19b46115348f": {"parent": null, "children": ["c2", "c3", "c4"]},
            "c2": {"parent": "firstdbf9474d461a19e9333c2fd19b46115348f", "children": []},
            "c3": {"parent": "firstdbf9474d461a19e9333c2fd19b46115348f", "children": []},
            "c4": {"parent": "firstdbf9474d461a19e9333c2fd19b46115348f", "children": []}}})");
    stored.put("visualizer.json", R"({"layout": 2})");
    // Only "a" has a diff file and it is listed second, so the search must go on after "b" finds
    // none. c3 also lists "a" but has no diff file under its own directory, so its flag stays
    // false.
    stored.put("versions/c2/dataset_meta.json", R"({"tensors": ["b", "a"]})");
    stored.put("versions/c2/a/commit_diff", "x");
    stored.put("versions/c3/dataset_meta.json", R"({"tensors": ["a"]})");
    // Keyed by branch name, so the comparison does not depend on the order of branches().
    const auto flags = [](const std::shared_ptr<vek::dataset>& ds) {
        std::map<std::string, bool> out;
        for (const auto& b : ds->branches()) {
            out[b.name] = b.preload_flag;
        }
        return out;
    };
    struct option_case {
        std::uint16_t options;
        std::map<std::string, bool> flags;
        const char* visualizer;
    };
    // 0x101 sets both bytes, 0x100 only the high one and 0x001 only the low one, so each effect is
    // also seen without the other.
    const std::vector<option_case> table = {
        // What every opener passes: the file's flags (all false), visualizer read.
        {0x100, {{"main", false}, {"dev", false}, {"old", false}, {"gone", false}}, R"({"layout":2})"},
        // Preloaded: a head with a diff file, one without, the first commit
        // (true without a read) and a head whose metadata is missing (kept).
        {0x101, {{"main", true}, {"dev", false}, {"old", true}, {"gone", false}}, R"({"layout":2})"},
        {0x001, {{"main", true}, {"dev", false}, {"old", true}, {"gone", false}}, "{}"},
        {0x000, {{"main", false}, {"dev", false}, {"old", false}, {"gone", false}}, "{}"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.options);
        const auto ds = stored.open(c.options);
        // Read straight after open, so preloading must be finished by the time load_dataset_files
        // calls back.
        EXPECT_EQ(flags(ds), c.flags);
        EXPECT_EQ(ds->visualizer_text(), c.visualizer);
    }
}

TEST(dataset_open, commit_has_diffs_answers_from_the_listed_keys_diff_files)
{
    stored_dataset stored("diffs");
    // The diff file is empty: its presence counts, not its content.
    stored.put("versions/c1/k2/commit_diff", "");
    const auto ds = stored.open();
    // commit_has_diffs takes the outcome of a metadata read, so the parsed text is passed in as a
    // finished result and no metadata file is stored.
    const auto ask = [&](const std::string& text) {
        async::result<icm::const_simd_json> read;
        read.state.emplace<async::result<icm::const_simd_json>::value_index>(icm::parse_json(text));
        return async::to_std_future(vek::commit_has_diffs(ds->reader(), "c1", std::move(read))).get();
    };
    // k1 has no diff file and k2 has one; a single match is enough.
    EXPECT_TRUE(ask(R"({"tensors": ["k1", "k2"]})"));
    EXPECT_FALSE(ask(R"({"tensors": ["k1"]})"));
    EXPECT_FALSE(ask(R"({"tensors": []})"));
    // JSON null and an object without "tensors" both count as a commit with no changes, not as
    // errors.
    EXPECT_FALSE(ask("null"));
    EXPECT_FALSE(ask("{}"));
    // A key that is not a string is an error here, unlike in linked_creds.json, where it is
    // skipped.
    EXPECT_THROW(ask(R"({"tensors": [3]})"), std::exception);
    // A failed read of the file fails the answer with the read's error.
    async::result<icm::const_simd_json> failed;
    failed.state.emplace<async::result<icm::const_simd_json>::exception_index>(
        std::make_exception_ptr(vek::exception("read failed")));
    EXPECT_THROW(async::to_std_future(vek::commit_has_diffs(ds->reader(), "c1", std::move(failed))).get(),
                 vek::exception);
}

} // namespace
