#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "container_fixture.hpp"
#include "morvenic/compaction/light_compaction.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"

namespace morvenic_test {

// Where a compaction test keeps its dataset.
enum class store_kind { local, memory };

inline std::string store_name(const ::testing::TestParamInfo<store_kind>& info)
{
    return info.param == store_kind::local ? "local" : "memory";
}

// Runs `body` while three threads call `read` over and over (six reads at
// least in all) and answers what they read that differed from `expected`.
template <typename Read, typename Body>
std::vector<std::string> reads_differing_while(const Read& read, const std::string& expected, Body&& body)
{
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::mutex wrong_mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load() || reads.load() < 6) {
                const auto seen = read();
                ++reads;
                if (seen != expected) {
                    std::lock_guard lock(wrong_mutex);
                    wrong.push_back(seen);
                }
            }
        });
    }
    body();
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    return wrong;
}

// A dataset with one data branch "b1", on local files or in memory, whose
// datafile writes can be refused or held.
class compaction_test : public ::testing::TestWithParam<store_kind> {
protected:
    void SetUp() override
    {
        install_json_columns();
        std::shared_ptr<storage::writer> inner;
        if (GetParam() == store_kind::local) {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_compaction_XXXXXX").string();
            root_ = ::mkdtemp(pattern.data());
            inner = std::make_shared<storage::filesystem_writer>(root_.string() + "/");
        } else {
            inner = storage::make_scratch_memory_writer();
        }
        refusing_ = std::make_shared<refusing_writer>(std::move(inner));
        writer_ = refusing_;
        log_ = await(morvlog::morvlog::create(writer_, {}, std::nullopt));
        branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
    }
    void TearDown() override
    {
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    std::shared_ptr<morvenic::data_container> open() { return await(morvenic::data_container::create(branch_, log_)); }
    // A container over a fresh log and branch object, as another process
    // opening the dataset would make it.
    std::shared_ptr<morvenic::data_container> reopen()
    {
        auto log = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer_));
        return await(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
    }

    // The datafiles the container's snapshot references.
    static std::set<std::string> datafiles_of(const morvenic::data_container& c)
    {
        std::set<std::string> paths;
        for (const auto& [path, bytes] : c.referenced_files()) {
            if (!path.empty()) {
                paths.insert(path);
            }
        }
        return paths;
    }

    // Rows and row ids of the column, in row order.
    static std::string state_of(const morvenic::data_container& c, const std::string& column)
    {
        const auto ids = row_ids_of(c);
        std::string text = rows_of(c, column) + " ids:";
        for (std::uint64_t p = 0; p < ids.size(); ++p) {
            text += " " + std::to_string(ids.row_id_at(p));
        }
        return text;
    }

    static std::string rows_of(const morvenic::data_container& c, const std::string& column)
    {
        const auto n = static_cast<std::int64_t>(c.row_count());
        if (n == 0) {
            return "[]";
        }
        return nd::to_json(await(c.column_by_id(c.column_id_by_name(column))->request_range(0, n, {}, nullptr))).dump();
    }

    // What the commit log does with the step's answer: the run is the
    // branch's commits from the `skip`-th on; a transaction is written as
    // the range file over them, create-only. Returns the transaction, null
    // when there was nothing to compact.
    std::shared_ptr<morvlog::transaction> compact_run(std::size_t skip = 0)
    {
        auto snapshot = await(log_->load_snapshot(branch_));
        std::vector<std::shared_ptr<morvlog::commit>> run;
        for (const auto& c : snapshot->raw->visible_commits) {
            if (c->file) {
                run.push_back(c);
            }
        }
        run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(std::min(skip, run.size())));
        auto t = await(morvenic::impl::make_light_compactor(log_)(snapshot, run));
        if (t) {
            write_range(*t, run);
        }
        return t;
    }

    void write_range(morvlog::transaction& t, const std::vector<std::shared_ptr<morvlog::commit>>& run)
    {
        const auto& first = *run.front()->file;
        auto path = run.back()->file->path;
        if (path.ends_with(".lz4")) {
            path.resize(path.size() - 4);
        }
        morvlog::commit_file::set_kind(path, 'o');
        morvlog::commit_file::set_client_id(path, morvlog::compaction_level(first.kind()) >= 0 ? first.client_id()
                                                                                               : first.commit_id());
        t.message = "Compact";
        await(morvlog::impl::write_transaction(t, path, writer_, nullptr));
    }

    // The commit of the compacted transaction has landed: the container
    // catches up.
    static void catch_up(const std::shared_ptr<morvenic::data_container>& c)
    {
        async::result<std::string> committed;
        committed.state.emplace<async::result<std::string>::value_index>("compacted");
        await(morvenic::impl::refresh_after_compaction(c, std::move(committed)));
    }

    std::filesystem::path root_;
    std::shared_ptr<refusing_writer> refusing_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> branch_;
};

} // namespace morvenic_test
