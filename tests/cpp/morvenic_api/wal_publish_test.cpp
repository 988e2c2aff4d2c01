// Publishing rows into the write-ahead log of a branch: the checks that come
// first, the entry file that a publish writes, what the publish resolves to,
// and the barrier that branch, tag, merge and index requests run first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic_api/transfer/wal_publish.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "nd/values/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace api_test {
namespace {

using morvenic_api::publish_wal_insert;
using values_map = std::map<std::string, nd::array>;

// Every object under the dataset's WAL root.
std::vector<storage::resource_meta> wal_files(morvenic_api::dataset& ds)
{
    // The listing goes through the container's reader, so it shows what reached storage. The tests
    // pair it with own_wal_entries, which shows what the handle keeps in memory, because a publish
    // has to get both sides right.
    auto listed = await(ds.container()->dataset_reader()->list("_morvenic_wal"));
    return {listed.begin(), listed.end()};
}

std::vector<std::uint8_t> stored_bytes(morvenic_api::dataset& ds, const std::string& path)
{
    const auto bytes = await(ds.container()->dataset_reader()->get(path, storage::whole_object, {}));
    return {bytes.begin(), bytes.end()};
}

// memcpy is used because the fields sit at packed offsets: the 64-bit sequence starts at byte 12,
// where a cast pointer would be misaligned. The value comes out in the host's byte order. The
// offset plus sizeof(T) must lie inside bytes, so a caller checks the size first.
template <typename T>
T field_at(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

nd::array strings(std::initializer_list<std::string> list)
{
    nd::string_list v(list.begin(), list.end());
    return nd::make_string_vector_array(std::move(v));
}

// Whole seconds, rounded down, from the system clock. Two calls around a publish bound the time in
// its file name.
std::uint64_t unix_seconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Gives each test a new in-memory dataset with one committed column "n". The WAL flag is left as
// it was, off, so a test that publishes has to enable it itself.
class wal_publish : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds_ = make_facade(fresh_memory_location("wal-publish"));
        ds_->add_column("n", int_column());
        // Committed here so that the tests start without uncommitted changes; the barrier refuses
        // to fold while a handle has some.
        await(ds_->commit("columns"));
    }

    // Returns the promise without waiting on it, so a test can await the sequence number or hand
    // the promise to failure_text to read the refusal.
    async::promise<std::uint64_t> publish(values_map values, std::string trailer = {})
    {
        return publish_wal_insert(ds_->container(), std::move(values), std::move(trailer));
    }

    std::shared_ptr<morvenic_api::dataset> ds_;
};

TEST_F(wal_publish, needs_the_wal_flag_and_writes_nothing_without_it)
{
    EXPECT_EQ(failure_text<morvenic::exception>(publish({{"n", ints({1, 2})}})),
              "publish_wal_insert requires the WAL flag; enable wal_read_enabled on this handle");
    EXPECT_TRUE(wal_files(*ds_).empty());
    // A refused publish leaves no sample in the rate tracker; a successful one adds one, as a
    // later test shows.
    EXPECT_EQ(ds_->container()->publish_rate_tracker().sample_count(), 0u);
}

TEST_F(wal_publish, an_empty_dict_writes_the_34_byte_entry)
{
    ds_->set_wal_read_enabled(true);
    const auto sequence = await(publish({}));

    const auto files = wal_files(*ds_);
    ASSERT_EQ(files.size(), 1u);
    // The fields checked below add up to this size: 4 bytes of magic, two 16-bit fields, 4 bytes
    // of writer id, 8 of sequence, three 32-bit fields and a last 16-bit one, so 4 + 2 + 2 + 4 + 8
    // + 4 + 4 + 4 + 2 = 34.
    EXPECT_EQ(files[0].size, 34u);
    const auto bytes = stored_bytes(*ds_, files[0].path);
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MWAL");
    const auto writer = morvenic::impl::wal_path(*ds_->container()).writer_id;
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 4), 1u);
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 6), 1u);
    EXPECT_EQ(field_at<std::uint32_t>(bytes, 8), writer);
    EXPECT_EQ(field_at<std::uint64_t>(bytes, 12), sequence);
    EXPECT_EQ(field_at<std::uint32_t>(bytes, 20), 0u);
    EXPECT_EQ(field_at<std::uint32_t>(bytes, 24), 2u);
    EXPECT_EQ(field_at<std::uint32_t>(bytes, 28), 0u);
    // The 16-bit field at offset 32 counts the columns: 0 for this empty dict, 2 in the test that
    // publishes "n" and "s".
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 32), 0u);
}

