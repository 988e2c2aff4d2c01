// The first commit of a new branch by its only writer, in a store one owner
// keeps to itself, is stored as the commit loop of any other store stores
// it: the same id, file names, bytes and version; a failed write leaves its
// id settled and the next commit works.
#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.hpp"
#include "base/read_buffer.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

// An operation whose line cannot be written: its commit fails while its
// file is made.
class unwritable_block final : public morvlog::operation {
public:
    using morvlog::operation::to_json;
    std::string_view type_name() const override { return "addBlock"; }
    std::uint64_t size_in_bytes() const override { return 1; }
    void to_json(icm::json&) const override { throw base::exception("The block cannot be written"); }
    std::string describe() const override { return "unwritable block"; }
    morvlog::operation_ptr clone() const override { return std::make_unique<unwritable_block>(*this); }
    bool is_maintenance() const override { return false; }
};

// How a commit reaches its store: a store kept private (its reads answered
// at once) or one that others may share, and a container nobody else
// reaches or a shared one.
struct route {
    storage::memory_reads reads;
    bool unshared;
};

struct stored_commit {
    std::string stem;
    // Every key of the store below the log, with the bytes of the commit's
    // file decoded and its client time left out.
    std::vector<std::string> keys;
    std::string plain;
    std::string installed_version;
    std::string loaded_version;
    std::vector<std::int64_t> loaded_blocks;
};

std::vector<std::int64_t> blocks_of(const morvlog::snapshot& s)
{
    std::vector<std::int64_t> out;
    for (const auto& c : s.commits) {
        for (const auto& op : c->operations) {
            out.push_back(static_cast<const add_block&>(*op).n());
        }
    }
    return out;
}

class private_first_commit : public ::testing::Test {
protected:
    void SetUp() override { morvlog_test::install_registry(); }

    void open(storage::memory_reads reads)
    {
        store_ = std::make_shared<storage::memory_store>();
        writer_ = std::make_shared<storage::memory_writer>(store_, "ds/", storage::settings_map{}, reads);
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
        main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        // The branch's empty state, as a container opened on it takes it.
        await(log_->new_branch_snapshot(main_));
    }

    std::shared_ptr<morvlog::transaction> sole_writer_transaction(bool unshared)
    {
        auto t = log_->begin_transaction(main_);
        t->sole_writer = true;
        t->new_branch = true;
        t->unshared = unshared;
        return t;
    }

    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        store_->read([&](const auto& map) {
            for (const auto& [key, entry] : map) {
                out.push_back(key);
            }
        });
        return out;
    }

    std::string plain_of(const std::string& stem) const
    {
        for (const auto& file : await(morvlog::list_commit_files(writer_->get_reader(), "b1"))) {
            if (file.stem() == stem) {
                auto bytes = await(writer_->get_reader()->get(file.path, storage::whole_object, {}));
                return std::regex_replace(morvlog::decode_stored_commit(file.path, bytes),
                                          std::regex("\"clientTimestamp\":[0-9]+"), "\"clientTimestamp\":T");
            }
        }
        return {};
    }

    stored_commit commit_first(const route& r, const std::vector<std::size_t>& pads)
    {
        open(r.reads);
        auto t = sole_writer_transaction(r.unshared);
        for (std::size_t i = 0; i < pads.size(); ++i) {
            t->operations.push_back(
                std::make_unique<add_block>(static_cast<std::int64_t>(i + 1), std::string(pads[i], 'p')));
        }
        stored_commit out;
        out.stem = await(log_->commit(t, std::nullopt, true));
        out.keys = keys();
        out.plain = plain_of(out.stem);
        out.installed_version = await(log_->installed_snapshot(main_, out.stem))->commits.back()->version_id;
        auto reopened = await(morvlog::morvlog::open(writer_->get_reader()));
        auto loaded = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
        out.loaded_version = loaded->commits.back()->version_id;
        out.loaded_blocks = blocks_of(*loaded);
        return out;
    }

    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_;
};

