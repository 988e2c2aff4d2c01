#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

enum class provider { memory, local };

class small_commit_compaction : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        fresh();
    }

    // A new empty log on new storage.
    void fresh()
    {
        if (GetParam() == provider::memory) {
            store_ = std::make_shared<storage::memory_store>();
            writer_ = std::make_shared<storage::memory_writer>(store_, "ds/");
        } else {
            dirs_.push_back(std::make_unique<morvlog_test::temp_dir>());
            writer_ = std::make_shared<storage::filesystem_writer>(dirs_.back()->root());
        }
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
        main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
    }

    // One commit of one block per entry of `pads` (operation padding).
    std::string commit(std::int64_t n, std::vector<std::string> pads = {""},
                       std::optional<morvlog::compactor> callback = std::nullopt, bool maintenance = false)
    {
        auto t = log_->begin_transaction(main_);
        for (auto& pad : pads) {
            t->operations.push_back(std::make_unique<add_block>(n, std::move(pad), maintenance));
        }
        return await(log_->commit(t, std::move(callback)));
    }

    // Sets the modification time of the object at `path` `seconds` into the
    // past, as a writer that stopped that long ago leaves it.
    void backdate(const std::string& path, std::int64_t seconds)
    {
        const auto when = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
        if (GetParam() == provider::memory) {
            store_->write([&](auto& objects) { objects.at("ds/" + path).first.last_modified = when; });
        } else {
            std::filesystem::last_write_time(dirs_.back()->root() + path, std::chrono::file_clock::from_sys(when));
        }
    }

    std::vector<std::string> range_files()
    {
        std::vector<std::string> names;
        for (const auto& f : await(morvlog::list_commit_files(writer_->get_reader(), "b1"))) {
            if (morvlog::compaction_level(f.kind()) >= 0) {
                names.emplace_back(f.stem());
            }
        }
        return names;
    }

    // Stores a commit file by hand: one header of `release`, one block per
    // entry of `blocks`.
    void store_file(const std::string& stem, const std::string& release, const std::vector<std::int64_t>& blocks)
    {
        std::string text = "{\"commit\":{\"release\":\"" + release + "\",\"clientTimestamp\":1}}\n";
        for (auto n : blocks) {
            text += add_block(n).to_json() + "\n";
        }
        await(morvlog::impl::write_commit_file(text, "_morvenic_log/b1/" + stem + ".jsonl", writer_));
    }

    std::string read_text(const std::string& stem)
    {
        for (const auto& f : await(morvlog::list_commit_files(writer_->get_reader(), "b1"))) {
            if (f.stem() == stem) {
                const auto stored = await(writer_->get_reader()->get(f.path, storage::whole_object, {}));
                return morvlog::decode_stored_commit(f.path, stored);
            }
        }
        return "missing " + stem;
    }

    // The blocks of the branch as a log opened afresh over the storage sees
    // them.
    std::vector<std::int64_t> reopened_blocks()
    {
        auto reopened = std::make_shared<morvlog::morvlog>(writer_->get_reader());
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        return blocks_of(*await(reopened->load_snapshot(branch)));
    }

    std::string reopened_version()
    {
        auto reopened = std::make_shared<morvlog::morvlog>(writer_->get_reader());
        return await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)))->version;
    }

    static std::vector<std::int64_t> blocks_of(const morvlog::snapshot& s)
    {
        std::vector<std::int64_t> out;
        for (const auto& c : s.commits) {
            for (const auto& op : c->operations) {
                out.push_back(static_cast<const add_block&>(*op).n());
            }
        }
        return out;
    }

    static std::vector<std::int64_t> range(std::int64_t first, std::int64_t last)
    {
        std::vector<std::int64_t> out;
        for (auto n = first; n <= last; ++n) {
            out.push_back(n);
        }
        return out;
    }

    std::vector<std::unique_ptr<morvlog_test::temp_dir>> dirs_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_;
};

