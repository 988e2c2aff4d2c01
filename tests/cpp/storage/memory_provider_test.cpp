/*
 * Runs the in-memory object store through its writers and readers, which share a store object and
 * each see it under a root path. A test puts bytes through a writer, takes a reader on the same
 * store and compares what await gives back: bytes, paths, etags or the error thrown. Named stores
 * are shared by everyone who asks for the name, so each test uses its own names or an unnamed
 * store, or keys left by another test would show up in its listings. The last two tests look at
 * timing instead: how long a cancelled read holds its destination, and whether a read is already
 * settled when the call returns.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// Keeps the order of the listing, so the comparisons below check the sorting as well as the set of
// paths.
std::vector<std::string> paths_of(const storage::meta_list& list)
{
    std::vector<std::string> out;
    for (const auto& m : list) {
        out.push_back(m.path);
    }
    return out;
}

// Three writes alternate between two stores: if the put in etag-a gets n, the exclusive write in
// etag-b must get n + 1 and the conditional write back in etag-a n + 2. The numbers only follow on
// while nothing else in the process writes to a memory store in between.
TEST(memory_provider, etags_are_consecutive_across_stores)
{
    auto a = std::make_shared<storage::memory_writer>(storage::get_memory_store("etag-a"), "ds");
    auto b = std::make_shared<storage::memory_writer>(storage::get_memory_store("etag-b"), "");
    const auto first = std::stoull(await(a->put("x", bytes("1"))).etag);
    EXPECT_EQ(std::stoull(await(b->write_exclusive("y", bytes("2"))).etag), first + 1);
    EXPECT_EQ(std::stoull(await(a->write_if_match("x", bytes("3"), std::to_string(first))).etag), first + 2);
}

TEST(memory_provider, stores_are_named_exactly_and_shared)
{
    auto store = storage::get_memory_store("named");
    EXPECT_EQ(storage::get_memory_store("named"), store);
    // A trailing slash makes another name; names are not normalised as paths would be.
    EXPECT_NE(storage::get_memory_store("named/"), store);

    auto writer = std::make_shared<storage::memory_writer>(store, "ds");
    await(writer->put("a/b.json", bytes("{}")));
    auto reader = std::make_shared<storage::memory_reader>(store, "ds");
    EXPECT_EQ(reader->url(), "mem://ds/");
    EXPECT_EQ(writer->url(), "mem://ds");
    EXPECT_EQ(text_of(await(reader->get("a/b.json", storage::whole_object, {}))), "{}");
    // Listed paths are relative to the reader's root, so the ds prefix does not appear.
    EXPECT_EQ(paths_of(await(reader->list(""))), std::vector<std::string>{"a/b.json"});
    // Another root of the same store does not see the object under that path.
    EXPECT_EQ(await(std::make_shared<storage::memory_reader>(store, "other")->length("a/b.json")), -1);
}

// The two calls report paths differently: the exclusive write includes the root, while put gives
// back the path it was passed. Code that feeds a returned path into another call has to know which
// one it holds.
TEST(memory_provider, write_exclusive_reports_the_full_key)
{
    auto writer = std::make_shared<storage::memory_writer>(storage::get_memory_store("exclusive"), "ds");
    EXPECT_EQ(await(writer->write_exclusive("a", bytes("1"))).path, "ds/a");
    EXPECT_EQ(await(writer->put("b", bytes("1"))).path, "b");
}

TEST(memory_provider, reads_share_the_stored_bytes_and_clamp_ranges)
{
    auto store = storage::get_memory_store("ranges");
    auto writer = std::make_shared<storage::memory_writer>(store, "");
    const auto data = bytes("0123456789");
    await(writer->put("obj", data));
    auto reader = writer->get_reader();
    struct row {
        std::int64_t start;
        std::int64_t end;
        const char* expected;
    };
    // The object has 10 bytes. An end of 0 means up to the end, so {4, 0} gives the six bytes from
    // 4; an end of 100 is cut to 10; a start of 12 lies past the end and gives an empty result
    // rather than an error.
    const row table[] = {{0, 0, "0123456789"}, {2, 100, "23456789"}, {3, 6, "345"}, {4, 0, "456789"}, {12, 20, ""}};
    for (const auto& r : table) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        const auto got = await(reader->get("obj", {r.start, r.end}, {}));
        EXPECT_EQ(text_of(got), r.expected);
        // The same owner means the view points into the buffer that was put, with no copy made;
        // this holds for the empty range too.
        EXPECT_EQ(got.owner(), data.owner());
    }
    // A nonzero end before the start is refused, unlike a range that merely runs past the object.
    EXPECT_THROW(await(reader->get("obj", {6, 3}, {})), storage::reader_error);

    // A copy into caller memory must not pretend bytes past the end exist.
    std::string into(8, '#');
    // {5, 13} asks for 8 bytes where only 5 remain. A returned view can be shorter than asked, but
    // a caller's buffer has no way to show that, so the read fails and leaves the buffer
    // untouched.
    EXPECT_THROW(
        await(reader->download_into("obj", std::span(reinterpret_cast<std::uint8_t*>(into.data()), 8), {5, 13}, {})),
        storage::reader_error);
    EXPECT_EQ(into, "########");
}

TEST(memory_provider, listing_is_a_string_prefix_and_dirs_are_direct_children)
{
    auto writer = std::make_shared<storage::memory_writer>(storage::get_memory_store("prefix"), "");
    // The key a is an object and also the leading part of others, which a store of plain keys
    // allows and a file system would not.
    for (const auto* key : {"a", "a/x", "ab", "a/b/c", "a/b/d", "a/e"}) {
        await(writer->put(key, bytes("")));
    }
    auto reader = writer->get_reader();
    // The prefix is matched as text, so ab is listed beside the keys under a/.
    EXPECT_EQ(paths_of(await(reader->list("a"))),
              (std::vector<std::string>{"a", "a/b/c", "a/b/d", "a/e", "a/x", "ab"}));
    // Only a/b has keys below it; a/e and a/x are objects directly under a and so are not
    // directories.
    const auto dirs = await(reader->list_dirs("a"));
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.end()), std::vector<std::string>{"a/b"});
    EXPECT_TRUE(await(writer->remove_prefix("a/b")));
    // Removing a/b took a/b/c and a/b/d, which leaves a, a/e, a/x and ab.
    EXPECT_EQ(await(reader->list("")).size(), 4u);
    EXPECT_TRUE(await(writer->remove_prefix("")));
    EXPECT_TRUE(await(reader->list("")).empty());
}

TEST(memory_provider, list_iter_sees_a_snapshot)
{
    auto writer = std::make_shared<storage::memory_writer>(storage::get_memory_store("snapshot"), "");
    for (int i = 0; i < 3; ++i) {
        await(writer->put("s/" + std::to_string(i), bytes("")));
    }
    auto reader = writer->get_reader();
    std::size_t seen = 0;
    await(reader->list_iter("s", [&](const storage::meta_list& page) {
        seen += page.size();
        // Writes from inside the callback neither deadlock nor join the listing.
        await(writer->put("s/late", bytes("")));
        return true;
    }));
    // Three and not four: s/late matches the prefix but was written after the listing was taken.
    EXPECT_EQ(seen, 3u);
}

TEST(memory_provider, scratch_store_is_private)
{
    auto scratch = storage::make_scratch_memory_writer();
    await(scratch->put("f", bytes("scratch")));
    EXPECT_EQ(text_of(await(scratch->get_reader()->get("f", storage::whole_object, {}))), "scratch");
    // A length of -1 is how a missing object shows, so the scratch object cannot be reached
    // through a store looked up by name.
    EXPECT_EQ(await(std::make_shared<storage::memory_reader>(storage::get_memory_store(""), "")->length("f")), -1);
}

TEST(memory_provider, sign_url_writes_the_object_to_a_file)
{
    auto writer = std::make_shared<storage::memory_writer>(storage::get_memory_store("sign"), "ds");
    await(writer->put("x.bin", bytes("signed")));
    const auto path = await(writer->get_reader()->sign_url("x.bin"));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "signed");
    // The signed result is the path of a real file that outlives the call, so the test deletes it
    // itself.
    std::filesystem::remove(path);
    EXPECT_EQ(failure_text<storage::storage_key_not_found>(writer->get_reader()->sign_url("none")), "none ");
}

// A read into caller memory that is cancelled after its worker has started
// keeps the memory alive until the worker is done with it; the caller's own
// reference is long gone by then.
TEST(memory_provider, a_cancelled_read_into_memory_holds_the_memory_until_the_bytes_stop_arriving)
{
    auto store = storage::get_memory_store("destination-owner");
    auto writer = std::make_shared<storage::memory_writer>(store, "ds");
    await(writer->put("blob", bytes("0123456789")));
    auto reader = std::make_shared<storage::memory_reader>(store, "ds");

    bool held_while_writing = false;
    // Whether the worker has picked up the read by the time of the cancel is a matter of timing,
    // so the test tries again until one attempt catches it started.
    for (int attempt = 0; attempt < 20 && !held_while_writing; ++attempt) {
        // The store's exclusive lock keeps the read's worker waiting inside
        // the read once it has started.
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder([&] {
            store->write([&](storage::memory_store::map_type&) {
                locked.set_value();
                release.get_future().wait();
            });
        });
        // The read must not be issued before the lock is held, or it could finish at once and
        // leave nothing to cancel.
        locked.get_future().wait();

        auto memory = std::make_shared<std::vector<std::uint8_t>>(10, 0);
        // Watches the buffer without keeping it alive, so expiry shows that the last owner has let
        // go.
        const std::weak_ptr<std::vector<std::uint8_t>> watched = memory;
        storage::fetch_options options;
        options.destination_owner = memory;
        // The options are moved in because a reference left behind in them would keep the buffer
        // alive here and the wait below would run out.
        auto read = reader->download_into("blob", *memory, {2, 7}, std::move(options));
        memory.reset();
        // Each attempt gives the worker longer to start: 5 ms at first, 100 ms at the twentieth.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
        read.cancel();
        // Erased before it started, the read lets go at once and writes
        // nothing; started, it must hold the memory until it is done.
        held_while_writing = !watched.expired();
        // Must come before the join, as the holder keeps the lock until this is set. The check
        // above must come before it, since a released worker could finish and drop the buffer
        // first.
        release.set_value();
        holder.join();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Returns from the test on failure, which is fine here because the holder thread is
        // already joined.
        ASSERT_TRUE(watched.expired()) << "the read never let its destination go";
    }
    EXPECT_TRUE(held_while_writing);
}

// Both ways of reading give the stored bytes and the same failures; reads on
// the calling thread are settled when the call returns, and every reader and
// writer made from such a provider reads so too.
TEST(memory_provider, reads_on_the_calling_thread_give_what_queued_reads_give)
{
    for (const auto reads : {storage::memory_reads::queued, storage::memory_reads::at_once}) {
        SCOPED_TRACE(reads == storage::memory_reads::at_once ? "at once" : "queued");
        const bool at_once = reads == storage::memory_reads::at_once;
        // A fresh unnamed store for each mode keeps the second round from finding the first
        // round's object.
        auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds",
                                                               storage::settings_map{}, reads);
        const auto data = bytes("0123456789");
        const auto etag = await(writer->put("dir/obj", data)).etag;
        auto reader = writer->get_reader();
        // Four routes to the same object, through the writer and the reader, with and without a
        // subpath. Each must carry the read mode along; the two rooted at dir see dir/obj as obj,
        // whether or not the subpath ends in a slash.
        const std::shared_ptr<storage::reader> readers[] = {
            reader,
            writer->subpath("dir")->get_reader(),
            reader->subpath("dir/"),
            reader->get_writer()->get_reader(),
        };
        const char* paths[] = {"dir/obj", "obj", "obj", "dir/obj"};
        for (std::size_t k = 0; k < std::size(readers); ++k) {
            SCOPED_TRACE(k);
            auto& r = *readers[k];
            auto got = r.get(paths[k], {3, 6}, {});
            // Asked before await, which would settle a queued read as well and hide the
            // difference.
            if (at_once) {
                EXPECT_TRUE(got.is_ready());
            }
            const auto view = await(std::move(got));
            EXPECT_EQ(text_of(view), "345");
            EXPECT_EQ(view.owner(), data.owner());

            auto tagged = r.get_with_etag(paths[k], {8, 0}, {});
            if (at_once) {
                EXPECT_TRUE(tagged.is_ready());
            }
            const auto with_etag = await(std::move(tagged));
            EXPECT_EQ(text_of(with_etag.buffer), "89");
            EXPECT_EQ(with_etag.etag, etag);

            std::string into(4, '#');
            auto copied =
                r.download_into(paths[k], std::span(reinterpret_cast<std::uint8_t*>(into.data()), 4), {1, 4}, {});
            if (at_once) {
                EXPECT_TRUE(copied.is_ready());
            }
            await(std::move(copied));
            // The range {1, 4} is three bytes in a buffer of four, so the last byte keeps its
            // filler.
            EXPECT_EQ(into, "123#");

            // The call and its await sit in one expectation, so it holds whether the error leaves
            // the call itself or arrives through the result.
            EXPECT_THROW(await(r.get("missing", storage::whole_object, {})), storage::storage_key_not_found);
            EXPECT_THROW(await(r.get_with_etag("missing", storage::whole_object, {})), storage::storage_key_not_found);
            EXPECT_THROW(await(r.download_into("missing", std::span(reinterpret_cast<std::uint8_t*>(into.data()), 4),
                                               {0, 1}, {})),
                         storage::storage_key_not_found);
            EXPECT_THROW(await(r.get(paths[k], {6, 3}, {})), storage::reader_error);
            EXPECT_THROW(await(r.download_into(paths[k], std::span(reinterpret_cast<std::uint8_t*>(into.data()), 4),
                                               {8, 12}, {})),
                         storage::reader_error);
            // Bytes 8 to 12 run past the end at 10; the two that exist are not copied, so the
            // earlier contents remain.
            EXPECT_EQ(into, "123#");
        }
    }
}

} // namespace
