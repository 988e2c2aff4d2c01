// Commits 1,000 one-row commits one after another to a branch on local files,
// twice in one run: each commit keeping its own file, and with small-commit
// compaction folding them into range files. Prints the time per commit and the
// time a fresh commit log then takes to load the branch (listing, downloading
// and parsing its commit files: the part of opening a dataset that grows with
// its commits).
//
// The operations of every commit are those of a real one-row append: one row
// is appended to a data container and committed first, and each bench commit
// carries copies of that commit's operations.
//
//   build/bench/bench_small_commits [commits] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/system_resources.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/registration.hpp"
#include "nd/kinds/vector_array.hpp"
#include "storage/local/filesystem_writer.hpp"

namespace {

template <typename T>
T wait(async::promise<T> p)
{
    return async::to_std_future(std::move(p)).get();
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The operations of one committed one-row append.
std::vector<morvlog::operation_ptr> one_row_commit(const std::filesystem::path& dir)
{
    auto writer = std::make_shared<storage::filesystem_writer>(dir.string() + "/");
    auto log = wait(morvlog::morvlog::create(writer, {}, std::nullopt));
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto container = wait(morvenic::data_container::create(branch, log));
    container->create_column("a", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
    wait(container->create_transaction(std::string("schema")));
    icm::vector<std::int64_t> value(1, 42);
    wait(container->append_rows(
        {{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(value), icm::shape{1})}}));
    wait(container->create_transaction(std::string("one row")));
    auto fresh = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer));
    const auto s = wait(fresh->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    std::vector<morvlog::operation_ptr> ops;
    for (const auto& op : s->commits.back()->operations) {
        ops.push_back(op->clone());
    }
    return ops;
}

void run(const char* what, const std::filesystem::path& dir, int commits,
         const std::vector<morvlog::operation_ptr>& ops, bool compaction)
{
    auto writer = std::make_shared<storage::filesystem_writer>(dir.string() + "/");
    auto log = wait(morvlog::morvlog::create(writer, {}, std::nullopt));
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto start = clock_type::now();
    for (int i = 0; i < commits; ++i) {
        auto t = log->begin_transaction(branch);
        for (const auto& op : ops) {
            t->operations.push_back(op->clone());
        }
        wait(log->commit(t, std::nullopt, !compaction));
    }
    const double committing = seconds_since(start);

    auto fresh = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer));
    start = clock_type::now();
    const auto s = wait(fresh->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1)));
    const double opening = seconds_since(start);
    const auto listed = wait(morvlog::list_commit_files(writer->get_reader(), "b1")).size();
    std::printf("%-22s %8.3f ms/commit   load after: %8.2f ms  (%zu files read of %zu listed)\n", what,
                committing * 1e3 / commits, opening * 1e3, s->commits.size(), listed);
}

} // namespace

int main(int argc, char** argv)
{
    const int commits = argc > 1 ? std::atoi(argv[1]) : 1'000;
    const std::filesystem::path dir = argc > 2
                                          ? std::filesystem::path(argv[2])
                                          : std::filesystem::temp_directory_path() / "morvenic_bench_small_commits";
    std::filesystem::remove_all(dir);
    for (const char* sub : {"sample", "plain", "compacted"}) {
        std::filesystem::create_directories(dir / sub);
    }

    async::set_general_bg_queue(async::bg_queue(std::max(4, base::cpu_count())));
    async::set_current_main_queue(async::main_queue());
    morvenic::impl::register_operations();

    const auto ops = one_row_commit(dir / "sample");
    std::printf("%d sequential one-row commits (%zu operations each) on local files\n", commits, ops.size());
    run("without compaction", dir / "plain", commits, ops, false);
    run("with compaction", dir / "compacted", commits, ops, true);

    std::filesystem::remove_all(dir);
    async::drain_detached_promises();
    async::set_general_bg_queue({});
    return 0;
}