TEST_P(small_commit_compaction, a_hundred_small_commits_load_from_a_bounded_number_of_files)
{
    std::vector<std::string> stems;
    for (int n = 1; n <= 100; ++n) {
        stems.push_back(commit(n));
    }
    // The 64th commit outgrows the run: it reports the range file that
    // absorbed it.
    EXPECT_EQ(stems[62], "0000000063m00000000");
    EXPECT_EQ(stems[63], "0000000064o00000001");
    EXPECT_EQ(stems[64], "0000000065m00000000");
    EXPECT_EQ(range_files(), std::vector<std::string>{"0000000064o00000001"});
    const auto before = await(log_->load_snapshot(main_));
    EXPECT_EQ(blocks_of(*before), range(1, 100));

    auto counting = std::make_shared<morvlog_test::forwarding_reader>(writer_->get_reader(), writer_->url());
    auto reopened = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::reader>(counting));
    const auto after = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    EXPECT_EQ(blocks_of(*after), range(1, 100));
    EXPECT_EQ(after->version, before->version);
    // One range file and the 36 commits after it, instead of 100 files.
    EXPECT_EQ(after->commits.size(), 37u);
    auto reads = counting->read_paths();
    std::erase_if(reads, [](const std::string& path) { return !morvlog::is_commit_file_name(path); });
    EXPECT_EQ(reads.size(), 37u);
}

TEST_P(small_commit_compaction, every_folded_version_stays_in_the_history_and_opens_by_its_id)
{
    std::vector<std::string> versions;
    for (int n = 1; n <= 70; ++n) {
        commit(n);
        versions.push_back(await(log_->load_snapshot(main_))->version);
    }
    ASSERT_EQ(range_files(), std::vector<std::string>{"0000000064o00000001"});
    auto reopened = std::make_shared<morvlog::morvlog>(writer_->get_reader());
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    const auto head = await(reopened->load_snapshot(branch));
    EXPECT_EQ(head->version, versions.back());
    std::vector<std::string> chain;
    for (const auto& c : morvlog::history_commits(*head)) {
        chain.push_back(c->version_id);
    }
    // The seventy commits and the range file, which stands right after the
    // last commit it covers and is the version the 64th commit reported.
    ASSERT_EQ(chain.size(), 71u);
    EXPECT_EQ(chain[64], versions[63]);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(std::find(chain.begin(), chain.end(), versions[i]), chain.end());
    }
    for (std::size_t folded : {0u, 9u, 62u}) {
        SCOPED_TRACE(folded);
        const auto old = await(reopened->load_snapshot(branch, versions[folded]));
        EXPECT_EQ(blocks_of(*old), range(1, static_cast<std::int64_t>(folded) + 1));
    }
}

