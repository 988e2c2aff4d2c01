/*
 * Checks how the commit files of one branch are found, filtered and put in order. The fixture
 * writes small files through writer_, and each test lists them through a reader obtained from that
 * same writer. File names start with a zero-padded ten-digit id followed by a kind letter, so
 * sorting by name is sorting by id. The tests cover id ranges, whole listings compared with the
 * stored counter, listings that end at a given name, and the digit prefix that narrows a listing
 * on a cloud store.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/listing.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::await;

class log_listing : public ::testing::Test {
protected:
    // The content is a single byte because these tests look only at names. The path is resolved
    // through writer_ at the time of the call, so a test that replaces writer_ also redirects
    // where its files go.
    void put(const std::string& name)
    {
        await(writer_->put("_morvenic_log/b1/" + name, base::read_buffer::copy_of(std::string_view("x"))));
    }

    void put_all(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            put(n);
        }
    }

    // Overwrites the branch's counter in its encoded form. The value stays in the store until the
    // next call.
    void set_next_base(std::uint64_t v)
    {
        await(writer_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(v))));
    }

    // Keeps the order of the listing, so the comparisons check sorting as well as content.
    static std::vector<std::string> names(const std::vector<morvlog::commit_file>& files)
    {
        std::vector<std::string> out;
        for (const auto& f : files) {
            out.emplace_back(f.file_name());
        }
        return out;
    }

    // Must be declared before writer_, whose initializer uses it, as members are initialised in
    // order of declaration.
    std::shared_ptr<storage::memory_store> store_ = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::writer> writer_ = std::make_shared<storage::memory_writer>(store_, "ds/");
};

// A local folder is listed from the first id of the range on; the range
// must come out as it does from a store listed whole.
TEST_F(log_listing, ranges_kinds_and_order)
{
    morvlog_test::temp_dir dir;
    const std::shared_ptr<storage::writer> stores[] = {writer_,
                                                       std::make_shared<storage::filesystem_writer>(dir.root())};
    for (const auto& store : stores) {
        SCOPED_TRACE(store->url());
        // Both put_all and get_reader go through writer_, so replacing it fills and lists each
        // store in turn.
        writer_ = store;
        // The names are written out of order. A file that is not a commit, a name with a letter
        // among its digits and one in a subfolder must never be listed.
        put_all({"0000000002c00000000.jsonl.lz4", "0000000002c00000000.jsonl", "0000000001m00000000.jsonl",
                 "0000000003r00000000.jsonl", "0000000004c00000000.jsonl", "0000000005c00000000.jsonl", "notes.txt",
                 "000000000xc00000000.jsonl", "sub/0000000006c00000000.jsonl"});
        auto reader = writer_->get_reader();
        struct row {
            std::uint32_t from, to;
            std::vector<std::string> expected;
        };
        // The upper bound is exclusive: 1 to 6 ends with file 5. The range 3 to 4 is empty because
        // id 3 exists only as kind "r", and an empty or reversed range gives no files instead of
        // an error.
        const row rows[] = {
            {1,
             6,
             {"0000000001m00000000.jsonl", "0000000002c00000000.jsonl", "0000000002c00000000.jsonl.lz4",
              "0000000004c00000000.jsonl", "0000000005c00000000.jsonl"}},
            {2, 3, {"0000000002c00000000.jsonl", "0000000002c00000000.jsonl.lz4"}},
            {3, 4, {}},
            {5, 5, {}},
            {6, 2, {}},
        };
        for (const auto& r : rows) {
            EXPECT_EQ(names(await(morvlog::impl::list_commit_files(reader, "b1", r.from, r.to))), r.expected)
                << r.from << ".." << r.to;
        }
        // The folder listing keeps every kind.
        EXPECT_EQ(await(morvlog::impl::list_folder_commit_files(reader, "_morvenic_log/b1/")).size(), 6u);
    }
}

TEST_F(log_listing, files_at_or_above_the_counter_are_listed_and_named)
{
    // Ids 2, 3 and 6 to 8 are missing, and id 5 has a file of kind "r" beside its commit, which
    // must not be listed.
    put_all({"0000000000c00000000.jsonl", "0000000001c00000000.jsonl", "0000000004c00000000.jsonl",
             "0000000005c00000000.jsonl", "0000000005r00000000.jsonl", "0000000009c00000000.jsonl"});
    const std::vector<std::string> all = {"0000000000c00000000.jsonl", "0000000001c00000000.jsonl",
                                          "0000000004c00000000.jsonl", "0000000005c00000000.jsonl",
                                          "0000000009c00000000.jsonl"};
    // read_as is the counter value reported by the listing, 0 when none is stored.
    struct counter_case {
        const char* name;
        std::optional<std::uint64_t> counter;
        std::vector<std::string> above;
        std::uint32_t read_as;
    };
    // The case without a counter has to come first, since set_next_base leaves a value behind that
    // later cases can only overwrite.
    const std::vector<counter_case> cases = {
        {"no counter", std::nullopt, {}, 0},
        {"counter 1: no id claimed yet",
         1,
         {"0000000001c00000000.jsonl", "0000000004c00000000.jsonl", "0000000005c00000000.jsonl",
          "0000000009c00000000.jsonl"},
         1},
        {"counter past every file", 10, {}, 10},
        // A counter that a damaged byte lowered, or that a copy into this
        // location has not brought over yet.
        {"counter below stored files", 5, {"0000000005c00000000.jsonl", "0000000009c00000000.jsonl"}, 5},
    };
    auto reader = writer_->get_reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.counter) {
            set_next_base(*c.counter);
        }
        // The counter does not limit the listing. It only decides which files are also named as
        // being at or above it.
        EXPECT_EQ(names(await(morvlog::impl::list_all_commit_files(reader, "b1"))), all);
        const auto listed = await(morvlog::list_branch_commit_files(reader, "b1"));
        EXPECT_EQ(names(listed.files), all);
        EXPECT_EQ(names(listed.above_counter), c.above);
        EXPECT_EQ(listed.counter, c.read_as);
    }
}

TEST_F(log_listing, files_up_to_a_name)
{
    put_all({"0000000001c00000000.jsonl", "0000000002m00000000.jsonl", "0000000002o00000001.jsonl",
             "0000000003c00000000.jsonl"});
    auto reader = writer_->get_reader();
    // The name is given without its extension, and the flag says whether the file of that name is
    // itself included. 2o sorts after 2m and appears in neither result.
    EXPECT_EQ(names(await(morvlog::impl::list_commit_files_until(reader, "b1", "0000000002m00000000", true))),
              (std::vector<std::string>{"0000000001c00000000.jsonl", "0000000002m00000000.jsonl"}));
    EXPECT_EQ(names(await(morvlog::impl::list_commit_files_until(reader, "b1", "0000000002m00000000", false))),
              (std::vector<std::string>{"0000000001c00000000.jsonl"}));
}

TEST_F(log_listing, cloud_stores_list_by_digit_prefix)
{
    struct row {
        std::uint32_t from, to;
        const char* prefix;
    };
    // The prefix is what the first id and the last id inside the range have in common. For 9 to 11
    // these are 0000000009 and 0000000010, which share eight zeros. For 10 to 20 the last id is
    // 19, so nine digits are shared; comparing with 20 would give only eight.
    const row prefixes[] = {{1, 2, "0000000001"}, {9, 11, "00000000"}, {1, 1000000001, ""}, {10, 20, "000000001"}};
    for (const auto& r : prefixes) {
        EXPECT_EQ(morvlog::impl::digit_prefix(r.from, r.to), r.prefix);
    }
    put_all({"0000000008c00000000.jsonl", "0000000009c00000000.jsonl", "0000000010c00000000.jsonl",
             "0000000011c00000000.jsonl", "0000000012c00000000.jsonl"});
    // Reads from the memory store but reports an s3 address, which selects the prefix listing, and
    // records the paths it was asked to list.
    auto cloud = std::make_shared<morvlog_test::forwarding_reader>(writer_->get_reader(), "s3://bucket/ds");
    // Files 8, 11 and 12 share the prefix 00000000 as well, so the range still has to be applied
    // to what the store returns.
    EXPECT_EQ(names(await(morvlog::impl::list_commit_files(cloud, "b1", 9, 11))),
              (std::vector<std::string>{"0000000009c00000000.jsonl", "0000000010c00000000.jsonl"}));
    EXPECT_EQ(cloud->listed_paths(), (std::vector<std::string>{"_morvenic_log/b1/00000000"}));

    for (const char* url : {"mem://x", "file:///d", "/local/d", "S3://upper"}) {
        EXPECT_FALSE(morvlog::impl::is_cloud_object_store(url)) << url;
    }
    for (const char* url : {"s3://b", "gs://b", "gcs://b", "gcp://b", "azure://b", "az://b"}) {
        EXPECT_TRUE(morvlog::impl::is_cloud_object_store(url)) << url;
    }
}

} // namespace
