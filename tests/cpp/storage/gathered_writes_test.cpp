// Writes of an object's bytes from several pieces, left where they lie: the
// loop over the system's gathered write, driven by a stand-in that takes
// fewer bytes than asked, is interrupted or fails; the writeback of a large
// object's steps started as they are written, by a stand-in that fails; and
// the local writer's put of pieces, cut short by the process's file-size
// limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/file_sync.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/memory_provider.hpp"
#include "support/sync_recorder.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// What the stand-in does at each call, in turn: take at most `most` bytes,
// or fail with `error` (when not 0) before taking any. Calls past the
// script take everything.
struct call_step {
    // Zero here with no error makes the call return 0, the case of a write that takes nothing yet
    // reports no failure.
    std::size_t most;
    int error = 0;
};

struct stand_in_state {
    std::vector<call_step> script;
    std::size_t calls = 0;
    int most_pieces_seen = 0;
    std::string written;
};

// Global because scripted_writev has no parameter through which a case could pass its script. Each
// case assigns a fresh value before it runs; otherwise `calls` would start past the new script and
// `written` would still hold the last case's bytes.
stand_in_state stand_in;

// Answers as writev does: the count of bytes taken, or -1 with errno set. A failing call still
// counts in `calls` but appends nothing, so `written` holds exactly the bytes the caller was told
// were taken.
ssize_t scripted_writev(int, const struct iovec* pieces, int count)
{
    // Past the script the limit is the largest std::size_t, so the minimum taken below is then the
    // piece's own length and every piece offered is taken whole.
    const call_step step =
        stand_in.calls < stand_in.script.size() ? stand_in.script[stand_in.calls] : call_step{~std::size_t{0}};
    ++stand_in.calls;
    stand_in.most_pieces_seen = std::max(stand_in.most_pieces_seen, count);
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    std::size_t taken = 0;
    // Walks the pieces until the allowance is used up, so a call can end in the middle of one.
    // With pieces of 100, 100, 100 and 700 bytes and an allowance of 150, it takes 100 and then 50
    // and returns 150; the caller must go on from byte 50 of the second piece.
    for (int k = 0; k < count && taken < step.most; ++k) {
        const auto n = std::min(pieces[k].iov_len, step.most - taken);
        stand_in.written.append(static_cast<const char*>(pieces[k].iov_base), n);
        taken += n;
    }
    return static_cast<ssize_t>(taken);
}

// `text` cut at `cuts` (ascending offsets, repeats giving empty pieces).
std::vector<std::span<const std::uint8_t>> pieces_of(const std::string& text, const std::vector<std::size_t>& cuts)
{
    // The spans point into `text` and own nothing, so the string has to outlive them. No cut may
    // lie below the one before it or past the end of the text, since the lengths are unsigned
    // differences. Cuts {3, 3, 400, 401} of 1000 bytes give pieces of 3, 0, 397, 1 and 599 bytes.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t from = 0;
    for (const auto cut : cuts) {
        pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()) + from, cut - from);
        from = cut;
    }
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()) + from, text.size() - from);
    return pieces;
}

// Text of exactly `size` bytes reading "0,1,2,...". The running numbers make bytes that were
// skipped, repeated or swapped show up in a comparison, which a text of one repeated character
// would hide. The last number may be cut: size 5 builds "0,1,2," and trims it to "0,1,2".
std::string numbered_text(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += std::to_string(i) + ',';
    }
    text.resize(size);
    return text;
}

// Cuts at each multiple of `step` below `size`. The end itself is left out, so pieces_of adds no
// empty last piece: every(97, 200000) ends at 199917 and leaves a tail of 83 bytes. A step of 0
// would never finish.
std::vector<std::size_t> every(std::size_t step, std::size_t size)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < size; at += step) {
        cuts.push_back(at);
    }
    return cuts;
}

