/*
 * Checks the random names given to datafiles: their form, an even draw of characters, and that
 * none repeats across threads or forked processes. A name is two characters, a slash and 23 more,
 * 26 in all, with an extension after a dot if one is asked for. Most tests call
 * random_datafile_name directly; the first also goes through a writer, which puts its prefix in
 * front.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "morvenic_core/datafile/datafile_naming.hpp"
#include "morvenic_core/datafile/datafile_writer.hpp"

namespace {

using morvenic_core::random_datafile_name;

// A writer whose layout half is never used: only its naming is tested.
class naming_only_writer final : public morvenic_core::datafile_writer {
public:
    using datafile_writer::datafile_writer;
    // Throws at once instead of returning a promise, so a test that reached serialization by
    // mistake would fail and not wait.
    async::promise<morvenic_core::serialized_datafile> serialize(nd::array) override
    {
        throw std::logic_error("not used");
    }
};

TEST(datafile_naming, names_and_paths_have_the_stored_form)
{
    struct naming_case {
        std::string prefix;
        std::string pattern;
    };
    const std::vector<naming_case> cases = {
        {"", "[0-9a-z]{2}/[0-9a-z]{23}"},
        {"col/", "col/[0-9a-z]{2}/[0-9a-z]{23}"},
        {"data_", "data_[0-9a-z]{2}/[0-9a-z]{23}"},
    };
    for (const auto& c : cases) {
        auto writer = std::make_shared<naming_only_writer>(nullptr, c.prefix);
        const std::regex pattern(c.pattern);
        for (int i = 0; i < 200; ++i) {
            const std::string path = writer->new_datafile_path();
            // The prefix is put in front as it stands, with no separator added: "data_" gives 5 +
            // 26 = 31 characters, and "data_" runs straight into the name.
            EXPECT_EQ(path.size(), c.prefix.size() + 26);
            EXPECT_TRUE(std::regex_match(path, pattern)) << path;
        }
    }
    const std::string video = random_datafile_name("mp4");
    EXPECT_EQ(video.size(), 30u);
    EXPECT_TRUE(std::regex_match(video, std::regex("[0-9a-z]{2}/[0-9a-z]{23}\\.mp4"))) << video;
}

TEST(datafile_naming, every_character_of_the_alphabet_is_drawn_at_every_position)
{
    std::vector<std::unordered_set<char>> seen(26);
    for (int i = 0; i < 20000; ++i) {
        const std::string name = random_datafile_name("");
        for (std::size_t p = 0; p < name.size(); ++p) {
            seen[p].insert(name[p]);
        }
    }
    for (std::size_t p = 0; p < seen.size(); ++p) {
        // Position 2 is the slash, so one character is seen there. Elsewhere 20,000 names give
        // each of the 36 characters about 555 chances to appear, so a missing one points to the
        // draw and not to bad luck.
        EXPECT_EQ(seen[p].size(), p == 2 ? 1u : 36u) << "position " << p;
    }
}

// Every character is as likely as any other at every position. Over 36,000
// names each character is expected 1,000 times per position (a standard
// deviation of about 31): a bound of 20% is over six deviations away, while
// a draw that kept the words above the largest power of 36 would make 'z'
// about half as frequent at every sixth character.
TEST(datafile_naming, characters_are_drawn_uniformly_at_every_position)
{
    constexpr int names = 36000;
    constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<std::vector<int>> counts(26, std::vector<int>(alphabet.size(), 0));
    for (int i = 0; i < names; ++i) {
        const std::string name = random_datafile_name("");
        ASSERT_EQ(name.size(), 26u);
        for (std::size_t p = 0; p < name.size(); ++p) {
            // The slash is not in the alphabet, so looking it up would fail the assertion below.
            if (p == 2) {
                continue;
            }
            const auto at = alphabet.find(name[p]);
            ASSERT_NE(at, std::string_view::npos) << name;
            ++counts[p][at];
        }
    }
    for (std::size_t p = 0; p < counts.size(); ++p) {
        if (p == 2) {
            continue;
        }
        for (std::size_t c = 0; c < alphabet.size(); ++c) {
            // In numbers the bound is 1000 plus or minus 200, so each count must lie between 800
            // and 1200.
            EXPECT_NEAR(counts[p][c], names / 36, names / 36 / 5) << "'" << alphabet[c] << "' at position " << p;
        }
    }
}

TEST(datafile_naming, threads_started_together_never_share_names)
{
    constexpr int threads = 16;
    constexpr int per_thread = 5000;
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread fills only its own element of names, which has its full size before the
        // first thread starts, so no lock is needed. t is captured by value because the loop goes
        // on changing it.
        workers.emplace_back([&names, t] {
            names[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                names[t].push_back(random_datafile_name(""));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::unordered_set<std::string> all;
    for (const auto& list : names) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t(threads) * per_thread);
}

// Children forked after the parent has drawn names inherit its engine state;
// they must still draw names of their own.
TEST(datafile_naming, forked_processes_never_share_names_with_their_parent)
{
    constexpr int children = 6;
    constexpr int per_process = 2000;
    (void)random_datafile_name(""); // the parent's engine is in use before the fork
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The parent draws no names between the forks, so all six children start from the same
        // inherited state and could repeat each other as well as the parent.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::string out;
            for (int i = 0; i < per_process; ++i) {
                out += random_datafile_name("");
                out += '\n';
            }
            // A write to a pipe may take only part of the data, so the loop goes on from the count
            // already written. The child leaves through _exit, which skips the exit handlers and
            // buffered output it inherited from the parent.
            std::size_t written = 0;
            while (written < out.size()) {
                const auto n = ::write(fds[1], out.data() + written, out.size() - written);
                if (n <= 0) {
                    ::_exit(1);
                }
                written += std::size_t(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        pipes.push_back(fds[0]);
        pids.push_back(pid);
    }
    std::unordered_set<std::string> all;
    for (int i = 0; i < per_process; ++i) {
        all.insert(random_datafile_name(""));
    }
    for (std::size_t c = 0; c < pipes.size(); ++c) {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // The parent closed its write end before forking the next child, so read returns 0 once
        // this child has exited. Draining comes before waitpid, because a child blocked on a full
        // pipe would never exit.
        while ((n = ::read(pipes[c], buffer, sizeof buffer)) > 0) {
            text.append(buffer, std::size_t(n));
        }
        ::close(pipes[c]);
        int status = 0;
        ASSERT_EQ(::waitpid(pids[c], &status, 0), pids[c]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::size_t start = 0;
        int lines = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            all.insert(text.substr(start, end - start));
            start = end + 1;
            ++lines;
        }
        EXPECT_EQ(lines, per_process);
    }
    // Six children and the parent with 2,000 names each make 14,000, and any name drawn twice
    // leaves the set smaller.
    EXPECT_EQ(all.size(), std::size_t(children + 1) * per_process);
}

} // namespace