TEST_F(private_first_commit, is_stored_as_the_commit_loop_stores_it)
{
    const std::vector<std::vector<std::size_t>> commits = {
        // A small commit, a compressed small one, a large compressed one,
        // and one of several operations.
        {10},
        {32767 - 29},
        {32768 - 29},
        {3, 40, 500},
    };
    const route direct{storage::memory_reads::at_once, true};
    const route loops[] = {{storage::memory_reads::queued, true}, {storage::memory_reads::at_once, false}};
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const auto ours = commit_first(direct, commits[i]);
        std::vector<std::int64_t> written;
        for (std::size_t k = 0; k < commits[i].size(); ++k) {
            written.push_back(static_cast<std::int64_t>(k + 1));
        }
        EXPECT_EQ(ours.loaded_blocks, written) << i;
        EXPECT_EQ(ours.installed_version, ours.loaded_version) << i;
        EXPECT_FALSE(ours.plain.empty()) << i;
        for (const auto& loop : loops) {
            const auto theirs = commit_first(loop, commits[i]);
            EXPECT_EQ(ours.stem, theirs.stem) << i;
            EXPECT_EQ(ours.keys, theirs.keys) << i;
            EXPECT_EQ(ours.plain, theirs.plain) << i;
            EXPECT_EQ(ours.installed_version, theirs.installed_version) << i;
            EXPECT_EQ(ours.loaded_version, theirs.loaded_version) << i;
            EXPECT_EQ(ours.loaded_blocks, theirs.loaded_blocks) << i;
        }
    }
    EXPECT_EQ(commit_first(direct, {10}).stem, "0000000001m00000000");
    EXPECT_EQ(commit_first(direct, {32768 - 29}).stem, "0000000001c00000000");
}

// A commit whose file cannot be made fails with its error, marks its id as
// refused rather than leaving a hole, and the next commit of the branch
// takes the next id without waiting for the failed one.
TEST_F(private_first_commit, a_failed_write_settles_its_id_and_the_next_commit_works)
{
    open(storage::memory_reads::at_once);
    auto failing = sole_writer_transaction(true);
    failing->operations.push_back(std::make_unique<add_block>(1));
    failing->operations.push_back(std::make_unique<unwritable_block>());
    EXPECT_EQ(morvlog_test::failure_text<base::exception>(log_->commit(failing, std::nullopt, true)),
              "The block cannot be written");
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].stem(), "0000000001c00000000");
    EXPECT_NE(plain_of("0000000001c00000000").find("Abandoned commit"), std::string::npos);

    auto next = sole_writer_transaction(true);
    next->operations.push_back(std::make_unique<add_block>(2));
    EXPECT_EQ(await(log_->commit(next, std::nullopt, true)), "0000000002m00000000");
    auto reopened = await(morvlog::morvlog::open(writer_->get_reader()));
    auto loaded = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    EXPECT_EQ(blocks_of(*loaded), (std::vector<std::int64_t>{2}));
}

} // namespace

namespace {

// Results of many queries commit at once, each into its own private store:
// every commit takes id 1 of its branch and holds its own block.
TEST(private_first_commits_at_once, each_holds_its_own_block)
{
    morvlog_test::install_registry();
    constexpr int threads = 6;
    constexpr int commits_each = 15;
    std::vector<std::thread> running;
    std::atomic<int> wrong{0};
    for (int k = 0; k < threads; ++k) {
        running.emplace_back([k, &wrong] {
            for (int i = 0; i < commits_each; ++i) {
                auto writer =
                    std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/",
                                                             storage::settings_map{}, storage::memory_reads::at_once);
                std::vector<morvlog::operation_ptr> ops;
                ops.push_back(std::make_unique<add_block>(0));
                auto log = await(morvlog::morvlog::create(writer, std::move(ops), std::string("created")));
                auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
                await(log->new_branch_snapshot(main));
                auto t = log->begin_transaction(main);
                t->sole_writer = true;
                t->new_branch = true;
                t->unshared = true;
                const auto n = static_cast<std::int64_t>(k * 1000 + i);
                t->operations.push_back(std::make_unique<add_block>(n));
                const auto stem = await(log->commit(t, std::nullopt, true));
                const auto installed = await(log->installed_snapshot(main, stem));
                if (stem != "0000000001m00000000" || !installed ||
                    static_cast<const add_block&>(*installed->commits.back()->operations.at(0)).n() != n) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : running) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A failure chosen on one thread meets the writes of another exactly once.
TEST(private_store_write_fault, fails_one_write_of_the_writes_made_beside_it)
{
    auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/",
                                                           storage::settings_map{}, storage::memory_reads::at_once);
    constexpr int writes = 2000;
    std::atomic<int> failed{0};
    std::thread writing([&] {
        auto below = writer->subpath("d");
        for (int i = 0; i < writes; ++i) {
            const auto path = "f" + std::to_string(i);
            auto stored = i % 2 ? writer->put(path, base::read_buffer::copy_of("x"))
                                : below->write_exclusive(path, base::read_buffer::copy_of("y"));
            if (stored.has_exception()) {
                ++failed;
            }
        }
    });
    writer->fail_next_write("f", std::make_exception_ptr(std::runtime_error("write refused by the test")));
    writing.join();
    // Armed after the last write, the failure still waits for the next one.
    if (failed.load() == 0) {
        EXPECT_TRUE(writer->put("f-last", base::read_buffer::copy_of("z")).has_exception());
    } else {
        EXPECT_EQ(failed.load(), 1);
        EXPECT_FALSE(writer->put("f-last", base::read_buffer::copy_of("z")).has_exception());
    }
}

} // namespace
