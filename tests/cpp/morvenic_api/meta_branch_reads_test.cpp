// What the `_meta` branch costs to read after many dataset-level commits:
// its range files stand for the commits they fold, both when a dataset opens
// and when a branch name is looked up.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "nd/values/eval.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/counting_reader.hpp"

namespace {

using api_test::await;
using api_test::fresh_memory_location;
using api_test::ints;
using api_test::make_facade;

constexpr int metadata_rounds = 150;

// Reads of `_meta` commit files since the counter was last cleared.
std::vector<std::string> meta_commit_reads(test_support::counting_reader& counting)
{
    std::vector<std::string> out;
    for (const auto& r : counting.reads()) {
        if (r.path.find("_morvenic_log/_meta/") != std::string::npos && morvlog::is_commit_file_name(r.path)) {
            out.push_back(r.path);
        }
    }
    return out;
}

// The listed `_meta` files that no range file stands for: every file except
// markers and those whose commit id lies in the range of a later range file.
std::vector<std::string> uncovered(const std::vector<morvlog::commit_file>& listed)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& f = listed[i];
        const bool range = morvlog::compaction_level(f.kind()) >= 0;
        if (range && f.client_id() == 0) {
            continue;
        }
        bool covered = false;
        for (std::size_t j = i + 1; j < listed.size() && !covered; ++j) {
            const auto& later = listed[j];
            covered = morvlog::compaction_level(later.kind()) >= 0 && later.client_id() != 0 &&
                      later.client_id() <= f.commit_id() && f.commit_id() <= later.commit_id();
        }
        if (!covered) {
            out.push_back(f.path);
        }
    }
    return out;
}

class meta_branch_reads : public ::testing::Test {
protected:
    void SetUp() override
    {
        url_ = fresh_memory_location("meta-reads");
        auto ds = make_facade(url_);
        main_id_ = ds->container()->branch()->id();
        // Made before the metadata commits, so its record ends up folded.
        dev_id_ = await(await(ds->create_branch("dev")).id());
        for (int i = 0; i < metadata_rounds; ++i) {
            ds->dataset_state()->set_metadata("round", ints({i}));
            await(ds->commit(std::nullopt));
        }
        reader_ = storage::create_writer(url_, {})->get_reader();
        listed_ = await(morvlog::list_commit_files(reader_, "_meta"));
        counting_ = std::make_shared<test_support::counting_reader>(reader_, reader_->url());
    }

    std::string url_;
    std::string main_id_;
    std::string dev_id_;
    std::shared_ptr<storage::reader> reader_;
    std::vector<morvlog::commit_file> listed_;
    std::shared_ptr<test_support::counting_reader> counting_;
};

TEST_F(meta_branch_reads, opening_after_many_metadata_commits_reads_a_bounded_number_of_meta_files)
{
    ASSERT_GT(listed_.size(), static_cast<std::size_t>(metadata_rounds));
    auto reopened = await(morvenic_api::open_read_only_from_reader(counting_));
    const auto reads = meta_commit_reads(*counting_);
    // Range files of up to 64 commits each, and the few commits after them.
    EXPECT_LE(reads.size(), 64u);
    EXPECT_EQ(reads.size(), uncovered(listed_).size());
    const auto round = nd::eval(reopened->dataset->fields()->metadata.at("round"));
    EXPECT_EQ(round.value<std::int64_t>(0), metadata_rounds - 1);
}

TEST_F(meta_branch_reads, a_branch_lookup_reads_the_range_files_instead_of_the_commits_they_fold)
{
    morvlog::morvlog log(std::static_pointer_cast<storage::reader>(counting_));
    struct case_t {
        const char* name;
        std::optional<std::string> expected;
    };
    const std::vector<case_t> cases = {{"main", main_id_}, {"dev", dev_id_}, {"absent", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counting_->forget();
        EXPECT_EQ(await(log.find_branch_id(c.name, 0)), c.expected);
        auto reads = meta_commit_reads(*counting_);
        std::sort(reads.begin(), reads.end());
        auto expected_reads = uncovered(listed_);
        std::sort(expected_reads.begin(), expected_reads.end());
        EXPECT_EQ(reads, expected_reads);
        EXPECT_LE(reads.size(), 64u);
    }
}

} // namespace