TEST_F(wal_publish, names_the_file_by_time_writer_and_sequence_in_the_branch_folder)
{
    ds_->set_wal_read_enabled(true);
    const auto before = unix_seconds();
    const auto first = await(publish({{"n", ints({1})}}));
    const auto second = await(publish({{"n", ints({2})}}));
    const auto after = unix_seconds();
    EXPECT_EQ(second, first + 1);

    const auto writer = morvenic::impl::wal_path(*ds_->container()).writer_id;
    const auto files = wal_files(*ds_);
    ASSERT_EQ(files.size(), 2u);
    for (const auto sequence : {first, second}) {
        // The underscore before the sequence matters: "_1.wal" does not match a name ending in
        // "_11.wal", so a suffix finds its own entry even when one number ends with the digits of
        // another.
        const auto suffix = "_" + morvlog::format_client_id(writer) + "_" + std::to_string(sequence) + ".wal";
        const auto found = std::find_if(files.begin(), files.end(), [&](const storage::resource_meta& m) {
            return m.path.size() > suffix.size() && m.path.ends_with(suffix);
        });
        ASSERT_NE(found, files.end()) << suffix;
        const std::string prefix = "_morvenic_wal/main/";
        ASSERT_TRUE(found->path.starts_with(prefix)) << found->path;
        // Cutting the folder prefix and the suffix off the path leaves the time field. The prefix
        // is 19 characters long, so the field starts at index 19 and runs up to the underscore
        // before the writer id.
        const auto name_length = found->path.size() - prefix.size();
        const auto seconds_field = found->path.substr(prefix.size(), name_length - suffix.size());
        // Unix seconds have 10 digits today, so a 13-character field begins with zeros. The fixed
        // width makes names sort by time when compared as text, and stoull reads base 10, so the
        // leading zeros do not change the number.
        ASSERT_EQ(seconds_field.size(), 13u) << found->path;
        const auto seconds = std::stoull(seconds_field);
        // The bounds are inclusive because the clock is cut to whole seconds: before, the name and
        // after can all show the same second.
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
    }
}

TEST_F(wal_publish, writes_the_values_with_rows_in_name_order_and_the_trailer)
{
    ds_->set_wal_read_enabled(true);
    ds_->add_column("s", morvenic_core::type::make_text());
    await(ds_->commit("a text column"));
    // Columns of unequal rows are refused as an append refuses them.
    EXPECT_THROW(await(publish({{"s", strings({"x", "y"})}, {"n", ints({4, 5, 6})}}, "note")),
                 morvenic::uneven_columns_exception);
    // The values are given as "s" then "n", but values_map is a std::map, so the publish already
    // receives them sorted by name.
    const auto sequence = await(publish({{"s", strings({"x", "y", "z"})}, {"n", ints({4, 5, 6})}}, "note"));

    const auto files = wal_files(*ds_);
    // A single file here also shows that the refused publish of 2 against 3 rows wrote nothing.
    ASSERT_EQ(files.size(), 1u);
    const auto bytes = stored_bytes(*ds_, files[0].path);
    const auto entry = morvenic::impl::decode_wal_entry(bytes.data(), bytes.size());
    EXPECT_EQ(entry.sequence, sequence);
    EXPECT_EQ(entry.writer_id, morvenic::impl::wal_path(*ds_->container()).writer_id);
    EXPECT_EQ(entry.row_count, 3u);
    ASSERT_EQ(entry.columns.size(), 2u);
    EXPECT_EQ(entry.columns.at("n").size(), 3u);
    EXPECT_EQ(entry.columns.at("n").value<std::int64_t>(2), 6);
    EXPECT_EQ(entry.columns.at("s").size(), 3u);
    EXPECT_EQ(entry.message, "note");
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 32), 2u);
}

TEST_F(wal_publish, keeps_each_published_entry_on_the_handle)
{
    ds_->set_wal_read_enabled(true);
    const auto sequence = await(publish({{"n", ints({7, 8})}}));
    // Reads the handle's own list, without going to storage. The entry kept there has to agree
    // with the stored one on writer, sequence and row count.
    const auto entries = morvenic::impl::own_wal_entries(*ds_->container());
    ASSERT_EQ(entries.size(), 1u);
    const auto& own = entries[0];
    EXPECT_EQ(own.writer_id, morvenic::impl::wal_path(*ds_->container()).writer_id);
    EXPECT_EQ(own.sequence, sequence);
    EXPECT_EQ(own.row_count, 2u);
    ASSERT_EQ(own.columns.count("n"), 1u);
    EXPECT_EQ(ds_->container()->publish_rate_tracker().sample_count(), 1u);
}

