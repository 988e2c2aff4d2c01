#include "storage/dispatch/copy_files.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/captured_stdout.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

TEST(copy_files, objects_are_split_into_one_chunk_per_copy_thread)
{
    using chunks = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct row {
        std::int64_t count;
        std::int64_t threads;
        chunks expected;
    };
    // The chunk size is the count divided by the threads, rounded up: 25 over 4 gives 7, so three
    // chunks of 7 and a last one of 4. Fewer objects than threads give fewer chunks, not empty
    // ones, and 0 threads count as one.
    const row table[] = {
        {25, 4, {{0, 7}, {7, 14}, {14, 21}, {21, 25}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {8, 1, {{0, 8}}},
        {0, 4, {}},
        {5, 0, {{0, 5}}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::to_string(t.count) + " over " + std::to_string(t.threads));
        EXPECT_EQ(storage::copy_chunks(t.count, t.threads), t.expected);
    }
}

// Text and length both depend on the index, so swapped or cut objects show up. For 14 the tail is
// 14 * 37 % 500 = 18 letters 'o'; for 0 there is no tail.
std::string content_of(std::size_t i)
{
    return "object " + std::to_string(i) + std::string(i * 37 % 500, static_cast<char>('a' + i % 26));
}

// Writes `count` objects (some in sub-directories) and returns their list.
std::vector<storage::resource_meta> fill(storage::writer& w, std::size_t count)
{
    std::vector<storage::resource_meta> files;
    for (std::size_t i = 0; i < count; ++i) {
        // Objects 0, 3, 6 and so on go under "nested/dir/", so a copy that lost the directory part
        // of a path would be caught.
        const auto path = (i % 3 == 0 ? "nested/dir/" : "") + std::string("obj_") + std::to_string(i);
        await(w.put(path, bytes(content_of(i))));
        files.push_back({path, content_of(i).size(), {}, {}});
    }
    return files;
}

TEST(copy_files, copies_every_object_under_its_path_between_local_and_memory)
{
    temp_dir dir;
    struct row {
        std::string from;
        std::string to;
        std::size_t count;
    };
    const row table[] = {
        {dir.root() + "src/", "mem://copy-local-to-mem/", 25},
        {"mem://copy-mem-source/", dir.root() + "dst/", 103},
        {"mem://copy-mem-a/", "mem://copy-mem-b/", 1},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.from + " -> " + t.to);
        auto source_writer = storage::create_writer(t.from, {});
        const auto files = fill(*source_writer, t.count);
        auto destination = storage::create_writer(t.to, {});
        await(storage::copy_files(files, storage::create_reader(t.from, {}), destination));
        auto copied = storage::create_reader(t.to, {});
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(text_of(await(copied->get(files[i].path, {}, {}))), content_of(i)) << files[i].path;
        }
        // The loop above finds missing or wrong objects; the count finds extra ones.
        EXPECT_EQ(await(copied->list("")).size(), files.size()) << "nothing else was written";
    }
}

TEST(copy_files, many_copies_at_once_all_complete)
{
    // More copies at once than the shared queues have workers: a copy that
    // held a worker while it waited for its reads would starve the others.
    temp_dir dir;
    auto source_writer = storage::create_writer(dir.root() + "many/", {});
    const auto files = fill(*source_writer, 30);
    constexpr int copies = 24;
    // The promises are collected first and awaited afterwards, so that the copies overlap;
    // awaiting inside the first loop would run them one by one.
    std::vector<async::promise<void>> running;
    for (int c = 0; c < copies; ++c) {
        running.push_back(
            storage::copy_files(files, storage::create_reader(dir.root() + "many/", {}),
                                storage::create_writer("mem://copy-many-" + std::to_string(c) + "/", {})));
    }
    for (auto& copy : running) {
        await(std::move(copy));
    }
    for (int c = 0; c < copies; ++c) {
        EXPECT_EQ(await(storage::create_reader("mem://copy-many-" + std::to_string(c) + "/", {})->list("")).size(),
                  files.size());
    }
}

TEST(copy_files, an_empty_list_completes_without_touching_either_side)
{
    auto destination = storage::create_writer("mem://copy-empty/", {});
    await(storage::copy_files({}, storage::create_reader("mem://copy-empty-source/", {}), destination));
    EXPECT_TRUE(await(destination->get_reader()->list("")).empty());
}

TEST(copy_files, a_failed_read_fails_the_copy_and_keeps_what_was_written)
{
    auto source_writer = storage::create_writer("mem://copy-failing-source/", {});
    auto files = fill(*source_writer, 40);
    // The bad entry has 17 real ones before it and 23 after it, so the failure comes in the middle
    // of the list.
    files.insert(files.begin() + 17, storage::resource_meta{"missing_object", 0, {}, {}});
    auto destination = storage::create_writer("mem://copy-failing-destination/", {});
    auto copy = storage::copy_files(files, storage::create_reader("mem://copy-failing-source/", {}), destination);
    // The error must keep its type through the copy and name the object that could not be read.
    EXPECT_NE(failure_text<storage::storage_key_not_found>(std::move(copy)).find("missing_object"), std::string::npos);
    // Whatever was written before the failure is whole.
    auto copied = destination->get_reader();
    const auto written = await(copied->list(""));
    EXPECT_FALSE(written.empty());
    for (const auto& m : written) {
        // The index is what follows the last underscore: "nested/dir/obj_12" gives 12. Had
        // "missing_object" been written, stoul would throw on "object" and fail the test.
        const auto i = std::stoul(m.path.substr(m.path.rfind('_') + 1));
        EXPECT_EQ(text_of(await(copied->get(m.path, {}, {}))), content_of(i));
    }
}

TEST(copy_files, the_bar_reaches_100_percent_on_a_terminal_and_is_not_drawn_without_one)
{
    auto source_writer = storage::create_writer("mem://copy-bar-source/", {});
    const auto files = fill(*source_writer, 100);
    auto source = storage::create_reader("mem://copy-bar-source/", {});

    // The first argument chooses the kind of stdout: 120 here for a terminal, 0 below for none.
    const auto drawn = test_support::stdout_of(120, [&] {
        await(storage::copy_files(files, source, storage::create_writer("mem://copy-bar-terminal/", {})));
    });
    // The first frame is drawn at 0 before any object is copied, the last
    // one after the last write; frames begin with a carriage return.
    ASSERT_NE(drawn.find('\r'), std::string::npos);
    // The search starts at 1 to step over the first frame's own carriage return and stop at the
    // next frame's.
    const auto first = drawn.substr(0, drawn.find('\r', 1));
    const auto last = drawn.substr(drawn.rfind('\r'));
    // rfind with position 0 is a prefix test: it can match at the start and nowhere else.
    EXPECT_EQ(first.rfind("\rCopying files|  0%|", 0), 0u) << first;
    EXPECT_EQ(last.rfind("\rCopying files|100%|", 0), 0u) << last;
    // "\rCopying files|" is 1 + 13 + 1 = 15 characters, so this is where "100%" stands in the last
    // full frame. If the first "100%" is at that place, no earlier frame showed it.
    EXPECT_EQ(drawn.find("100%"), drawn.rfind("\rCopying files|100%|") + 15) << "100% is drawn once, last";

    const auto piped = test_support::stdout_of(
        0, [&] { await(storage::copy_files(files, source, storage::create_writer("mem://copy-bar-pipe/", {}))); });
    EXPECT_EQ(piped, "");
    // Leaving out the bar must not leave out the copying.
    EXPECT_EQ(await(storage::create_reader("mem://copy-bar-pipe/", {})->list("")).size(), files.size());
}

} // namespace
