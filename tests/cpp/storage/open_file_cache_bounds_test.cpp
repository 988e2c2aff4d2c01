// What the descriptor cache keeps of files no one reads any more: the
// address space of its mappings stays within its budget, and the files of a
// root whose last hold ended are closed and unmapped (a removed file's
// space is given back) once their last reader lets them go, even when a
// thread that opened them stays idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/local/open_file_cache.hpp"

namespace {

constexpr std::size_t file_bytes = 64 * 1024;

class open_file_cache_bounds_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_cache_bounds_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A file of `size` bytes where byte i holds (i + seed) % 251, in the
    // directory `dir` under the test's root.
    std::string make_file(const std::string& dir, const std::string& name, std::size_t size = file_bytes, int seed = 0)
    {
        const auto path = (root_ / dir / name).string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>((i + static_cast<std::size_t>(seed)) % 251));
        }
        return path;
    }

    // Opens `path` through `cache` and copies a few bytes out of its mapping
    // (so the file is mapped), checking them against the file's pattern.
    static void open_and_map(storage::open_file_cache& cache, const std::string& path, int seed = 0)
    {
        const auto file = cache.open(path);
        ASSERT_NE(file, nullptr) << path;
        std::vector<std::uint8_t> bytes(64);
        const storage::guarded_copy_item item{1000, bytes.data(), bytes.size()};
        ASSERT_EQ(file->copy_mapped({&item, 1}, file_bytes), storage::open_file::copy_outcome::copied);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ASSERT_EQ(bytes[i], (1000 + i + static_cast<std::size_t>(seed)) % 251) << path;
        }
    }

    std::string dir(const std::string& name) const { return (root_ / name).string(); }

    std::filesystem::path root_;
};

// The mappings of the process that map `path` (also once it is removed).
int mappings_of(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find(path);
        if (at != std::string::npos && (line.size() == at + path.size() || line[at + path.size()] == ' ')) {
            ++found;
        }
    }
    return found;
}

// Whether a descriptor of the process is open on `path` (also once it is
// removed).
bool descriptor_open_on(const std::string& path)
{
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(link.path(), ec).string();
        if (!ec && (target == path || target == path + " (deleted)")) {
            return true;
        }
    }
    return false;
}

TEST_F(open_file_cache_bounds_test, keeps_the_address_space_of_its_mappings_within_its_budget)
{
    // Each file of 64 KiB takes its pages and a sentinel page.
    constexpr std::size_t footprint = file_bytes + 4096;
    for (const std::size_t budgeted_files : {1u, 3u, 5u}) {
        storage::open_file_cache cache(256, budgeted_files * footprint);
        std::vector<std::string> paths;
        for (int i = 0; i < 12; ++i) {
            paths.push_back(make_file("b" + std::to_string(budgeted_files), "f" + std::to_string(i), file_bytes, i));
            open_and_map(cache, paths.back(), i);
            // Counted at the next open: the budget, and the file mapped since.
            EXPECT_LE(cache.size(), budgeted_files + 1) << budgeted_files << " files, after " << i;
        }
        int mapped = 0;
        for (const auto& path : paths) {
            mapped += mappings_of(path) > 0 ? 1 : 0;
        }
        EXPECT_LE(mapped, static_cast<int>(budgeted_files) + 1) << budgeted_files;
        // The newest files stay mapped and open.
        EXPECT_GT(mappings_of(paths.back()), 0);
        EXPECT_TRUE(descriptor_open_on(paths.back()));
        EXPECT_FALSE(descriptor_open_on(paths.front())) << budgeted_files;
        EXPECT_EQ(mappings_of(paths.front()), 0) << budgeted_files;
    }
}

