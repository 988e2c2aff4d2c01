/*
 * Drives the process-wide logger registry with small sinks that record, throw or turn records
 * down, and compares what reached them. A record passes from a level function or the registry's
 * log through the filter of wanted levels, is formatted once, and is then handed to the sinks in
 * the order they were added. The later tests change the set of sinks while other threads log and
 * while the process forks. Since the registry is shared state, the fixture empties it around each
 * test.
 */
#include "base/logger.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logger_names.hpp"

namespace {

// The defaulted equality covers level, logger and message, so a test can compare whole vectors of
// records and catch a wrong order or an extra record too.
struct entry {
    int level;
    std::string logger;
    std::string message;
    bool operator==(const entry&) const = default;
};

// Keeps the records it is handed, under a lock because several threads may log at once. Given an
// order vector, it also appends its own name there, which shows the sequence across sinks.
class recording_sink : public base::logger_adapter {
public:
    explicit recording_sink(std::string name, std::vector<std::string>* order = nullptr)
        : name_(std::move(name))
        , order_(order)
    {
    }
    std::string name() const override { return name_; }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, logger, message});
        if (order_ != nullptr) {
            order_->push_back(name_);
        }
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    std::vector<entry> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::string name_;
    // Not owned, and may be null. Each sink locks only its own mutex, so sinks sharing one vector
    // must be logged to from a single thread.
    std::vector<std::string>* order_;
    std::mutex mutex_;
    std::vector<entry> entries_;
};

// Fails on every record, to show that a sink's exception reaches neither the caller nor the sinks
// added after it.
class throwing_sink : public base::logger_adapter {
public:
    std::string name() const override { return "throwing"; }
    void log(int, const std::string&, const std::string&) override { throw std::runtime_error("sink down"); }
};

// Wants the records of the component logger "morvenic.storage" from a
// level on, and every record of other names.
class choosy_sink : public recording_sink {
public:
    choosy_sink() : recording_sink("choosy") {}
    bool wants(int level, std::string_view logger) const noexcept override
    {
        // The name is compared whole: with the level at warning (2), an info record (1) of
        // "morvenic.storage" is turned down, while one of "morvenic.storage.s3" is wanted.
        return logger != "morvenic.storage" || level >= from_level.load();
    }
    std::atomic<int> from_level{base::log_level::warning};
};

// Counts how often a record's text is made.
struct counted_argument {
    // A pointer, so that a const argument and any copies of it still count into the test's own
    // counter.
    std::atomic<int>* formatted;
};

} // namespace

// A specialization of a fmt template cannot stand inside the unnamed namespace, which is why that
// namespace is closed above and opened again below.
template <>
struct fmt::formatter<counted_argument> : fmt::formatter<int> {
    auto format(const counted_argument& a, fmt::format_context& context) const
    {
        // The counter goes up first and its new value is the text, so a message also tells which
        // formatting made it: the third one prints 3.
        return fmt::formatter<int>::format(++*a.formatted, context);
    }
};

