/*
 * Tests fork hooks by forking for real and comparing what the handlers wrote in the parent and in
 * the child. The handlers append to an event_log that belongs to the test; after the fork each
 * process has its own copy, and fork_and_collect brings the child's copy back through a pipe. The
 * tests keep the owning shared_ptr themselves, since registration does not keep a handler alive.
 * They cover hook order, dropped handlers, registration from inside a hook, and a handler whose
 * owner lets go during the fork.
 */
#include "base/atfork_handler.hpp"

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// What the handlers of one test did, in order.
struct event_log {
    // Held just for the length of one call, so a hook that logs before the fork leaves it unlocked
    // and the child can lock its copy in joined().
    std::mutex mutex;
    std::vector<std::string> events;

    void add(std::string e)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::string joined()
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& e : events) {
            out += e + ";";
        }
        return out;
    }
};

// Returns a state built from its own name and logs the state it gets back, so a state handed to
// the wrong handler shows up in the text. The log is held by reference and must outlive the
// handler.
class recording_handler : public base::atfork_handler {
public:
    recording_handler(std::string name, event_log& log) : name_(std::move(name)), log_(log) {}

    std::any prepare() override
    {
        log_.add("prepare " + name_);
        return name_ + "-state";
    }
    // The any_cast throws std::bad_any_cast if the state arrives empty or with another type.
    void parent(std::any state) override { log_.add("parent " + name_ + " " + std::any_cast<std::string>(state)); }
    void child(std::any state) override { log_.add("child " + name_ + " " + std::any_cast<std::string>(state)); }

private:
    std::string name_;
    event_log& log_;
};

// The caller has to keep the returned pointer: once it goes, the registered handler is gone too.
std::shared_ptr<recording_handler> make_registered(const std::string& name, event_log& log)
{
    auto handler = std::make_shared<recording_handler>(name, log);
    base::register_atfork_handler(handler);
    return handler;
}

// Forks; the child sends its event log back through a pipe and leaves with
// _exit. Returns the child's log.
std::string fork_and_collect(event_log& log)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child hooks have run by the time fork returns here, so the text holds the prepare
        // entries copied from the parent followed by the child's own.
        const std::string text = log.joined();
        std::size_t written = 0;
        // A write may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped. A failed write leaves with a nonzero status, which the parent reports.
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                ::_exit(2);
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    EXPECT_GT(pid, 0);
    std::string child_text;
    char buf[512];
    ssize_t n;
    // Reads until end of file, which needs every write end closed: the parent's own, closed above,
    // and the child's, closed by its exit. Reading before waitpid also keeps a child with more
    // text than the pipe holds from blocking forever.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        child_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return child_text;
}

TEST(atfork_handler_test, prepare_newest_first_then_resume_oldest_first_with_own_state)
{
    event_log log;
    auto first = make_registered("first", log);
    auto second = make_registered("second", log);
    auto third = make_registered("third", log);

    const std::string child = fork_and_collect(log);

    // Both logs start with this part because prepare runs before the processes split.
    const std::string prepared = "prepare third;prepare second;prepare first;";
    EXPECT_EQ(log.joined(), prepared + "parent first first-state;parent second second-state;parent third third-state;");
    EXPECT_EQ(child, prepared + "child first first-state;child second second-state;child third third-state;");
}

TEST(atfork_handler_test, destroyed_handler_is_skipped_and_pruned)
{
    event_log log;
    auto kept = make_registered("kept", log);
    auto gone = make_registered("gone", log);
    gone.reset();

    const std::string child = fork_and_collect(log);
    EXPECT_EQ(log.joined(), "prepare kept;parent kept kept-state;");
    EXPECT_EQ(child, "prepare kept;child kept kept-state;");

    // The count still includes the expired entry of the dropped handler. One entry out and one in
    // leaves it equal; without pruning it would be one higher.
    const auto before = base::impl::atfork_registry_size();
    auto another = make_registered("another", log);
    // The expired reference went away as the new one came in.
    EXPECT_EQ(base::impl::atfork_registry_size(), before);
}

TEST(atfork_handler_test, registration_never_extends_a_handlers_life)
{
    event_log log;
    auto handler = make_registered("h", log);
    // The weak pointer watches the handler without owning it, so a strong reference kept by the
    // registry would show as not expired.
    std::weak_ptr<recording_handler> weak = handler;
    handler.reset();
    EXPECT_TRUE(weak.expired());
}

// A handler that registers another from its own prepare hook must not deadlock.
class registering_handler : public base::atfork_handler {
public:
    explicit registering_handler(event_log& log) : log_(log) {}
    std::any prepare() override
    {
        // Registers while the fork is running the prepare hooks. The member keeps the late handler
        // alive past this call, so its absence from the log means it was not called, not that it
        // had died.
        late_ = std::make_shared<recording_handler>("late", log_);
        base::register_atfork_handler(late_);
        log_.add("prepare registering");
        return {};
    }
    // An empty state from prepare must come back empty; a value here would belong to some other
    // handler.
    void parent(std::any state) override { log_.add(state.has_value() ? "parent with value" : "parent registering"); }

private:
    event_log& log_;
    std::shared_ptr<recording_handler> late_;
};

TEST(atfork_handler_test, handler_may_register_from_its_hook)
{
    event_log log;
    auto handler = std::make_shared<registering_handler>(log);
    base::register_atfork_handler(handler);

    fork_and_collect(log);
    // The late handler joins from the next fork on.
    EXPECT_EQ(log.joined(), "prepare registering;parent registering;");
}

// A handler whose only other owner lets go during the fork: its last
// reference is the one the fork hooks hold. Its destructor must not run on the
// forking thread, which may hold locks (the interpreter lock, for one) that
// the destructor's own waits need.
class released_during_fork : public base::atfork_handler {
public:
    released_during_fork(std::shared_ptr<released_during_fork>& owner, std::atomic<bool>& ended_on_forking_thread,
                         std::atomic<bool>& ended, std::thread::id forking_thread)
        : owner_(owner)
        , ended_on_forking_thread_(ended_on_forking_thread)
        , ended_(ended)
        , forking_thread_(forking_thread)
    {
    }
    ~released_during_fork() override
    {
        // The thread is recorded before ended is set, because the test polls ended and then reads
        // this flag.
        ended_on_forking_thread_ = std::this_thread::get_id() == forking_thread_;
        ended_ = true;
    }
    std::any prepare() override
    {
        // Drops the test's reference while this very object is running, so the caller must hold
        // its own until the hooks are done.
        owner_.reset();
        return {};
    }

private:
    std::shared_ptr<released_during_fork>& owner_;
    std::atomic<bool>& ended_on_forking_thread_;
    std::atomic<bool>& ended_;
    std::thread::id forking_thread_;
};

TEST(atfork_handler_test, a_handler_released_during_the_fork_ends_off_the_forking_thread)
{
    event_log log;
    // Starts as true so that a destructor that does not run cannot pass for one that ran
    // elsewhere.
    std::atomic<bool> on_forking_thread{true};
    std::atomic<bool> ended{false};
    std::shared_ptr<released_during_fork> owner;
    // The constructor merely binds a reference to owner, which is still null then and is filled by
    // this assignment.
    owner = std::make_shared<released_during_fork>(owner, on_forking_thread, ended, std::this_thread::get_id());
    base::register_atfork_handler(owner);

    fork_and_collect(log);
    EXPECT_EQ(owner, nullptr);
    // The destructor runs on another thread at a time of its own, so wait up to 500 times 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(on_forking_thread);
}

} // namespace