TEST_F(wal_publish, entries_published_from_several_threads_are_each_kept_once_while_another_thread_reads_them)
{
    ds_->set_wal_read_enabled(true);
    constexpr int publishers = 4;
    constexpr int per_publisher = 15;
    std::atomic<int> finished{0};
    // Set when the reader sees a list shorter than the one before. Entries are only added during
    // this test, so a shrinking list would mean a reader caught it half changed.
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        std::size_t last = 0;
        // Ends once the four publishers have counted themselves as finished, which each does after
        // its last await.
        while (finished.load() < publishers) {
            const auto entries = morvenic::impl::own_wal_entries(*ds_->container());
            if (entries.size() < last) {
                torn.store(true);
            }
            last = entries.size();
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_publisher; ++i) {
                // The array holds two values, p and i, so each entry has two rows; the row count
                // checked at the end relies on this.
                await(publish({{"n", ints({p, i})}}));
            }
            finished.fetch_add(1);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Joined after the publishers, since its loop ends when their count reaches four.
    reader.join();
    EXPECT_FALSE(torn.load());
    const auto entries = morvenic::impl::own_wal_entries(*ds_->container());
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(publishers * per_publisher));
    std::set<std::uint64_t> sequences;
    for (const auto& e : entries) {
        sequences.insert(e.sequence);
        EXPECT_EQ(e.row_count, 2u);
    }
    // A set drops duplicates, so it reaches the full 4 * 15 = 60 only when no sequence number was
    // handed out twice and no entry was kept twice.
    EXPECT_EQ(sequences.size(), entries.size());
}

TEST_F(wal_publish, refuses_to_mix_with_uncommitted_appended_rows_until_they_are_committed)
{
    ds_->set_wal_read_enabled(true);
    // Left uncommitted on purpose: this pending row is what makes the next publish fail.
    await(ds_->append_row({{"n", nd::array(std::int64_t{1})}}));
    EXPECT_EQ(failure_text<morvenic::exception>(publish({{"n", ints({2})}})),
              "publish_wal_insert cannot be mixed with uncommitted appended rows on the same handle; commit or roll "
              "back the pending append first");
    EXPECT_TRUE(wal_files(*ds_).empty());
    EXPECT_TRUE(morvenic::impl::own_wal_entries(*ds_->container()).empty());

    await(ds_->commit("one row"));
    await(publish({{"n", ints({2})}}));
    EXPECT_EQ(wal_files(*ds_).size(), 1u);
}

TEST_F(wal_publish, a_scalar_value_fails_writes_nothing_and_skips_its_sequence_number)
{
    ds_->set_wal_read_enabled(true);
    const auto first = await(publish({{"n", ints({1})}}));
    // An array built from a single integer has no dimension to count rows along. The size is asked
    // for after the sequence number was taken, so the failure uses that number up.
    const auto refusal = failure_text<nd::invalid_operation>(publish({{"n", nd::array(std::int64_t{5})}}));
    EXPECT_TRUE(refusal.ends_with("Can't get size of scalar array.")) << refusal;
    EXPECT_EQ(wal_files(*ds_).size(), 1u);
    // If the first publish got 5, the scalar one used 6 and this one gets 7. Gaps in the sequence
    // are therefore normal, and a reader of entries must not expect consecutive numbers.
    EXPECT_EQ(await(publish({{"n", ints({2})}})), first + 2);
}

TEST_F(wal_publish, a_refusal_before_the_entry_is_built_takes_no_sequence_number)
{
    const auto directory = morvenic::impl::wal_path(*ds_->container()).directory;
    ds_->set_wal_read_enabled(true);
    const auto first = await(publish({}));
    ds_->set_wal_read_enabled(false);
    // The flag is checked before a number is taken, so unlike the scalar case this refusal leaves
    // no gap and the next publish gets first + 1.
    EXPECT_THROW(await(publish({})), morvenic::exception);
    ds_->set_wal_read_enabled(true);
    EXPECT_EQ(await(publish({})), first + 1);
    EXPECT_EQ(directory, "_morvenic_wal/main");
}

