// Writes of an object's bytes from several pieces, left where they lie: the
// loop over the system's gathered write, driven by a stand-in that takes
// fewer bytes than asked, is interrupted or fails, and the local writer's
// put of pieces, cut short by the process's file-size limit.
#include <sys/resource.h>
#include <sys/uio.h>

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
    std::size_t most;
    int error = 0;
};

struct stand_in_state {
    std::vector<call_step> script;
    std::size_t calls = 0;
    int most_pieces_seen = 0;
    std::string written;
};

stand_in_state stand_in;

ssize_t scripted_writev(int, const struct iovec* pieces, int count)
{
    const call_step step =
        stand_in.calls < stand_in.script.size() ? stand_in.script[stand_in.calls] : call_step{~std::size_t{0}};
    ++stand_in.calls;
    stand_in.most_pieces_seen = std::max(stand_in.most_pieces_seen, count);
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    std::size_t taken = 0;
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
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t from = 0;
    for (const auto cut : cuts) {
        pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()) + from, cut - from);
        from = cut;
    }
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()) + from, text.size() - from);
    return pieces;
}

std::string numbered_text(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += std::to_string(i) + ',';
    }
    text.resize(size);
    return text;
}

std::vector<std::size_t> every(std::size_t step, std::size_t size)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < size; at += step) {
        cuts.push_back(at);
    }
    return cuts;
}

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
        errno = 0;
        EXPECT_FALSE(storage::impl::write_all(-1, pieces_of(text, {100, 200}), scripted_writev));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(stand_in.written, text.substr(0, c.written));
        EXPECT_EQ(stand_in.calls, c.script.size());
    }
}

class put_of_pieces : public ::testing::Test {
protected:
    // Buffers over slices of one text, each owning a share of it.
    std::vector<base::read_buffer> buffers_of(const std::string& text, const std::vector<std::size_t>& cuts)
    {
        auto shared = std::make_shared<const std::string>(text);
        std::vector<base::read_buffer> buffers;
        for (const auto piece : pieces_of(*shared, cuts)) {
            const auto offset =
                static_cast<std::size_t>(piece.data() - reinterpret_cast<const std::uint8_t*>(shared->data()));
            buffers.push_back(base::read_buffer::of_string(shared).subspan(offset, offset + piece.size()));
        }
        return buffers;
    }

    std::string file_text(const std::string& key)
    {
        std::ifstream in(dir.path() / key, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> names_in(const fs::path& p)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    temp_dir dir;
    std::shared_ptr<storage::filesystem_writer> writer = std::make_shared<storage::filesystem_writer>(dir.root());
};

TEST_F(put_of_pieces, stores_the_pieces_one_after_another_synced_before_the_rename)
{
    const std::string text = numbered_text(200000);
    test_support::sync_recorder recorder;
    const std::vector<std::vector<std::size_t>> splits = {{}, {0, 17, 17, 65536, 199999}, every(97, text.size())};
    for (const auto& cuts : splits) {
        SCOPED_TRACE(cuts.size());
        const auto meta = await(writer->put_pieces("d/datafile", buffers_of(text, cuts)));
        EXPECT_EQ(meta.path, "d/datafile");
        EXPECT_EQ(meta.size, text.size());
        EXPECT_EQ(file_text("d/datafile"), text);
        EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"datafile"});
        // The bytes were synced under the temporary name renamed over the
        // object.
        std::vector<std::string> synced;
        for (const auto& sync : recorder.syncs()) {
            if (test_support::is_file_sync(sync)) {
                synced.push_back(sync.path);
            }
        }
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_TRUE(storage::impl::is_temporary_name(synced.front())) << synced.front();
        EXPECT_EQ(synced.front().rfind((dir.path() / "d/datafile").string(), 0), 0u) << synced.front();
        recorder.clear();
    }
}

TEST_F(put_of_pieces, cut_short_by_the_file_size_limit_fails_keeps_the_old_object_and_the_next_put_stores_it)
{
    await(writer->put("d/datafile", bytes("old bytes")));
    const std::string text = numbered_text(300000);
    // Past the limit a write takes the bytes up to it, and the next one
    // fails with EFBIG (and SIGXFSZ, ignored here).
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string failure;
    try {
        await(writer->put_pieces("d/datafile", buffers_of(text, {60000, 60001, 150000})));
    } catch (const storage::write_exception& e) {
        failure = e.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_NE(failure.find("Failed to write to"), std::string::npos) << failure;
    EXPECT_NE(failure.find("d/datafile"), std::string::npos) << failure;
    EXPECT_EQ(file_text("d/datafile"), "old bytes");
    EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"datafile"});
    await(writer->put_pieces("d/datafile", buffers_of(text, {60000, 60001, 150000})));
    EXPECT_EQ(file_text("d/datafile"), text);
}

// Any other storage joins the pieces and puts the copy.
TEST(storage_writer, a_put_of_pieces_stores_the_pieces_joined_where_the_storage_has_no_gathered_write)
{
    const std::string text = numbered_text(5000);
    auto shared = std::make_shared<const std::string>(text);
    const auto whole = base::read_buffer::of_string(shared);
    auto memory = std::make_shared<storage::memory_writer>(storage::get_memory_store("gathered-writes"), "");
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
        EXPECT_EQ(text_of(await(memory->get_reader()->get("joined", storage::whole_object, {}))), text);
    }
}

} // namespace