namespace {

class logger_test : public ::testing::Test {
protected:
    void SetUp() override { base::logger_registry::clear(); }
    void TearDown() override { base::logger_registry::clear(); }
};

TEST_F(logger_test, formats_once_and_hands_every_sink_the_text_in_order)
{
    std::vector<std::string> order;
    auto a = std::make_shared<recording_sink>("a", &order);
    auto b = std::make_shared<recording_sink>("b", &order);
    base::logger_registry::add(a);
    base::logger_registry::add(b);

    base::logger_registry::log(2, "morvenic.storage", "read {} of {} bytes", 3, std::string("10"));

    const std::vector<entry> expected{{2, "morvenic.storage", "read 3 of 10 bytes"}};
    EXPECT_EQ(a->entries(), expected);
    EXPECT_EQ(b->entries(), expected);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST_F(logger_test, a_record_no_sink_wants_is_neither_formatted_nor_handed_out)
{
    auto sink = std::make_shared<choosy_sink>();
    base::logger_registry::add(sink);
    std::atomic<int> formatted{0};
    const counted_argument argument{&formatted};

    // Debug (0) and info (1) both lie below the sink's warning (2), and it is the only sink, so
    // the formatter must not run at all.
    base::log_debug("morvenic.storage", "dropped {}", argument);
    base::log_info("morvenic.storage", "dropped {}", argument);
    EXPECT_EQ(formatted.load(), 0);
    EXPECT_TRUE(sink->entries().empty());

    // Kept: formatted once, also with a second sink that wants it.
    auto plain = std::make_shared<recording_sink>("plain");
    base::logger_registry::add(plain);
    base::log_warning("morvenic.storage", "kept {}", argument);
    EXPECT_EQ(formatted.load(), 1);
    // The second sink wants everything now, the choosy one still drops it.
    base::log_debug("morvenic.storage", "debug {}", argument);
    // One sink that wants the record is enough to have it formatted, which moves the counter to 2.
    EXPECT_EQ(formatted.load(), 2);
    // With this sink gone, the choosy one alone decides about storage records, so the debug record
    // below can get through only by its changed level.
    base::logger_registry::remove("plain");

    // A sink whose answer changes refreshes the filter; the next record
    // reaches it.
    sink->from_level = base::log_level::debug;
    base::logger_registry::refresh_filter();
    base::log_debug("morvenic.storage", "now {}", argument);
    // Names other than the component loggers always reach the sinks.
    base::log_debug("elsewhere", "other {}", 7);
    // The texts carry the counter: 1 for the warning, then 3, because the debug record that only
    // the plain sink took used up 2.
    const std::vector<entry> expected{
        {2, "morvenic.storage", "kept 1"}, {0, "morvenic.storage", "now 3"}, {0, "elsewhere", "other 7"}};
    EXPECT_EQ(sink->entries(), expected);
    EXPECT_EQ(plain->entries().size(), 2u);
}

TEST_F(logger_test, level_functions_use_their_levels)
{
    auto sink = std::make_shared<recording_sink>("s");
    base::logger_registry::add(sink);
    base::log_debug("l", "d {}", 0);
    base::log_info("l", "i");
    base::log_warning("l", "w {}", "x");
    base::log_error("l", "e");
    const std::vector<entry> expected{{0, "l", "d 0"}, {1, "l", "i"}, {2, "l", "w x"}, {3, "l", "e"}};
    EXPECT_EQ(sink->entries(), expected);
}

TEST_F(logger_test, never_throws_at_the_caller)
{
    auto sink = std::make_shared<recording_sink>("after");
    // The throwing sink is added first, so each record has to get past its exception to reach the
    // recording one.
    base::logger_registry::add(std::make_shared<throwing_sink>());
    base::logger_registry::add(sink);

    base::log_warning("l", "extra {} ignored", 1, 2);
    base::log_warning("l", "missing {} {}", 1); // does not fit: the bare format is logged
    base::log_warning("l", "bad {", 1);
    base::log_warning("l", "no arguments {}"); // text without arguments is not formatted

    const std::vector<entry> expected{
        {2, "l", "extra 1 ignored"}, {2, "l", "missing {} {}"}, {2, "l", "bad {"}, {2, "l", "no arguments {}"}};
    EXPECT_EQ(sink->entries(), expected);
}

TEST_F(logger_test, sinks_removed_by_name)
{
    auto a = std::make_shared<recording_sink>("python");
    auto b = std::make_shared<recording_sink>("telemetry");
    base::logger_registry::add(a);
    base::logger_registry::add(b);
    // The result is the number of sinks removed: 1 the first time, 0 once the name is gone.
    EXPECT_EQ(base::logger_registry::remove("python"), 1u);
    EXPECT_EQ(base::logger_registry::remove("python"), 0u);
    base::log_info("l", "only telemetry");
    EXPECT_TRUE(a->entries().empty());
    EXPECT_EQ(b->entries().size(), 1u);
    ASSERT_EQ(base::logger_registry::adapters().size(), 1u);
    EXPECT_EQ(base::logger_registry::adapters()[0]->name(), "telemetry");
}

TEST_F(logger_test, logging_while_sinks_come_and_go)
{
    auto steady = std::make_shared<recording_sink>("steady");
    base::logger_registry::add(steady);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    constexpr int per_thread = 2000;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                base::log_debug("l", "{} {}", t, i);
            }
        });
    }
    std::thread churn([&] {
        while (!stop.load()) {
            base::logger_registry::add(std::make_shared<recording_sink>("transient"));
            base::logger_registry::remove("transient");
        }
    });
    for (auto& t : loggers) {
        t.join();
    }
    // Set only after the loggers are joined, so sinks come and go for as long as records are being
    // logged.
    stop = true;
    churn.join();
    // The steady sink stays registered throughout, so it must hold each of the 4 * 2000 = 8000
    // records once, with none lost or doubled by the changes around it.
    EXPECT_EQ(steady->entries().size(), 4u * per_thread);
}

// Waits up to five seconds for the child; kills it if it hangs.
bool child_exits_cleanly(pid_t pid)
{
    // 500 polls 10 ms apart make up the five seconds. WNOHANG lets waitpid return at once while
    // the child still runs.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The exit status has a meaning only after a normal exit, so a child ended by a signal
            // counts as a failure.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// A child inherits only the thread that forked, so a lock held by the churning thread at that
// moment would have no owner left to release it. The child therefore both logs and adds a sink; if
// either call hangs, the parent's wait runs out.
TEST_F(logger_test, child_can_log_after_forking_amid_sink_changes)
{
#if defined(__SANITIZE_ADDRESS__)
    // This toolchain's AddressSanitizer allocator takes no lock around fork, so
    // a child forked while another thread allocates can hang inside malloc
    // before reaching any of our code.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe under concurrent allocation";
#endif
    base::logger_registry::add(std::make_shared<recording_sink>("steady"));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            base::logger_registry::add(std::make_shared<recording_sink>("transient"));
            base::logger_registry::remove("transient");
        }
    });
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            base::log_info("l", "in child {}", i);
            base::logger_registry::add(std::make_shared<recording_sink>("child"));
            ::_exit(0);
        }
        if (pid < 0 || !child_exits_cleanly(pid)) {
            // Records the failure and leaves the loop rather than returning, because the churning
            // thread must still be stopped and joined: destroying a joinable std::thread ends the
            // process.
            ADD_FAILURE() << "fork " << i << (pid < 0 ? " failed" : ": the child did not exit cleanly");
            break;
        }
    }
    stop = true;
    churn.join();
}

} // namespace