TEST(wal_publish_branches, refuses_a_branch_name_that_leaves_its_folder_and_writes_nothing)
{
    // A name read from a stored record, which branch creation never checked.
    auto ds = await(morvenic::dataset::create(storage::create_writer(fresh_memory_location("wal-escape"), {})));
    // The branch is built directly rather than created through the dataset. Joined to the WAL
    // root, the name would give "_morvenic_wal/../main", which resolves to "main" outside that
    // root.
    auto branch = std::make_shared<morvlog::branch>(std::string(32, 'b'), "../main", 0);
    auto container = std::make_shared<morvenic::data_container>(branch, ds->log);
    container->set_wal_read_enabled(true);
    EXPECT_EQ(failure_text<morvenic::exception>(publish_wal_insert(container, {}, {})),
              "The branch name '../main' cannot name a write-ahead-log folder");
    const auto listed = await(ds->log->manager()->reader->list("_morvenic_wal"));
    EXPECT_TRUE(listed.empty());
}

TEST(wal_publish_storage, a_failed_write_fails_the_publish_and_keeps_no_entry)
{
    // mkdtemp replaces the six X characters in place, so the string must be writable and is read
    // as the root only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_wal_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    {
        auto ds = make_facade(root.string() + "/");
        ds->add_column("n", int_column());
        await(ds->commit("columns"));
        ds->set_wal_read_enabled(true);
        // A plain file where the branch's folder should be: no entry fits.
        std::filesystem::create_directories(root / "_morvenic_wal");
        // The temporary stream closes at the end of the statement, so the plain file exists before
        // the publish starts.
        std::ofstream(root / "_morvenic_wal" / "main") << "in the way";
        std::string failure;
        try {
            await(publish_wal_insert(ds->container(), {{"n", ints({1})}}, {}));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // If nothing were thrown, failure would stay empty and this check would fail too, so it
        // covers both the error and the path it names.
        EXPECT_NE(failure.find("_morvenic_wal/main"), std::string::npos) << failure;
        EXPECT_TRUE(morvenic::impl::own_wal_entries(*ds->container()).empty());
    }
    // The error_code overload reports a failed cleanup without throwing. The inner block has ended
    // by now, so the dataset is gone before its folder is removed.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST_F(wal_publish, barrier_settles_at_once_without_wal_reading)
{
    await(ds_->append_row({{"n", nd::array(std::int64_t{1})}}));
    // Pending rows do not matter while the flag is off.
    await(ds_->fold_wal_barrier());
    // The fold resolves to false here, since with the flag off there is nothing for it to do.
    EXPECT_FALSE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
}

TEST_F(wal_publish, barrier_with_wal_reading_refuses_uncommitted_changes)
{
    ds_->set_wal_read_enabled(true);
    await(ds_->append_row({{"n", nd::array(std::int64_t{1})}}));
    EXPECT_EQ(failure_text<std::runtime_error>(ds_->fold_wal_barrier()), "Cannot fold WAL with uncommitted changes");
}

TEST_F(wal_publish, barrier_with_wal_reading_folds_the_staged_rows)
{
    ds_->set_wal_read_enabled(true);
    await(publish({{"n", ints({4, 5})}}));
    await(ds_->fold_wal_barrier());
    // Folding moves the two staged rows into the container's own count, removes their entry file
    // from storage and leaves no overlay that would show them a second time.
    EXPECT_TRUE(wal_files(*ds_).empty());
    EXPECT_EQ(ds_->container()->row_count(), 2u);
    EXPECT_FALSE(ds_->container()->overlay_installed());
}

TEST_F(wal_publish, text_for_a_dict_column_must_be_json_and_a_refusal_writes_nothing)
{
    ds_->add_column("d", morvenic_core::dict_type{});
    await(ds_->commit("dict column"));
    ds_->set_wal_read_enabled(true);
    // One bad text refuses the whole publish: the valid "{}" beside it and the valid column "n"
    // are not written either.
    EXPECT_EQ(failure_text<morvenic::invalid_column_value_exception>(
                  publish({{"d", strings({"{}", "{\"unfinished\""})}, {"n", ints({1, 2})}})),
              "Invalid value for column 'd'. Reason - 'Text is not valid JSON: {\"unfinished\"'");
    EXPECT_TRUE(wal_files(*ds_).empty());
    EXPECT_TRUE(morvenic::impl::own_wal_entries(*ds_->container()).empty());

    // A list at the top level is accepted: the text has to be valid JSON, not necessarily an
    // object.
    await(publish({{"d", strings({"{}", "[1, {\"k\": null}]"})}, {"n", ints({1, 2})}}));
    EXPECT_EQ(wal_files(*ds_).size(), 1u);
}

} // namespace
} // namespace api_test