// The scripts decide where the loop has to resume. In the case of calls of 150, 7, 143 and 1
// bytes, the totals are 150, 157, 300 and 301: inside the second piece twice, then exactly on a
// piece's end, then one byte into the last piece, whose other 699 bytes go in an unscripted call.
TEST(gathered_writes, every_byte_is_written_in_order_through_short_and_interrupted_calls)
{
    const std::string text = numbered_text(1000);
    struct write_case {
        const char* name;
        std::vector<std::size_t> cuts;
        std::vector<call_step> script;
    };
    const std::vector<write_case> cases = {
        {"all at once", {10, 500, 999}, {}},
        {"a byte a call", {3, 3, 400, 401}, std::vector<call_step>(1000, call_step{1})},
        {"short calls ending inside pieces", {100, 200, 300}, {{150}, {7}, {143}, {1}}},
        {"short calls ending at the ends of pieces", {100, 200, 300}, {{100}, {200}, {300}}},
        {"interrupted, then short, then interrupted", {0, 0, 640}, {{0, EINTR}, {333}, {0, EINTR}, {0, EINTR}}},
        {"empty pieces only around the bytes", {0, 0, 1000, 1000}, {{999}}},
        {"more pieces than one call takes", every(1, 1000), {{IOV_MAX + 5}, {17}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in = {};
        stand_in.script = c.script;
        const auto pieces = pieces_of(text, c.cuts);
        ASSERT_TRUE(storage::impl::write_all(-1, pieces, scripted_writev));
        EXPECT_EQ(stand_in.written, text);
        EXPECT_LE(stand_in.most_pieces_seen, IOV_MAX);
    }
}

// A call that returns 0 while bytes remain must end the write too, or the loop could repeat it
// forever. It sets no errno of its own, so the loop has to supply one, and the last case expects
// ENOSPC.
TEST(gathered_writes, a_failed_call_fails_the_write_with_its_error_after_the_bytes_taken)
{
    const std::string text = numbered_text(300);
    struct failure_case {
        const char* name;
        std::vector<call_step> script;
        std::size_t written;
        int error;
    };
    const std::vector<failure_case> cases = {
        {"failed at once", {{0, EIO}}, 0, EIO},
        {"failed after a short call", {{120}, {0, EFBIG}}, 120, EFBIG},
        {"failed after an interrupted one", {{0, EINTR}, {50}, {0, ENOSPC}}, 50, ENOSPC},
        {"a call that takes nothing", {{90}, {0}}, 90, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in = {};
        stand_in.script = c.script;
        // Cleared so that an error left by an earlier case can't pass for this one's.
        errno = 0;
        EXPECT_FALSE(storage::impl::write_all(-1, pieces_of(text, {100, 200}), scripted_writev));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(stand_in.written, text.substr(0, c.written));
        // The failing call has to be the last one. Interrupted calls count as well: EINTR, 50
        // bytes and ENOSPC make three calls. A further try would run past the script and take all
        // the bytes it was offered.
        EXPECT_EQ(stand_in.calls, c.script.size());
    }
}

// The writeback a stand-in was asked to start, in turn, and what it
// answers: the errno of each call in `script`, 0 past it.
struct writeback_state {
    // Offset and byte count of each request, refused ones included.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<int> script;
    // The bytes the stand-in write had taken at each start.
    std::vector<std::size_t> written_at_start;
};

// Global for the same reason as `stand_in`. The two are reset together, because each start also
// records how much `stand_in` had written by then.
writeback_state writeback;

int scripted_writeback(int, std::int64_t offset, std::int64_t count)
{
    const auto call = writeback.ranges.size();
    writeback.ranges.emplace_back(offset, count);
    writeback.written_at_start.push_back(stand_in.written.size());
    return call < writeback.script.size() ? writeback.script[call] : 0;
}

// Expects one start for each whole step, also when the object ends exactly on a step: three steps
// give three starts. An object of one step or less expects none, while a single byte more brings
// the first start.
TEST(writes_starting_writeback, each_whole_step_is_started_once_written_and_the_tail_is_left_to_the_sync)
{
    constexpr auto step = storage::impl::writeback_step;
    struct size_case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> cuts;
        std::vector<call_step> script;
        std::size_t started_steps;
    };
    const std::vector<size_case> cases = {
        {"one byte", 1, {}, {}, 0},
        {"exactly one step", step, {17}, {}, 0},
        {"one step and a byte", step + 1, {}, {}, 1},
        {"a header, then one large piece", 4 * step + 34, {34}, {}, 4},
        {"pieces ending at the steps' ends", 3 * step, {step, 2 * step}, {}, 3},
        {"pieces across the steps' ends, short calls",
         3 * step + 5,
         {step - 1, step + 1, 2 * step + 7},
         {{step / 3}, {0, EINTR}, {1}},
         3},
        {"many small pieces", 2 * step + 999, every(4093, 2 * step + 999), {{IOV_MAX + 1}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = numbered_text(c.size);
        stand_in = {};
        stand_in.script = c.script;
        writeback = {};
        ASSERT_TRUE(storage::impl::write_all_starting_writeback(-1, pieces_of(text, c.cuts), scripted_writev,
                                                                scripted_writeback));
        EXPECT_EQ(stand_in.written, text);
        // Has to stop the case on a mismatch, since the loop below indexes `ranges` and
        // `written_at_start` up to this count.
        ASSERT_EQ(writeback.ranges.size(), c.started_steps);
        for (std::size_t k = 0; k < c.started_steps; ++k) {
            // Step k starts once its bytes are written, and not before.
            EXPECT_EQ(writeback.ranges[k],
                      std::make_pair(static_cast<std::int64_t>(k * step), static_cast<std::int64_t>(step)));
            // An exact equality, so a write may not run past the step's end even when a piece
            // does. For k = 1 the range is (step, step) and 2 * step bytes must have been written,
            // though the case with a 34-byte header has one piece covering the rest of the object.
            EXPECT_EQ(writeback.written_at_start[k], (k + 1) * step);
        }
    }
}

// The text has four whole steps, so the count of starts shows whether the write asked again after
// a refusal. With answers 0, 0 and ENOMEM the third request is the last, and the fourth step and
// the tail are written without one. EIO and ENOSPC instead end the whole write.
TEST(writes_starting_writeback, an_unsupported_start_writes_the_rest_without_it_and_any_other_error_fails)
{
    constexpr auto step = storage::impl::writeback_step;
    const std::string text = numbered_text(4 * step + 10);
    struct start_case {
        const char* name;
        std::vector<int> script;
        bool written;
        std::size_t starts;
        int error;
    };
    const std::vector<start_case> cases = {
        {"not supported by the file system", {EINVAL}, true, 1, 0},
        {"not supported, after one started", {0, EOPNOTSUPP}, true, 2, 0},
        {"no such call", {ENOSYS}, true, 1, 0},
        {"no memory for the request", {0, 0, ENOMEM}, true, 3, 0},
        {"the writeback could not be submitted", {0, EIO}, false, 2, EIO},
        {"no space for the pages", {ENOSPC}, false, 1, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in = {};
        writeback = {};
        writeback.script = c.script;
        errno = 0;
        const bool written =
            storage::impl::write_all_starting_writeback(-1, pieces_of(text, {34}), scripted_writev, scripted_writeback);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(writeback.ranges.size(), c.starts);
        if (c.written) {
            EXPECT_EQ(stand_in.written, text);
        } else {
            EXPECT_EQ(errno, c.error);
            // Nothing past the step whose start failed is written.
            EXPECT_EQ(stand_in.written, text.substr(0, c.starts * step));
        }
    }
}

// The first step is written and started, then half of the second is taken before EIO. That leaves
// one and a half steps written and a single start, for the range from 0: a step only partly
// written must not be started.
TEST(writes_starting_writeback, a_failed_write_fails_before_its_step_is_started)
{
    constexpr auto step = storage::impl::writeback_step;
    const std::string text = numbered_text(3 * step);
    stand_in = {};
    stand_in.script = {{step}, {step / 2}, {0, EIO}};
    writeback = {};
    errno = 0;
    EXPECT_FALSE(
        storage::impl::write_all_starting_writeback(-1, pieces_of(text, {}), scripted_writev, scripted_writeback));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stand_in.written, text.substr(0, step + step / 2));
    ASSERT_EQ(writeback.ranges.size(), 1u);
    EXPECT_EQ(writeback.ranges.front(), std::make_pair(std::int64_t{0}, static_cast<std::int64_t>(step)));
}

// The system's own start, on a file of this machine's file system: a wrong
// flag would fail it with EINVAL, which the write takes for "not supported"
// and so would quietly go without it.
TEST(writes_starting_writeback, the_systems_start_takes_a_written_step)
{
    constexpr auto step = storage::impl::writeback_step;
    temp_dir dir;
    const auto path = (dir.path() / "object").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Two steps of text, so that both ranges started below lie wholly within bytes already
    // written.
    const std::string text = numbered_text(2 * step);
    const std::span<const std::uint8_t> one[] = {{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
    EXPECT_TRUE(storage::impl::write_all(fd, one));
    EXPECT_EQ(storage::impl::start_writeback(fd, 0, static_cast<std::int64_t>(step)), 0);
    // The second request has an offset other than 0, so offset and count are both put to use.
    EXPECT_EQ(storage::impl::start_writeback(fd, static_cast<std::int64_t>(step), static_cast<std::int64_t>(step)), 0);
    ::close(fd);
}

// Puts through a filesystem_writer rooted in a temporary directory and then looks at the files
// themselves, so that leftover temporary files are seen as well as the object's bytes.
class put_of_pieces : public ::testing::Test {
protected:
    // Buffers over slices of one text, each owning a share of it.
    std::vector<base::read_buffer> buffers_of(const std::string& text, const std::vector<std::size_t>& cuts)
    {
        // A copy on the heap that the buffers share, so they stay valid after this function
        // returns and whatever happens to the caller's `text`.
        auto shared = std::make_shared<const std::string>(text);
        std::vector<base::read_buffer> buffers;
        for (const auto piece : pieces_of(*shared, cuts)) {
            const auto offset =
                static_cast<std::size_t>(piece.data() - reinterpret_cast<const std::uint8_t*>(shared->data()));
            // subspan takes a begin and an end, not a begin and a length, hence the offset added
            // again. A piece of 48 bytes at offset 17 is subspan(17, 65).
            buffers.push_back(base::read_buffer::of_string(shared).subspan(offset, offset + piece.size()));
        }
        return buffers;
    }

    // A file that can't be opened reads as an empty string, so comparing with a non-empty text
    // also shows that the object exists.
    std::string file_text(const std::string& key)
    {
        std::ifstream in(dir.path() / key, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Lists the directory itself without descending, in no set order; the callers compare it with
    // a single name, where order doesn't matter.
    std::vector<std::string> names_in(const fs::path& p)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    // Declared before `writer`, whose initializer uses it. Members are destroyed in reverse order,
    // so the fixture lets go of its writer before the directory goes.
    temp_dir dir;
    std::shared_ptr<storage::filesystem_writer> writer = std::make_shared<storage::filesystem_writer>(dir.root());
};

TEST_F(put_of_pieces, stores_the_pieces_one_after_another_synced_before_the_rename)
{
    test_support::sync_recorder recorder;
    constexpr auto step = storage::impl::writeback_step;
    // Each entry is a size and its cuts. Cuts {0, 17, 17, 65536, 199999} give an empty first
    // piece, another empty one at 17 and a last piece of a single byte. Every split of the same
    // size must store the same file.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> splits = {
        {200000, {}},
        {200000, {0, 17, 17, 65536, 199999}},
        {200000, every(97, 200000)},
        // Several steps whose writeback starts while the rest is written.
        {3 * step + 12345, {34}},
        {3 * step + 12345, {step - 1, step + 1, 2 * step, 3 * step + 12344}},
    };
    for (const auto& [size, cuts] : splits) {
        SCOPED_TRACE(testing::Message() << size << " bytes in " << cuts.size() + 1 << " pieces");
        const std::string text = numbered_text(size);
        const auto meta = await(writer->put_pieces("d/datafile", buffers_of(text, cuts)));
        EXPECT_EQ(meta.path, "d/datafile");
        EXPECT_EQ(meta.size, text.size());
        EXPECT_EQ(file_text("d/datafile"), text);
        // The object is the only name left, so the temporary file is gone once the put has
        // finished.
        EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"datafile"});
        // The bytes were synced under the temporary name renamed over the
        // object.
        std::vector<std::string> synced;
        for (const auto& sync : recorder.syncs()) {
            if (test_support::is_file_sync(sync)) {
                synced.push_back(sync.path);
            }
        }
        // One file sync for each put, however many pieces it had and however many steps were
        // started early: starting writeback doesn't replace the sync, and the sync isn't repeated
        // for each step.
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_TRUE(storage::impl::is_temporary_name(synced.front())) << synced.front();
        // rfind with position 0 can match only at the start, so this asks whether the temporary
        // name begins with the object's full path. It therefore lies in the object's own
        // directory, where the rename stays within one file system.
        EXPECT_EQ(synced.front().rfind((dir.path() / "d/datafile").string(), 0), 0u) << synced.front();
        // Without this the next split would find this put's sync as well and count two.
        recorder.clear();
    }
}

TEST_F(put_of_pieces, cut_short_by_the_file_size_limit_fails_keeps_the_old_object_and_the_next_put_stores_it)
{
    constexpr auto step = storage::impl::writeback_step;
    struct limit_case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> cuts;
        rlim_t limit;
    };
    const std::vector<limit_case> cases = {
        {"a small object", 300000, {60000, 60001, 150000}, 100000},
        // Cut after the writeback of two steps was started.
        {"an object of several steps", 3 * step + 100, {34, step + 7}, 2 * step + 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put again for each case, because the case before ends with its large text stored under
        // this key.
        await(writer->put("d/datafile", bytes("old bytes")));
        const std::string text = numbered_text(c.size);
        // Past the limit a write takes the bytes up to it, and the next one
        // fails with EFBIG (and SIGXFSZ, ignored here).
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // The default action of SIGXFSZ ends the process, so the signal must be ignored before the
        // limit is lowered; only then does the write come back with EFBIG.
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before;
        // Only the soft limit is lowered. Raising a hard limit again needs privileges, so lowering
        // that one could make the restore below fail.
        limited.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // Stays empty if the put doesn't throw, and the searches for the message below then fail.
        std::string failure;
        try {
            await(writer->put_pieces("d/datafile", buffers_of(text, c.cuts)));
        } catch (const storage::write_exception& e) {
            failure = e.what();
        }
        // The limit holds for every file the process writes, so it is lifted before the results
        // are checked, and the signal's handler comes back only after it.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, previous_handler);
        EXPECT_NE(failure.find("Failed to write to"), std::string::npos) << failure;
        EXPECT_NE(failure.find("d/datafile"), std::string::npos) << failure;
        // The failed put must not have touched the object: its bytes went to a temporary file, and
        // the check after this one sees that this file was removed.
        EXPECT_EQ(file_text("d/datafile"), "old bytes");
        EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"datafile"});
        // The same pieces again, now without the limit: the failure must leave nothing behind in
        // the writer or the directory that stops a later put.
        await(writer->put_pieces("d/datafile", buffers_of(text, c.cuts)));
        EXPECT_EQ(file_text("d/datafile"), text);
    }
}

// Any other storage joins the pieces and puts the copy.
TEST(storage_writer, a_put_of_pieces_stores_the_pieces_joined_where_the_storage_has_no_gathered_write)
{
    const std::string text = numbered_text(5000);
    auto shared = std::make_shared<const std::string>(text);
    const auto whole = base::read_buffer::of_string(shared);
    // Stores are found by name across the process, so this test uses a name of its own to keep
    // other tests' objects out.
    auto memory = std::make_shared<storage::memory_writer>(storage::get_memory_store("gathered-writes"), "");
    // First the whole text as a single piece, then six pieces of 0, 1, 2499, 0, 2499 and 1 bytes.
    // Both rounds put the same key, so the second also replaces an object already there.
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, {0, 1, 2500, 2500, 4999}}) {
        std::vector<base::read_buffer> pieces;
        std::size_t from = 0;
        for (const auto cut : cuts) {
            pieces.push_back(whole.subspan(from, cut));
            from = cut;
        }
        pieces.push_back(whole.subspan(from, text.size()));
        const auto meta = await(memory->put_pieces("joined", std::move(pieces)));
        EXPECT_EQ(meta.size, text.size());
        // Read back through the writer's own reader, so the comparison covers what was stored and
        // not just the size that the put reported.
        EXPECT_EQ(text_of(await(memory->get_reader()->get("joined", storage::whole_object, {}))), text);
    }
}

} // namespace
