/*
 * Reads whole local files and checks the size of each request, the bytes returned and how often
 * the descriptor is closed. The scripted cases hand the read four fake system calls, which act on
 * whatever scripted_file the global `current` points to, so a test sets `current` before it reads.
 * Other cases read real files from a temporary directory, directly and through filesystem_reader.
 * The last test also swaps the process-wide general queue and puts it back at its end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/local_file_read.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;

// A scripted file: its reported size and block size, the bytes it really
// holds, and the calls made on it.
struct scripted_file {
    std::size_t reported_size = 0;
    long block_size = 0;
    std::string content;
    bool open_fails = false;
    bool fstat_fails = false;
    // Counted from zero, so 1 fails the second read; -1 matches no call.
    int fail_read_number = -1; // that read call returns -1

    std::vector<std::size_t> requests;
    int closes = 0;
    std::size_t position = 0;
};

// The fakes are plain functions and get no context argument, so they find their script here. It
// points at a test's local object and has to be set again for each new script.
scripted_file* current = nullptr;

int fake_open(const char*, int flags)
{
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    if (current->open_fails) {
        errno = ENOENT;
        return -1;
    }
    return 42;
}

int fake_fstat(int, struct stat* st)
{
    if (current->fstat_fails) {
        errno = EIO;
        return -1;
    }
    std::memset(st, 0, sizeof(*st));
    st->st_size = static_cast<off_t>(current->reported_size);
    st->st_blksize = current->block_size;
    return 0;
}

ssize_t fake_read(int, void* buffer, std::size_t count)
{
    current->requests.push_back(count);
    // The request is recorded first, so the size less one is this call's index.
    if (static_cast<int>(current->requests.size()) - 1 == current->fail_read_number) {
        errno = EIO;
        return -1;
    }
    // Once the content is used up this gives 0, which read() reports as end of file. position
    // never passes the content's size, so the subtraction cannot wrap.
    const auto n = std::min(count, current->content.size() - current->position);
    std::memcpy(buffer, current->content.data() + current->position, n);
    current->position += n;
    return static_cast<ssize_t>(n);
}

int fake_close(int)
{
    ++current->closes;
    return 0;
}

const storage::impl::local_file_calls fake_calls{fake_open, fake_fstat, fake_read, fake_close};

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The period of 23 does not divide the block sizes used here: byte 0 is 'a' but byte 4096
        // is 'c' (4096 % 23 = 2), so a block put at the wrong offset shows.
        s[i] = static_cast<char>('a' + i % 23);
    }
    return s;
}

TEST(read_local_file, reads_in_block_sized_requests)
{
    struct row {
        std::size_t size;
        long block_size;
        std::vector<std::size_t> requests;
    };
    // The last request is cut to what is left of the reported size: 10000 - 2 * 4096 = 1808. With
    // a block size of 0 requests go up to 65536 bytes, so 200000 ends with 3392, and an empty file
    // is not read at all.
    const std::vector<row> rows = {
        {10000, 4096, {4096, 4096, 1808}},
        {10000, 0, {10000}},
        {200000, 0, {65536, 65536, 65536, 3392}},
        {0, 4096, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " bytes, block " << r.block_size);
        scripted_file f;
        f.reported_size = r.size;
        f.block_size = r.block_size;
        f.content = pattern(r.size) + "appended later";
        current = &f;
        const auto bytes = storage::impl::read_local_file("f", fake_calls);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pattern(r.size)) << "appended bytes are not read";
        EXPECT_EQ(f.requests, r.requests);
        EXPECT_EQ(f.closes, 1);
    }
}

TEST(read_local_file, failures_throw_and_close_once)
{
    struct row {
        const char* name;
        scripted_file file;
        int closes;
    };
    auto file = [](std::size_t size, std::size_t present) {
        scripted_file f;
        f.reported_size = size;
        f.block_size = 4096;
        f.content = pattern(present);
        return f;
    };
    // A failed open leaves no descriptor to close, hence 0. The shortened file can give 4096
    // bytes, then 904, then end of file with 5000 still due.
    std::vector<row> rows = {
        {"open", file(10, 10), 0},
        {"fstat", file(10, 10), 1},
        {"read", file(10000, 10000), 1},
        // Zeros in place of bytes that were never read would be wrong data.
        {"shortened", file(10000, 5000), 1},
    };
    rows[0].file.open_fails = true;
    rows[1].file.fstat_fails = true;
    rows[2].file.fail_read_number = 1;
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        current = &r.file;
        EXPECT_THROW(storage::impl::read_local_file("f", fake_calls), storage::reader_error);
        EXPECT_EQ(r.file.closes, r.closes);
    }
}

TEST(read_local_file, real_files_through_the_filesystem_reader)
{
    temp_dir dir;
    const auto content = pattern(100000);
    std::ofstream(dir.path() / "big.bin", std::ios::binary) << content;
    std::ofstream(dir.path() / "empty.bin", std::ios::binary).flush();
    const auto read = storage::read_local_file((dir.path() / "big.bin").c_str());
    EXPECT_EQ(std::string(read.begin(), read.end()), content);
    EXPECT_TRUE(storage::read_local_file((dir.path() / "empty.bin").c_str()).empty());
    EXPECT_THROW(storage::read_local_file((dir.path() / "absent").c_str()), storage::reader_error);

    auto reader = std::make_shared<storage::filesystem_reader>(dir.root());
    EXPECT_EQ(text_of(await(reader->get("big.bin", storage::whole_object, {}))), content);
    // Root may read a file whatever its mode, so the refusal can be seen only by another user.
    if (::geteuid() != 0) {
        ::chmod((dir.path() / "big.bin").c_str(), 0);
        failure_text<storage::reader_error>(reader->get("big.bin", storage::whole_object, {}));
    }
}

// A file of several megabytes is read whole while the pool's workers fault
// its buffer in, with a pool of several workers, of one, and without one;
// one shortened while open still fails.
TEST(read_local_file, large_files_while_workers_fault_the_buffer_in)
{
    temp_dir dir;
    const auto content = pattern((9u << 20) + 321);
    std::ofstream(dir.path() / "large.bin", std::ios::binary) << content;
    const auto previous = async::general_bg_queue();
    for (const std::int32_t workers : {4, 1, 0}) {
        SCOPED_TRACE(workers);
        async::set_general_bg_queue(workers > 0 ? async::queue(async::bg_queue(workers)) : async::queue());
        const auto read = storage::read_local_file((dir.path() / "large.bin").c_str());
        // Compared outside EXPECT_EQ, a mismatch does not print megabytes of content.
        EXPECT_TRUE(std::string(read.begin(), read.end()) == content);
        scripted_file f;
        f.reported_size = content.size();
        f.block_size = 1 << 20;
        // Half of 9437505 bytes is 4718752, so with requests of 1 MiB the content ends inside the
        // fifth.
        f.content = content.substr(0, content.size() / 2);
        current = &f;
        EXPECT_THROW(storage::impl::read_local_file("f", fake_calls), storage::reader_error);
        EXPECT_EQ(f.closes, 1);
    }
    async::set_general_bg_queue(previous);
}

} // namespace