TEST_P(small_commit_compaction, the_run_is_folded_when_it_outgrows_its_count_or_size)
{
    // Random letters do not compress, so stored sizes stay near the text's.
    std::mt19937 random(7);
    const auto noise = [&](std::size_t n) {
        std::string s(n, 'a');
        for (auto& ch : s) {
            ch = static_cast<char>('a' + random() % 26);
        }
        return s;
    };
    struct row {
        const char* what;
        int commits;
        int ops;
        std::size_t pad;
        std::vector<std::string> ranges;
    };
    const row rows[] = {
        {"63 small commits stay", 63, 1, 0, {}},
        {"the 64th folds them", 64, 1, 0, {"0000000064o00000001"}},
        {"two commits of 300,000 bytes fold", 2, 10, 30000, {"0000000002o00000001"}},
        {"one commit never folds alone", 1, 10, 30000, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        for (int n = 1; n <= r.commits; ++n) {
            std::vector<std::string> pads;
            for (int i = 0; i < r.ops; ++i) {
                pads.push_back(noise(r.pad));
            }
            commit(n, std::move(pads));
        }
        EXPECT_EQ(range_files(), r.ranges);
        std::vector<std::int64_t> expected;
        for (int n = 1; n <= r.commits; ++n) {
            expected.insert(expected.end(), std::size_t(r.ops), n);
        }
        EXPECT_EQ(reopened_blocks(), expected);
    }
}

TEST_P(small_commit_compaction, a_large_commit_first_folds_the_small_commits_before_it)
{
    for (int n = 1; n <= 5; ++n) {
        commit(n);
    }
    EXPECT_EQ(commit(6, {""}, std::nullopt, true), "0000000006c00000000");
    EXPECT_EQ(range_files(), std::vector<std::string>{"0000000005o00000001"});
    EXPECT_EQ(reopened_blocks(), range(1, 6));
    // The committer names its new head as every other reader does: its
    // version follows the range file written before it.
    EXPECT_EQ(await(log_->load_snapshot(main_))->version, reopened_version());
}

TEST_P(small_commit_compaction, the_fold_stops_at_a_protected_commit_and_at_a_missing_one)
{
    {
        SCOPED_TRACE("a branch made from commit 20 keeps it");
        auto child = std::make_shared<morvlog::branch>("b2", "child", 2,
                                                       morvlog::branch::parent_link{main_, "0000000020m00000000"});
        for (int n = 1; n <= 84; ++n) {
            commit(n);
        }
        EXPECT_EQ(range_files(), std::vector<std::string>{"0000000084o00000015"});
        EXPECT_EQ(reopened_blocks(), range(1, 84));
    }
    {
        SCOPED_TRACE("the file of commit 40 is gone");
        fresh();
        for (int n = 1; n <= 63; ++n) {
            commit(n);
        }
        // Gone before the commit that folds: every later commit waits for it.
        EXPECT_TRUE(await(writer_->remove("_morvenic_log/b1/0000000040m00000000.jsonl")));
        commit(64);
        // A range file never claims an id whose operations it does not hold.
        EXPECT_EQ(range_files(), std::vector<std::string>{"0000000064o00000029"});
        auto expected = range(1, 39);
        const auto later = range(41, 64);
        expected.insert(expected.end(), later.begin(), later.end());
        EXPECT_EQ(reopened_blocks(), expected);
    }
}

TEST_P(small_commit_compaction, a_range_file_holds_the_operation_lines_of_one_release_under_one_header)
{
    store_file("0000000001m00000000", "4.7.3", {1});
    store_file("0000000002m00000000", "4.7.3", {2});
    // The 64th small commit folds the run, but the fold keeps to the files
    // of the newest release.
    for (int n = 3; n <= 64; ++n) {
        commit(n);
    }
    EXPECT_EQ(range_files(), std::vector<std::string>{"0000000064o00000003"});
    const auto text = read_text("0000000064o00000003");
    const auto header_end = text.find('\n');
    const auto header = text.substr(0, header_end);
    EXPECT_TRUE(header.starts_with("{\"commit\":{\"release\":\"4.7.4\"")) << header;
    EXPECT_TRUE(header.ends_with("\"message\":\"Small commit compaction\"}}")) << header;
    std::string expected;
    for (int n = 3; n <= 64; ++n) {
        expected += add_block(n).to_json() + "\n";
    }
    EXPECT_EQ(text.substr(header_end + 1), expected);
    EXPECT_EQ(reopened_blocks(), range(1, 64));
}

TEST_P(small_commit_compaction, a_marker_left_in_flight_blocks_every_fold)
{
    commit(1);
    await(morvlog::impl::write_commit_file("", "_morvenic_log/b1/0000000001o00000000.jsonl", writer_));
    for (int n = 2; n <= 70; ++n) {
        commit(n);
    }
    EXPECT_EQ(range_files(), std::vector<std::string>{"0000000001o00000000"});
    EXPECT_EQ(reopened_blocks(), range(1, 70));
}

TEST_P(small_commit_compaction, a_marker_its_writer_left_for_good_is_removed_by_the_next_fold)
{
    // A writer killed between writing a marker and removing it: once the
    // marker is older than the locks' time to live, folds go on, and the
    // first of them removes it.
    commit(1);
    const std::string marker = "_morvenic_log/b1/0000000001o00000000.jsonl";
    await(morvlog::impl::write_commit_file("", marker, writer_));
    backdate(marker, morvlog::impl::stale_marker_seconds + 1);
    for (int n = 2; n <= 70; ++n) {
        commit(n);
    }
    EXPECT_EQ(range_files(), std::vector<std::string>{"0000000064o00000001"});
    EXPECT_EQ(reopened_blocks(), range(1, 70));
}

TEST_P(small_commit_compaction, a_callback_writes_the_range_file_or_declines)
{
    // Folds the commits of the run by their id range, as a committer's
    // compactor does.
    const morvlog::compactor folding = [](std::shared_ptr<morvlog::snapshot> s,
                                          std::span<const std::shared_ptr<morvlog::commit>> run) {
        const auto first = run.front()->file->commit_id();
        const auto last = run.back()->file->commit_id();
        auto t = std::make_shared<morvlog::transaction>();
        t->message = "folded";
        for (const auto& c : s->commits) {
            const auto id = c->file->commit_id();
            if (id >= first && id <= last) {
                for (const auto& op : c->operations) {
                    t->operations.push_back(op->clone());
                }
            }
        }
        return async::make_fulfilled_promise(std::move(t));
    };
    const morvlog::compactor declining = [](std::shared_ptr<morvlog::snapshot>,
                                            std::span<const std::shared_ptr<morvlog::commit>>) {
        return async::make_fulfilled_promise(std::shared_ptr<morvlog::transaction>());
    };
    struct row {
        const char* what;
        morvlog::compactor callback;
        std::string stem_of_64th;
        std::vector<std::string> ranges;
    };
    const row rows[] = {
        {"folding", folding, "0000000064o00000001", {"0000000064o00000001"}},
        {"declining", declining, "0000000064m00000000", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        for (int n = 1; n <= 63; ++n) {
            commit(n, {""}, r.callback);
        }
        EXPECT_EQ(commit(64, {""}, r.callback), r.stem_of_64th);
        // The marker is gone either way.
        EXPECT_EQ(range_files(), r.ranges);
        EXPECT_EQ(reopened_blocks(), range(1, 64));
    }
}

TEST_P(small_commit_compaction, a_level_that_reaches_sixty_four_files_merges_into_the_next_and_cascades)
{
    struct row {
        const char* what;
        // Range files stored before the commits, oldest first: (level, count).
        std::vector<std::pair<int, int>> stored;
        std::string newest;
        std::size_t visible;
    };
    const row rows[] = {
        {"62 level-0 files and one more stay", {{0, 62}}, "0000004032o00000f81", 63},
        {"the 64th level-0 file merges them", {{0, 63}}, "0000004096p00000001", 1},
        {"the 64th level-1 file cascades", {{1, 63}, {0, 63}}, "0000262144q00000001", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        // Each stored file holds one block, numbered by its first id.
        std::vector<std::int64_t> expected;
        std::uint32_t next = 1;
        for (const auto& [level, count] : r.stored) {
            const std::uint32_t width = 1u << (6 * (level + 1));
            for (int k = 0; k < count; ++k) {
                const auto stem =
                    morvlog::format_commit_id(next + width - 1) + "opqst"[level] + morvlog::format_client_id(next);
                store_file(stem, std::string(morvlog::current_release), {std::int64_t(next)});
                expected.push_back(next);
                next += width;
            }
        }
        for (std::uint32_t n = next; n < next + 64; ++n) {
            commit(n);
            expected.push_back(n);
        }
        const auto ranges = range_files();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.back(), r.newest);
        auto reopened = std::make_shared<morvlog::morvlog>(writer_->get_reader());
        const auto s = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
        EXPECT_EQ(blocks_of(*s), expected);
        EXPECT_EQ(s->commits.size(), r.visible);
    }
}

INSTANTIATE_TEST_SUITE_P(providers, small_commit_compaction, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

// A commit whose file is written only after later commits have started a
// fold: the fold never claims its id without holding its operations.
TEST(small_commit_compaction_races, a_predecessor_written_late_is_never_lost)
{
    morvlog_test::install_registry();
    for (const int delay_ms : {200, 4500}) {
        SCOPED_TRACE(delay_ms);
        auto store = std::make_shared<storage::memory_store>();
        auto plain = std::make_shared<storage::memory_writer>(store, "ds/");
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        await(morvlog::morvlog::create(plain, std::move(ops), std::string("created")));

        auto slow = std::make_shared<morvlog_test::forwarding_writer>(plain);
        std::thread held_write;
        std::atomic<bool> holding{false};
        slow->on_write_exclusive = [&, inner = plain](const std::string& path, base::read_buffer data) {
            if (path.find("0000000064m") == std::string::npos) {
                return inner->write_exclusive(path, std::move(data));
            }
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            held_write = std::thread([inner, path, data, handle = handle, delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                inner->write_exclusive(path, data)
                    .then([handle](
                              async::result<storage::resource_meta>&& r) { async::forward_to(handle, std::move(r)); },
                          async::continuation_target::any_thread());
            });
            holding.store(true, std::memory_order_release);
            return std::move(result);
        };

        auto fast_log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(plain));
        auto slow_log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(slow));
        auto fast_main = std::make_shared<morvlog::branch>("b1", "main", 1);
        auto slow_main = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto commit_on = [](const std::shared_ptr<morvlog::morvlog>& log,
                                  const std::shared_ptr<morvlog::branch>& b, std::int64_t n) {
            auto t = log->begin_transaction(b);
            t->operations.push_back(std::make_unique<add_block>(n));
            return await(log->commit(t));
        };
        for (int n = 1; n <= 63; ++n) {
            commit_on(fast_log, fast_main, n);
        }
        std::thread slow_commit([&] { EXPECT_FALSE(commit_on(slow_log, slow_main, 64).empty()); });
        while (!holding.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int n = 65; n <= 70; ++n) {
            commit_on(fast_log, fast_main, n);
        }
        slow_commit.join();
        held_write.join();

        auto reopened = std::make_shared<morvlog::morvlog>(plain->get_reader());
        const auto s = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
        std::vector<std::int64_t> blocks;
        for (const auto& c : s->commits) {
            for (const auto& op : c->operations) {
                blocks.push_back(static_cast<const add_block&>(*op).n());
            }
        }
        std::vector<std::int64_t> expected;
        for (int n = 1; n <= 70; ++n) {
            expected.push_back(n);
        }
        // A write held past the successors' wait finds its id marked
        // abandoned and commits again under a later id: its block then comes
        // after the others, but every block is there exactly once.
        if (delay_ms < 1000) {
            EXPECT_EQ(blocks, expected);
        }
        std::sort(blocks.begin(), blocks.end());
        EXPECT_EQ(blocks, expected);
    }
}

} // namespace