TEST_F(open_file_cache_bounds_test, shared_budget_is_a_quarter_of_an_address_space_limit_and_at_most_the_memory)
{
    constexpr auto none = storage::open_file_cache::unbounded_mapping;
    struct case_t {
        std::size_t limit;
        std::size_t memory;
        std::size_t budget;
    };
    for (const auto& c :
         {case_t{none, 24'000'000'000, 24'000'000'000}, case_t{4'000'000'000, 24'000'000'000, 1'000'000'000},
          case_t{4'000'000'000, 800'000'000, 800'000'000}, case_t{none, 1u << 30, 1u << 30}}) {
        EXPECT_EQ(storage::shared_mapping_budget(c.limit, c.memory), c.budget) << c.limit << " " << c.memory;
    }
}

TEST_F(open_file_cache_bounds_test, the_end_of_the_last_hold_of_a_root_closes_and_unmaps_its_files)
{
    storage::open_file_cache cache(256);
    auto first = cache.hold_root(dir("ds"));
    auto second = cache.hold_root(dir("ds") + "/");
    auto other = cache.hold_root(dir("ds2"));
    const auto removed = make_file("ds", "removed");
    const auto kept_by_reader = make_file("ds", "sub/read", file_bytes, 3);
    const auto neighbour = make_file("ds2", "f", file_bytes, 5);
    // Opened and mapped on a thread that then stays idle with the files in
    // its list of the files it used last.
    std::atomic<bool> opened{false};
    std::atomic<bool> finish{false};
    std::thread idle([&] {
        open_and_map(cache, removed);
        open_and_map(cache, neighbour, 5);
        opened = true;
        while (!finish.load()) {
            std::this_thread::yield();
        }
    });
    while (!opened.load()) {
        std::this_thread::yield();
    }
    open_and_map(cache, kept_by_reader, 3);
    const auto reader = cache.open(kept_by_reader);
    ASSERT_NE(reader, nullptr);
    std::filesystem::remove(removed);
    EXPECT_EQ(cache.size(), 3u);

    // One hold of the root (given with its final slash) ends: the other
    // keeps the entries.
    second = storage::open_file_cache::root_hold{};
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(descriptor_open_on(removed));

    first = storage::open_file_cache::root_hold{};
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(descriptor_open_on(removed));
    EXPECT_EQ(mappings_of(removed), 0);
    // A reader still holding its file reads it, and lets it go after.
    EXPECT_TRUE(descriptor_open_on(kept_by_reader));
    std::vector<std::uint8_t> bytes(16);
    ASSERT_TRUE(reader->read_exact(bytes, 100));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], (100 + i + 3) % 251);
    }
    // The root beside it, whose name the released one begins, is untouched.
    EXPECT_TRUE(descriptor_open_on(neighbour));
    EXPECT_GT(mappings_of(neighbour), 0);
    finish = true;
    idle.join();
    EXPECT_TRUE(descriptor_open_on(neighbour));
    EXPECT_EQ(cache.open(removed), nullptr);
}

// Threads open and read files under roots whose holds other threads take
// and end again and again, under a budget of three mappings: every read
// returns its file's bytes, and nothing is closed under a reader.
TEST_F(open_file_cache_bounds_test, stress_reads_beside_holds_ending_and_a_tight_budget)
{
    storage::open_file_cache cache(8, 3 * (file_bytes + 4096));
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.push_back(make_file("r" + std::to_string(i % 2), "f" + std::to_string(i), file_bytes, i));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            const auto which = random() % paths.size();
            const auto file = cache.open(paths[which]);
            if (!file) {
                failures.fetch_add(1);
                continue;
            }
            std::vector<std::uint8_t> bytes(32);
            const auto offset = random() % (file_bytes - bytes.size());
            const storage::guarded_copy_item item{offset, bytes.data(), bytes.size()};
            const bool mapped = random() % 2 == 0 &&
                                file->copy_mapped({&item, 1}, file_bytes) == storage::open_file::copy_outcome::copied;
            if (!mapped && !file->read_exact(bytes, offset)) {
                failures.fetch_add(1);
                continue;
            }
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] != (offset + i + which) % 251) {
                    failures.fetch_add(1);
                    break;
                }
            }
        }
    };
    const auto holder = [&](int root) {
        while (!stop.load()) {
            auto hold = cache.hold_root(dir("r" + std::to_string(root)));
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) {
        threads.emplace_back(reader, i);
    }
    threads.emplace_back(holder, 0);
    threads.emplace_back(holder, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(cache.size(), 8u);
}

} // namespace
