/*
 * Checks how a text index over twelve short strings is searched, grown, cached on disk and
 * refused. The fixture writes the tensor metadata, the index metadata and three segments to a
 * memory store, and builds text_index_state objects over a counting reader. Most checks compare a
 * search result with rows_holding(), which scans the texts directly, and the reader's log with the
 * segments those rows fall in. The index must be written before a state is made, because making
 * one reads the stored descriptors. That step also clears the reader's log, so counts start from
 * the newest state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/eval.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/counting_reader.hpp"
#include "support/former/text_index_writer.hpp"
#include "vdb_v3/index/inverted_text_index.hpp"
#include "vek/errors.hpp"
#include "vek/tensor_meta.hpp"
#include "vek_api/exception.hpp"
#include "vek_api/index_cache_files.hpp"
#include "vek_api/text_index_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace w = former_text_index_writer;
using vek_api::impl::tensor_cache_paths;
using vek_api::impl::text_column;
using vek_api::impl::text_index_state;

// Three segments of four rows; the words are placed so that each query
// below touches a known set of segments.
const std::vector<std::string> texts = {
    "the cat sat", "a dog ran",     "Cat and Dog", "red fox",   // seg0
    "fish swim",   "the owl hoots", "dog days",    "blue fish", // seg1
    "emu runs",    "quiet emu",     "night owl",   "sun rise",  // seg2
};

// Blocks for at most 30 seconds, so a promise that is never settled fails the test instead of
// hanging it. An error in the promise is thrown again by get(), which lets tests catch it by type.
template <typename T>
T wait(async::promise<T> p)
{
    auto future = async::to_std_future(std::move(p));
    if (future.wait_for(30s) != std::future_status::ready) {
        throw std::runtime_error("timed out");
    }
    return future.get();
}

// The rows whose text holds a word of the query's first string, computed from
// the texts written.
std::set<std::uint64_t> rows_holding(const std::string& query)
{
    std::set<std::uint64_t> rows;
    const auto wanted = w::words_of(query);
    for (std::size_t row = 0; row < texts.size(); ++row) {
        for (const auto& word : w::words_of(texts[row])) {
            for (const auto& asked : wanted) {
                if (word == asked) {
                    rows.insert(row);
                }
            }
        }
    }
    return rows;
}

// The segments that hold a word of a query.
std::set<std::string> segments_holding(const std::string& query)
{
    std::set<std::string> names;
    for (const auto row : rows_holding(query)) {
        // Segments hold four rows each, matching the 4 given to index_of in SetUp: row 10 gives 10
        // / 4 = 2, hence "seg2". Changing one number requires changing the other.
        names.insert("seg" + std::to_string(row / 4));
    }
    return names;
}

std::set<std::uint64_t> rows_of(const icm::roaring& set)
{
    std::set<std::uint64_t> rows;
    for (const auto row : set) {
        rows.insert(row);
    }
    return rows;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private directory standing in for the cache root.
struct scratch_root {
    // The process id and the counter keep directories apart between test processes and within one.
    // Access is then narrowed to the owner.
    scratch_root()
    {
        static std::atomic<int> next{0};
        path =
            fs::temp_directory_path() / ("vek-text-cache-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~scratch_root()
    {
        // Taking an error code keeps remove_all from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // The first argument is the cache root, the second the tensor's own directory below it.
    tensor_cache_paths paths() const { return tensor_cache_paths(path, path / "mem" / "ds" / "c1" / "text"); }
    fs::path path;
};

class text_index_state_test : public testing::Test {
protected:
    void SetUp() override
    {
        // The background queue is shared by the whole process, so the previous one is kept here
        // and put back in TearDown. Otherwise later tests would run on this test's queue.
        previous_queue_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
        static std::atomic<int> next{0};
        // A new store name for each test keeps objects written by one test out of the next. Writer
        // and reader use the same store and the same "ds" prefix.
        store_ = storage::get_memory_store("former-text-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        writer_ = std::make_shared<storage::memory_writer>(store_, "ds");
        reader_ =
            std::make_shared<test_support::counting_reader>(std::make_shared<storage::memory_reader>(store_, "ds"));
        written_ = w::index_of(texts, 4);
    }
    void TearDown() override { async::set_general_bg_queue(previous_queue_); }

    void put(const std::string& path, const std::string& bytes)
    {
        // The bytes are copied into a shared string that the buffer refers to. Waiting here means
        // the object is stored before the test goes on.
        wait(writer_->put(path, base::read_buffer::of_string(std::make_shared<const std::string>(bytes))));
    }

    // Writes the tensor's metadata and the index "inv" as the writer made it.
    void write_index(const std::vector<w::segment_record>& records, const std::vector<std::string>& inverted = {"inv"},
                     const std::vector<std::string>& hnsw = {})
    {
        // The arguments change only the two metadata documents. The segment objects are always
        // written from written_, so a test can alter a name or a filter in the records while the
        // stored segments stay intact.
        put("text/tensor_meta.json", w::text_tensor_meta(static_cast<std::int64_t>(texts.size()), inverted, hnsw));
        put("text/vdb_indexes/inv_inverted_metadata", w::metadata_document(records));
        for (const auto& [name, bytes] : written_.segments) {
            put("text/vdb_indexes/inv_inv_" + name, bytes);
        }
    }
    void write_index() { write_index(written_.records); }

    // The column as the text tensor describes it, its descriptors read from
    // the stored tensor_meta.json.
    text_column column()
    {
        auto meta_bytes = wait(reader_->get("text/tensor_meta.json", storage::whole_object, {}));
        vek::tensor_meta meta;
        vek::read_tensor_meta(
            meta, "text",
            icm::parse_json(std::string(reinterpret_cast<const char*>(meta_bytes.data()), meta_bytes.size())));
        // Drops the metadata read made just above, so that tests see only reads made by the state.
        // It also drops everything logged earlier, so a test must take its counts before making
        // another state.
        reader_->forget();
        text_column c;
        c.storage = reader_;
        c.storage_url = "mem://ds";
        c.tensor_prefix = "text/";
        c.tensor_key = "text";
        c.commit_id = "c1";
        c.vdb_indexes = meta.vdb_indexes;
        // Equal shapes of one element say that each row is a single string. A test makes the
        // column dynamic by raising max_shape alone.
        c.min_shape = {1};
        c.max_shape = {1};
        c.length = [] { return static_cast<std::int64_t>(texts.size()); };
        // Serves rows from the texts in memory, so these reads appear in range_reads_ and not in
        // the reader's log. The lambda holds this, so the column must not be used after the
        // fixture is gone.
        c.read_range = [this](std::int64_t first, std::int64_t end) {
            ++range_reads_;
            nd::string_list rows(texts.begin() + first, texts.begin() + end);
            return async::make_fulfilled_promise(nd::make_string_vector_array(std::move(rows)));
        };
        return c;
    }

    // The default argument gives paths with no directory, which is how the tests run without a
    // disk cache.
    std::shared_ptr<text_index_state> state(tensor_cache_paths cache = {})
    {
        return text_index_state::make(column(), std::move(cache));
    }

    // The segment objects read from storage, by name.
    std::multiset<std::string> segment_reads()
    {
        // A multiset keeps duplicates, so a segment read twice shows up twice and fails a
        // comparison that expects it once.
        std::multiset<std::string> names;
        for (const auto& r : reader_->reads()) {
            if (r.path.starts_with("text/vdb_indexes/inv_inv_")) {
                names.insert(r.path.substr(std::string("text/vdb_indexes/inv_inv_").size()));
            }
        }
        return names;
    }
    int metadata_reads()
    {
        int n = 0;
        for (const auto& r : reader_->reads()) {
            n += r.path == "text/vdb_indexes/inv_inverted_metadata";
        }
        return n;
    }

    // Each string becomes a query value of its own and gets its own row set in the answer. So
    // {"owl", "dog"} yields two sets, while {"cat emu"} is one value with two words and yields
    // one.
    static query_core::text_search_info search(const std::vector<std::string>& queries)
    {
        query_core::text_search_info info;
        for (const auto& q : queries) {
            info.query_texts.push_back({q});
        }
        return info;
    }

    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<test_support::counting_reader> reader_;
    w::written_index written_;
    // Counts calls to the column's read_range, which shows whether a later request read the column
    // again.
    std::atomic<int> range_reads_{0};

private:
    async::queue previous_queue_;
};

// Turns the expected names into a multiset with one entry each, so the comparison demands exactly
// one read per segment.
std::multiset<std::string> as_multiset(const std::set<std::string>& names)
{
    return {names.begin(), names.end()};
}

TEST_F(text_index_state_test, searches_find_the_rows_holding_the_words_reading_only_the_selected_segments)
{
    write_index();
    for (const std::string query : {"cat", "DOG", "owl", "emu", "fish", "the", "cat emu", "zebra"}) {
        SCOPED_TRACE(query);
        reader_->forget();
        // A new state for each query starts with nothing loaded, so segments fetched for an
        // earlier query can't hide a read.
        const auto s = state();
        const auto result = wait(s->run_query(search({query})));
        const auto expected_segments = segments_holding(query);
        EXPECT_EQ(segment_reads(), as_multiset(expected_segments));
        EXPECT_EQ(metadata_reads(), 1);
        // "zebra" is in none of the texts. The answer is then an empty list and not a list with
        // one empty set, so result[0] must not be touched.
        if (expected_segments.empty()) {
            // No segment selected: an index without segments answers no row set.
            EXPECT_TRUE(result.empty());
            continue;
        }
        ASSERT_EQ(result.size(), 1u);
        // Every word of the value is looked for, in every segment it reaches.
        EXPECT_EQ(rows_of(result[0]), rows_holding(query));
    }
}

TEST_F(text_index_state_test, a_later_search_reads_only_the_segments_the_loaded_index_lacks)
{
    write_index();
    const auto s = state();
    const auto first = wait(s->run_query(search({"cat"})));
    EXPECT_EQ(rows_of(first.at(0)), rows_holding("cat"));
    const auto index = s->loaded_index("inv");
    ASSERT_TRUE(index);
    reader_->forget();
    // "owl" is in seg1 and seg2, "dog" in seg0 and seg1. Together they need all three segments,
    // and the search for "cat" has already brought in seg0.
    const auto second = wait(s->run_query(search({"owl", "dog"})));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(rows_of(second[0]), rows_holding("owl"));
    EXPECT_EQ(rows_of(second[1]), rows_holding("dog"));
    // seg0 is held already; seg1 and seg2 are read once each, and the
    // metadata is not read again.
    EXPECT_EQ(segment_reads(), (std::multiset<std::string>{"seg1", "seg2"}));
    EXPECT_EQ(metadata_reads(), 0);
    // The same pointer shows that the kept index was extended in place and not replaced by a new
    // one.
    EXPECT_EQ(s->loaded_index("inv"), index);
    auto names = static_cast<vdb_v3::impl::inverted_text_index&>(*index).text().segment_names();
    // Sorting makes the check independent of the order in which segments were added.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"seg0", "seg1", "seg2"}));
    // Nothing new is needed: nothing is read.
    reader_->forget();
    EXPECT_EQ(rows_of(wait(s->run_query(search({"fish"}))).at(0)), rows_holding("fish"));
    EXPECT_TRUE(reader_->reads().empty());
}

TEST_F(text_index_state_test, a_segment_without_a_usable_bloom_filter_is_searched)
{
    auto records = written_.records;
    // seg1 holds "fish": an absent filter and one a byte short must not hide it.
    for (const char* damage : {"absent", "one byte short", "one byte long"}) {
        SCOPED_TRACE(damage);
        // Starts again from the intact filter, since records is reused and the previous round's
        // damage would otherwise carry over.
        records[1].bloom = written_.records[1].bloom;
        if (std::string(damage) == "absent") {
            records[1].bloom.clear();
        } else if (std::string(damage) == "one byte short") {
            records[1].bloom.pop_back();
        } else {
            records[1].bloom.push_back(0);
        }
        write_index(records);
        reader_->forget();
        const auto result = wait(state()->run_query(search({"fish"})));
        EXPECT_EQ(rows_of(result.at(0)), rows_holding("fish"));
        // The other two segments keep their filters and are still ruled out. One unusable filter
        // must not cause the whole index to be read.
        EXPECT_EQ(segment_reads(), (std::multiset<std::string>{"seg1"}));
    }
}

TEST_F(text_index_state_test, stored_names_that_could_leave_the_tensor_directory_are_refused)
{
    scratch_root root;
    auto records = written_.records;
    // Only the metadata document carries this name. The state has to reject it before using it in
    // a storage path or a cache file path.
    records[0].name = "../../escape";
    write_index(records);
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        reader_->forget();
        const auto s = state(cached ? root.paths() : tensor_cache_paths());
        try {
            wait(s->run_query(search({"cat"})));
            FAIL() << "searched";
        } catch (const vek::exception& error) {
            EXPECT_STREQ(error.what(), "Invalid inverted index name '../../escape'.");
        }
        EXPECT_TRUE(segment_reads().empty());
        // Two steps up from mem/ds/c1/text is mem/ds, which is where this name would land if it
        // were resolved against the tensor directory.
        EXPECT_FALSE(fs::exists(root.path / "mem" / "ds" / "escape"));
    }
}

TEST_F(text_index_state_test, refusals_and_failures_read_nothing_they_should_not)
{
    write_index();
    const auto s = state();
    // Clears the log, makes the call and expects a vek::exception with exactly this text. The
    // empty log afterwards shows that the request was turned down before it reached storage.
    const auto refused = [&](auto call, const char* text) {
        SCOPED_TRACE(text);
        reader_->forget();
        try {
            call();
            FAIL() << "no error";
        } catch (const vek::exception& error) {
            EXPECT_STREQ(error.what(), text);
        }
        EXPECT_TRUE(reader_->reads().empty());
    };
    refused([&] { wait(s->request_inverted_index("other", icm::vector<nd::array>())); }, "Invalid vdb index id.");
    refused([&] { wait(s->request_inverted_metadata("other")); }, "Invalid vdb index id.");
    refused([&] { wait(s->fetch_named_segments("other", {})); }, "Invalid vdb index id.");
    // The index id is valid here. It is the empty list of segment names that is refused.
    refused([&] { wait(s->fetch_named_segments("inv", {})); }, "Inverted Index Segment Name not found.");

    // A failing storage fails the search and leaves no cache file behind.
    scratch_root root;
    // This state must be made before reads start to fail, because making it reads tensor_meta.json
    // through the same reader.
    const auto cached = state(root.paths());
    reader_->fail_reads = true;
    EXPECT_THROW(wait(cached->run_query(search({"cat"}))), std::runtime_error);
    EXPECT_FALSE(fs::exists(cached->index_cache_directory()));
    EXPECT_FALSE(cached->loaded_index("inv"));
    // The state s used below shares this reader, so its reads would fail too if this stayed set.
    reader_->fail_reads = false;

    // Three names are three reads, the list in the order asked.
    const auto fetched = wait(s->fetch_named_segments("inv", {"seg2", "seg0", "seg1"}));
    ASSERT_EQ(fetched.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = std::vector<std::string>{"seg2", "seg0", "seg1"}[i];
        EXPECT_EQ(fetched[i].first, name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fetched[i].second.data()), fetched[i].second.size()),
                  written_.segments.at(name));
    }
}

TEST_F(text_index_state_test, only_an_inverted_index_answers_text_searches)
{
    // The metadata lists an index under the hnsw names and none under the inverted ones, although
    // the inverted files are in the store. Support for text search must follow the descriptors and
    // not the stored objects.
    write_index(written_.records, {}, {"graph"});
    const auto s = state();
    EXPECT_FALSE(s->supports_text_search());
    EXPECT_THROW(wait(s->run_query(search({"cat"}))), vek::exception);
    write_index(written_.records, {"inv"}, {"graph"});
    // The descriptors are read when a state is made, so the rewritten metadata needs a new state
    // to take effect.
    EXPECT_TRUE(state()->supports_text_search());
    EXPECT_EQ(state()->text_index_id(), "inv");
}

TEST_F(text_index_state_test, an_index_requested_for_a_text_search_holds_the_segments_of_every_word)
{
    write_index();
    const auto s = state();
    const auto info = search({"cat emu"});
    const auto index = wait(s->request_inverted_index("inv", info));
    // "cat" is in seg0 and "emu" in seg2. Both must be loaded, since the search below runs
    // directly on the returned index and matches rows holding either word.
    EXPECT_EQ(segment_reads(), (std::multiset<std::string>{"seg0", "seg2"}));
    const auto result = wait(index->search_inverted_index({{"cat emu"}}, info));
    EXPECT_EQ(rows_of(result.at(0)), rows_holding("cat emu"));
}

TEST_F(text_index_state_test, request_index_keeps_the_full_table_and_no_segment)
{
    write_index();
    const auto s = state();
    const auto index = wait(s->request_index("inv"));
    auto& text = static_cast<vdb_v3::impl::inverted_text_index&>(*index).text();
    // Without search terms there is nothing to select segments by, so the index holds the records
    // of all three segments but none of their data. Later searches can then fetch what they need.
    EXPECT_FALSE(text.has_segments());
    EXPECT_EQ(text.metadata_list().size(), 3u);
    EXPECT_TRUE(segment_reads().empty());
    EXPECT_EQ(s->loaded_index("inv"), index);
}

TEST_F(text_index_state_test, the_cache_keeps_byte_copies_and_serves_a_later_load_without_storage)
{
    write_index();
    scratch_root root;
    const auto first = state(root.paths());
    EXPECT_EQ(rows_of(wait(first->run_query(search({"owl"}))).at(0)), rows_holding("owl"));
    const auto directory = first->index_cache_directory();
    EXPECT_EQ(read_file(directory / "inv_inverted_metadata"), w::metadata_document(written_.records));
    // The segments read right after the metadata document are cached too.
    EXPECT_EQ(read_file(directory / "inv_inv_seg1"), written_.segments.at("seg1"));
    EXPECT_EQ(read_file(directory / "inv_inv_seg2"), written_.segments.at("seg2"));
    // "owl" doesn't occur in seg0, so that segment was neither read nor cached. The third state
    // below relies on this gap.
    EXPECT_FALSE(fs::exists(directory / "inv_inv_seg0"));
    // The mask keeps the nine read, write and execute bits, which must come to 0600: the owner can
    // read and write, and nobody else has access.
    EXPECT_EQ((fs::status(directory / "inv_inv_seg1").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    // A later state (as in a later process) maps what is cached and reads
    // only what is not.
    reader_->forget();
    const auto second = state(root.paths());
    EXPECT_EQ(rows_of(wait(second->run_query(search({"owl"}))).at(0)), rows_holding("owl"));
    EXPECT_TRUE(reader_->reads().empty());
    reader_->forget();
    const auto third = state(root.paths());
    EXPECT_EQ(rows_of(wait(third->run_query(search({"cat"}))).at(0)), rows_holding("cat"));
    // The metadata and two segments are already on disk, so the one segment missing from the cache
    // is the only thing read from storage.
    EXPECT_EQ(segment_reads(), (std::multiset<std::string>{"seg0"}));
    EXPECT_EQ(metadata_reads(), 0);
}

TEST_F(text_index_state_test, a_cached_segment_that_does_not_read_is_read_from_storage_again)
{
    write_index();
    scratch_root root;
    wait(state(root.paths())->run_query(search({"owl"})));
    const auto file = root.paths().inverted_segment_file("inv", "seg1");
    // The damaged copies are an empty file, bytes that aren't a segment, and the first 40 bytes of
    // the real one. Each round ends with the file restored, so the next starts from a whole cache.
    for (const std::string& damage :
         {std::string(), std::string("garbage"), written_.segments.at("seg1").substr(0, 40)}) {
        SCOPED_TRACE(damage.size());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damage;
        reader_->forget();
        const auto result = wait(state(root.paths())->run_query(search({"owl"})));
        EXPECT_EQ(rows_of(result.at(0)), rows_holding("owl"));
        // Both selected segments were cached; the damaged one's copy was
        // dropped for the stored bytes, which are cached again.
        EXPECT_EQ(segment_reads(), (std::multiset<std::string>{"seg1", "seg2"}));
        EXPECT_EQ(read_file(file), written_.segments.at("seg1"));
    }
}

TEST_F(text_index_state_test, a_cache_directory_without_the_metadata_file_falls_back_to_storage)
{
    write_index();
    scratch_root root;
    const auto s = state(root.paths());
    // Nothing has been cached yet, so the direct read of the metadata must throw. The searches
    // below have to recover from the same failure by themselves.
    EXPECT_THROW(s->read_cached_metadata("inv"), std::runtime_error);
    ASSERT_TRUE(vek_api::impl::make_private_directories(root.path, s->index_cache_directory()));
    for (const char* content : {"", "{not json"}) {
        SCOPED_TRACE(content);
        // In the first round there is no file and remove simply returns false. In the second it
        // deletes the file that the first round's search wrote.
        fs::remove(s->index_cache_directory() / "inv_inverted_metadata");
        // An empty string stands for a missing file, not an empty one: nothing is written in that
        // round. Only then is the exact message checked, as broken JSON fails with a different
        // error.
        if (*content) {
            std::ofstream(s->index_cache_directory() / "inv_inverted_metadata") << content;
        }
        try {
            s->read_cached_metadata("inv");
            FAIL();
        } catch (const std::exception& error) {
            if (!*content) {
                EXPECT_EQ(std::string(error.what()),
                          "Unable to open metadata file: " +
                              (s->index_cache_directory() / "inv_inverted_metadata").string());
            }
        }
        reader_->forget();
        const auto fresh = state(root.paths());
        EXPECT_EQ(rows_of(wait(fresh->run_query(search({"emu"}))).at(0)), rows_holding("emu"));
        EXPECT_EQ(metadata_reads(), 1);
        // The file is written again from storage.
        EXPECT_EQ(read_file(s->index_cache_directory() / "inv_inverted_metadata"),
                  w::metadata_document(written_.records));
    }
}

TEST_F(text_index_state_test, concurrent_first_loads_with_other_terms_each_get_their_own_segments)
{
    write_index();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const auto s = state();
        std::atomic<int> ready{0};
        // Each thread announces itself and spins until both have arrived, so the two first loads
        // start as close together as possible. Repeating this over 40 rounds gives different
        // interleavings a chance to occur.
        const auto run = [&](const std::string& query) {
            ++ready;
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            return wait(s->run_query(search({query})));
        };
        // The async policy forces a thread for each call. With deferred execution the first call
        // would spin forever, waiting for a second that hadn't started.
        auto cats = std::async(std::launch::async, run, "cat");
        auto emus = std::async(std::launch::async, run, "emu");
        ASSERT_EQ(cats.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(emus.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(rows_of(cats.get().at(0)), rows_holding("cat"));
        EXPECT_EQ(rows_of(emus.get().at(0)), rows_holding("emu"));
        // Both end on one kept index holding each segment once.
        auto names = static_cast<vdb_v3::impl::inverted_text_index&>(*s->loaded_index("inv")).text().segment_names();
        std::sort(names.begin(), names.end());
        // If one load replaced the other's index, a name would be missing here. If a segment were
        // added twice, its name would appear twice.
        EXPECT_EQ(names, (std::vector<std::string>{"seg0", "seg2"}));
    }
}

TEST_F(text_index_state_test, searches_run_while_other_requests_grow_the_index)
{
    write_index();
    const auto s = state();
    // Loads seg0 first, so the reader thread repeats a search that needs nothing more while the
    // main thread's search for "owl" adds seg1 and seg2.
    wait(s->run_query(search({"cat"})));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const auto result = wait(s->run_query(search({"cat"})));
            EXPECT_EQ(rows_of(result.at(0)), rows_holding("cat"));
        }
    });
    EXPECT_EQ(rows_of(wait(s->run_query(search({"owl"}))).at(0)), rows_holding("owl"));
    EXPECT_EQ(rows_of(wait(s->run_query(search({"emu"}))).at(0)), rows_holding("emu"));
    // Must come before join(), because the reader loops until it sees this flag.
    stop = true;
    reader.join();
}

TEST_F(text_index_state_test, the_column_data_file_is_written_once_and_mapped)
{
    write_index();
    // A local dataset reads the column and writes nothing.
    const auto local = state();
    const auto all = wait(local->request_tensor_data());
    EXPECT_EQ(all.size(), texts.size());
    // The whole column was fetched with a single range read.
    EXPECT_EQ(range_reads_.load(), 1);

    scratch_root root;
    const auto s = state(root.paths());
    const auto data = wait(s->request_tensor_data());
    ASSERT_EQ(data.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto row = nd::eval(data[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.data().data()), row.data().size()), texts[i]);
    }
    // The count is taken after the data file exists. If it stays the same, the second request was
    // served without reading the column.
    const int after_first = range_reads_.load();
    wait(s->request_tensor_data());
    EXPECT_EQ(range_reads_.load(), after_first);

    auto dynamic = column();
    dynamic.max_shape = {2};
    try {
        // There is no wait() here: the refusal is thrown by the call itself and doesn't arrive
        // through the promise.
        text_index_state::make(dynamic, root.paths())->request_tensor_data();
        FAIL();
    } catch (const vek_api::exception& error) {
        EXPECT_STREQ(error.what(), "Can't cache tensor with dynamic shapes.");
    }
}

TEST_F(text_index_state_test, the_data_file_layout_of_three_strings)
{
    write_index();
    scratch_root root;
    auto c = column();
    c.length = [] { return std::int64_t{3}; };
    // The bounds are ignored and three strings always come back, which is right only because
    // length is set to 3 above. The empty string in the middle checks that a row without bytes
    // still gets its length.
    c.read_range = [](std::int64_t, std::int64_t) {
        nd::string_list rows{"a", "", "xyz"};
        return async::make_fulfilled_promise(nd::make_string_vector_array(std::move(rows)));
    };
    const auto s = text_index_state::make(c, root.paths());
    wait(s->request_tensor_data());
    // The length is given explicitly because the text contains zero bytes, at which a plain C
    // string would end.
    std::string expected("\x02\0\0\0\x01\x08", 6);
    const auto u64 = [&](std::uint64_t v) { expected.append(reinterpret_cast<const char*>(&v), 8); };
    u64(1);
    u64(3);
    expected += '\x0b';
    // The size of what follows: each string takes an 8-byte length and then its bytes, so (8 + 1)
    // + (8 + 0) + (8 + 3) = 28.
    u64(28);
    u64(1);
    expected += 'a';
    u64(0);
    u64(3);
    expected += "xyz";
    EXPECT_EQ(read_file(s->cache().data()), expected);
}

TEST_F(text_index_state_test, a_failed_stream_leaves_no_data_file)
{
    write_index();
    scratch_root root;
    auto c = column();
    c.read_range = [](std::int64_t, std::int64_t) {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(vek::exception("read failed")));
    };
    const auto s = text_index_state::make(c, root.paths());
    EXPECT_THROW(wait(s->request_tensor_data()), vek::exception);
    EXPECT_FALSE(fs::exists(s->cache().data()));
    // Counts every entry in the directory, so a partly written file under another name would be
    // caught as well. The directory may not exist, and iterating over it then would throw.
    std::size_t files = 0;
    if (fs::exists(s->cache().directory())) {
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s->cache().directory())) {
            ++files;
        }
    }
    EXPECT_EQ(files, 0u);
}

TEST_F(text_index_state_test, maintenance_is_refused_and_empties_the_loaded_indexes)
{
    write_index();
    const auto s = state();
    wait(s->run_query(search({"cat"})));
    ASSERT_TRUE(s->loaded_index("inv"));
    try {
        s->add_vectors({1});
        FAIL();
    } catch (const vek_api::exception& error) {
        EXPECT_STREQ(error.what(), "Not yet implemented. Will be used in Incremental Index Maintenance.");
    }
    // The call is refused, yet it still drops the index loaded by the search above. A later search
    // on this state would have to load it again.
    EXPECT_FALSE(s->loaded_index("inv"));
    // With no inverted index in the metadata, a new state's update_vectors succeeds and returns an
    // empty result instead of throwing.
    write_index(written_.records, {});
    EXPECT_TRUE(wait(state()->update_vectors({1}))->empty());
}

TEST_F(text_index_state_test, unloading_deletes_the_cached_files_and_keeps_what_is_loaded)
{
    write_index();
    scratch_root root;
    const auto s = state(root.paths());
    wait(s->run_query(search({"owl"})));
    wait(s->request_tensor_data());
    // These two checks make sure there is something to delete, since otherwise the checks after
    // unloading would pass without proving anything.
    ASSERT_TRUE(fs::exists(s->index_cache_directory()));
    ASSERT_TRUE(fs::exists(s->cache().data()));
    s->unload_caches();
    EXPECT_FALSE(fs::exists(s->index_cache_directory()));
    EXPECT_FALSE(fs::exists(s->cache().data()));
    EXPECT_TRUE(s->loaded_index("inv"));
    // A second call finds the files already gone and must not throw.
    s->unload_caches();
    // Loading again reads from storage again.
    reader_->forget();
    EXPECT_EQ(rows_of(wait(state(root.paths())->run_query(search({"owl"}))).at(0)), rows_holding("owl"));
    EXPECT_EQ(metadata_reads(), 1);
}

} // namespace