namespace {

// A log created with one commit in memory, whose writes go through hooks a
// test sets to order a race by hand.
class commit_id_races : public ::testing::Test {
protected:
    commit_id_races()
    {
        morvlog_test::install_registry();
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        await(morvlog::morvlog::create(plain, std::move(ops), std::string("created")));
    }

    // Commits one block numbered n; a maintenance commit is not small.
    std::string commit(std::int64_t n, bool maintenance = false)
    {
        auto t = log->begin_transaction(main);
        t->operations.push_back(std::make_unique<add_block>(n, "", maintenance));
        return await(log->commit(t));
    }

    std::shared_ptr<storage::memory_store> store = std::make_shared<storage::memory_store>();
    std::shared_ptr<storage::memory_writer> plain = std::make_shared<storage::memory_writer>(store, "ds/");
    std::shared_ptr<morvlog_test::forwarding_writer> hooked = std::make_shared<morvlog_test::forwarding_writer>(plain);
    std::shared_ptr<morvlog::morvlog> log =
        std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(hooked));
    std::shared_ptr<morvlog::branch> main = std::make_shared<morvlog::branch>("b1", "main", 1);
};

} // namespace

// A forced fold writes its range file under the id of the commit that asked
// for it. A load that started from the state listed before that range file
// existed, and lists only the ids past that state after the next commit is
// stored, must still chain the next commit after the range file: the id the
// commit reports is the id every later listing gives it.
TEST_F(commit_id_races, a_range_beside_its_commit_keeps_the_ids_of_the_commits_after_it)
{
    ASSERT_EQ(commit(1), "0000000001m00000000");
    ASSERT_EQ(commit(2), "0000000002m00000000");
    auto forced = log->begin_forced_transaction(main, true);
    forced->message = "Compact";
    ASSERT_EQ(await(log->commit(forced)), "0000000003o00000001");

    // The state a reader had listed while the fold ran: commit 3, no range.
    auto before_range = await(morvlog::list_commit_files(plain->get_reader(), "b1"));
    std::erase_if(before_range, [](const morvlog::commit_file& f) { return f.kind() == 'o'; });
    ASSERT_EQ(before_range.size(), 3u);
    const auto stale = morvlog::impl::build_raw_snapshot(main, std::nullopt, before_range);

    // That reader goes on once commit 4 is stored, before the commit has
    // taken its own state.
    std::atomic<int> refreshed{0};
    hooked->on_write_exclusive = [&, inner = plain](const std::string& path, base::read_buffer data) {
        auto written = inner->write_exclusive(path, std::move(data));
        if (path.find("0000000004m") == std::string::npos) {
            return written;
        }
        auto manager = log->manager();
        return std::move(written).then(
            [manager, main = main, stale, &refreshed](storage::resource_meta meta) {
                return morvlog::impl::refresh_raw_snapshot(5, manager, main, std::nullopt, 4, stale)
                    .then(
                        [manager](std::shared_ptr<morvlog::raw_snapshot> raw) {
                            return morvlog::impl::resolve_raw_snapshot(manager, raw, false);
                        },
                        async::continuation_target::any_thread())
                    .then(
                        [meta, &refreshed](std::shared_ptr<morvlog::raw_snapshot>) {
                            refreshed.fetch_add(1);
                            return meta;
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
    };
    ASSERT_EQ(commit(4), "0000000004m00000000");
    ASSERT_EQ(refreshed.load(), 1);

    // The ids of the chain 1m, 2m, 3m, 3o (from 1), 4m.
    const std::map<std::string, std::string> expected{{"0000000003m00000000", "0000000003v78a7dbf1"},
                                                      {"0000000003o00000001", "0000000003v6966e850"},
                                                      {"0000000004m00000000", "0000000004v504f8dc6"}};
    const auto ids_of = [](const morvlog::snapshot& s) {
        std::map<std::string, std::string> ids;
        for (const auto& c : morvlog::history_commits(s)) {
            if (c->stem >= "0000000003") {
                ids[c->stem] = c->version_id;
            }
        }
        return ids;
    };
    EXPECT_EQ(ids_of(*await(log->load_snapshot(main))), expected);
    auto reopened = std::make_shared<morvlog::morvlog>(plain->get_reader());
    EXPECT_EQ(ids_of(*await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)))), expected);
}

// A commit that is not small folds the small commits before it into a range
// file that takes the id just below its own. A reader that listed the branch
// before that range file existed and installs its state late, once the fold
// has dropped the installed one, must not make the commit chain past the
// range file: the id the commit reports is the id every later listing gives
// it.
TEST_F(commit_id_races, the_fold_before_a_large_commit_keeps_the_id_of_that_commit)
{
    ASSERT_EQ(commit(1, false), "0000000001m00000000");
    ASSERT_EQ(commit(2, false), "0000000002m00000000");

    // When the fold releases its marker, the late reader installs what it
    // listed: every file but the range and the marker.
    std::atomic<int> installed{0};
    hooked->on_remove = [&, inner = plain](const std::string& path) {
        if (path.find("0000000002o00000000") == std::string::npos) {
            return inner->remove(path);
        }
        auto manager = log->manager();
        return morvlog::list_commit_files(inner->get_reader(), "b1")
            .then(
                [manager, main = main](std::vector<morvlog::commit_file> files) {
                    std::erase_if(
                        files, [](const morvlog::commit_file& f) { return morvlog::compaction_level(f.kind()) >= 0; });
                    return morvlog::impl::resolve_raw_snapshot(
                        manager, morvlog::impl::build_raw_snapshot(main, std::nullopt, std::move(files)), false);
                },
                async::continuation_target::any_thread())
            .then(
                [inner, path, &installed](std::shared_ptr<morvlog::raw_snapshot>) {
                    installed.fetch_add(1);
                    return inner->remove(path);
                },
                async::continuation_target::any_thread());
    };
    ASSERT_EQ(commit(3, true), "0000000003c00000000");
    ASSERT_EQ(installed.load(), 1);

    // The ids of the chain 1m, 2m, 2o (from 1), 3c.
    const std::map<std::string, std::string> expected{{"0000000001m00000000", "0000000001v5f2642f7"},
                                                      {"0000000002m00000000", "0000000002v1e88a099"},
                                                      {"0000000002o00000001", "0000000002v54ed463f"},
                                                      {"0000000003c00000000", "0000000003veb8cb06d"}};
    const auto ids_of = [](const morvlog::snapshot& s) {
        std::map<std::string, std::string> ids;
        for (const auto& c : morvlog::history_commits(s)) {
            if (c->file) {
                ids[c->stem] = c->version_id;
            }
        }
        return ids;
    };
    EXPECT_EQ(ids_of(*await(log->load_snapshot(main))), expected);
    auto reopened = std::make_shared<morvlog::morvlog>(plain->get_reader());
    EXPECT_EQ(ids_of(*await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)))), expected);
}

// The fold before a larger commit fails when its range file cannot be
// written: the commit is stored all the same, the marker goes, and the next
// commit chains after it.
TEST_F(commit_id_races, a_failed_fold_before_a_large_commit_still_stores_the_commit)
{
    std::atomic<int> refused{0};
    hooked->on_write_exclusive = [&, inner = plain](const std::string& path, base::read_buffer data) {
        if (path.find("0000000002o00000001") != std::string::npos) {
            refused.fetch_add(1);
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(storage::write_exception("injected")));
        }
        return inner->write_exclusive(path, std::move(data));
    };
    ASSERT_EQ(commit(1, false), "0000000001m00000000");
    ASSERT_EQ(commit(2, false), "0000000002m00000000");
    ASSERT_EQ(commit(3, true), "0000000003c00000000");
    ASSERT_EQ(refused.load(), 1);
    ASSERT_EQ(commit(4, false), "0000000004m00000000");

    // The dropped guard removes the marker in the background.
    std::vector<std::string> stems;
    test_support::eventually([&] {
        stems.clear();
        for (const auto& f : await(morvlog::list_commit_files(plain->get_reader(), "b1"))) {
            stems.emplace_back(f.stem());
        }
        return stems.size() == 4;
    });
    EXPECT_EQ(stems, (std::vector<std::string>{"0000000001m00000000", "0000000002m00000000", "0000000003c00000000",
                                               "0000000004m00000000"}));
    auto reopened = std::make_shared<morvlog::morvlog>(plain->get_reader());
    const auto s = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    std::vector<std::int64_t> blocks;
    std::vector<std::string> ids;
    for (const auto& c : s->commits) {
        for (const auto& op : c->operations) {
            blocks.push_back(static_cast<const add_block&>(*op).n());
        }
        ids.push_back(c->version_id);
    }
    EXPECT_EQ(blocks, (std::vector<std::int64_t>{1, 2, 3, 4}));
    const std::vector<std::string> expected{"0000000001v5f2642f7", "0000000002v1e88a099", "0000000003v78a7dbf1",
                                            "0000000004vae39bb32"};
    EXPECT_EQ(ids, expected);
    std::vector<std::string> own;
    const auto current = await(log->load_snapshot(main));
    for (const auto& c : current->commits) {
        own.push_back(c->version_id);
    }
    EXPECT_EQ(own, expected);
}

// A stale marker the storage refuses to remove is left where it is: the fold
// that tried goes on, every commit returns, and a later fold removes it.
TEST_F(commit_id_races, a_stale_marker_that_cannot_be_removed_is_left_for_a_later_fold)
{
    ASSERT_EQ(commit(1), "0000000001m00000000");
    const std::string marker = "_morvenic_log/b1/0000000001o00000000.jsonl";
    await(morvlog::impl::write_commit_file("", marker, plain));
    store->write([&](auto& objects) {
        objects.at("ds/" + marker).first.last_modified =
            std::chrono::system_clock::now() - std::chrono::seconds(morvlog::impl::stale_marker_seconds + 1);
    });
    std::atomic<bool> refusing{true};
    std::atomic<int> refused{0};
    hooked->on_remove_if_match = [&, inner = plain](const std::string& path, const std::string& etag) {
        if (refusing.load() && path == marker) {
            refused.fetch_add(1);
            return async::make_error_promise<bool>(
                std::make_exception_ptr(storage::storage_provider_error("injected removal failure")));
        }
        return inner->remove_if_match(path, etag);
    };
    const auto stems = [&] {
        std::vector<std::string> found;
        for (const auto& f : await(morvlog::list_commit_files(plain->get_reader(), "b1"))) {
            if (f.kind() == 'o') {
                found.emplace_back(f.stem());
            }
        }
        return found;
    };
    const auto reopened_blocks = [&] {
        auto reopened = std::make_shared<morvlog::morvlog>(plain->get_reader());
        const auto s = await(reopened->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
        std::vector<std::int64_t> blocks;
        for (const auto& c : s->commits) {
            for (const auto& op : c->operations) {
                blocks.push_back(static_cast<const add_block&>(*op).n());
            }
        }
        return blocks;
    };
    const auto up_to = [](std::int64_t last) {
        std::vector<std::int64_t> blocks;
        for (std::int64_t n = 1; n <= last; ++n) {
            blocks.push_back(n);
        }
        return blocks;
    };

    for (int n = 2; n <= 64; ++n) {
        ASSERT_FALSE(commit(n).empty()) << n;
    }
    // The fold at the 64th commit tried the marker, could not remove it and
    // folded regardless.
    EXPECT_GE(refused.load(), 1);
    EXPECT_EQ(stems(), (std::vector<std::string>{"0000000001o00000000", "0000000064o00000001"}));
    EXPECT_EQ(reopened_blocks(), up_to(64));

    refusing.store(false);
    for (int n = 65; n <= 128; ++n) {
        ASSERT_FALSE(commit(n).empty()) << n;
    }
    EXPECT_EQ(stems(), (std::vector<std::string>{"0000000064o00000001", "0000000128o00000041"}));
    EXPECT_EQ(reopened_blocks(), up_to(128));
}
