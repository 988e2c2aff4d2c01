/*
 * Tests that the priority of a read can still change after it was requested, for whole chunks,
 * linked objects and rows. A `queued_reader` turns reads into tasks of a one-thread queue and logs
 * the order in which they start. A typical test closes the gate, makes requests, changes a
 * priority, opens the gate, waits for the answers and compares the logged order. The gate must
 * close before the first request, or a read could start before its priority is changed. Where a
 * priority reaches a read from another thread, the test waits until `watched_read` has reported
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/impl/holder.hpp"
#include "async/promise.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "support/eventually.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/former_fixtures.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

// A read's promise that tells `seen` every priority given to it. A reader
// moves a read it has handed on only once it holds the read's promise, so
// a test waits for the move before it lets the reads run.
template <typename Seen>
class watched_read {
public:
    watched_read(async::promise<base::read_buffer> work, Seen seen) : work_(std::move(work)), seen_(std::move(seen)) {}

    bool cancel() { return work_.cancel(); }
    float progress() { return work_.progress(); }
    void set_priority(std::int32_t priority)
    {
        // The queue is told first and `seen_` second. A test woken by `seen_` may open the gate at
        // once, so the new priority must already be in place by then.
        work_.set_priority(priority);
        seen_(priority);
    }
    bool is_cancelled() { return work_.is_cancelled(); }
    bool has_exception() { return work_.has_exception(); }
    bool is_ready() { return work_.is_ready(); }
    base::read_buffer get() { return work_.get(); }
    void then(async::impl::continuation_record<base::read_buffer> record) { work_.holder()->then(std::move(record)); }
    void set_cleanup(async::impl::cleanup_function cleanup) { work_.set_cleanup(std::move(cleanup)); }
    bool has_cleanup() { return work_.has_cleanup(); }

private:
    async::promise<base::read_buffer> work_;
    Seen seen_;
};

// Serves every read as a task of its own one-thread queue at the read's
// priority and records the order in which the reads run. While the gate is
// closed the queue's thread waits, so that the reads queue up and the
// queue's order, priorities included, decides which runs first.
class queued_reader : public storage::forwarding_reader {
public:
    explicit queued_reader(std::shared_ptr<storage::reader> inner) : forwarding_reader(std::move(inner)), queue_(1) {}

    // Lets the queue's thread go if a test ended with the gate still closed, for instance after a
    // failed assertion.
    ~queued_reader() override { open_gate(); }

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            std::lock_guard lock(mutex_);
            // Recorded under the lock because tests poll this map from their own thread. A later
            // read of the same path replaces the entry.
            priorities_[path] = options.priority;
        }
        // Counts reads handed to this reader, not reads run, so a read still waiting behind the
        // gate is included.
        ++reads_;
        auto read = async::run_on_bg_queue(
            queue_,
            [this, path, range] {
                {
                    // Runs on the queue's thread when the task starts, so `order_` holds the order
                    // of execution and not the order of the requests.
                    std::lock_guard lock(mutex_);
                    order_.push_back(path);
                }
                // The inner read gets default options, as the queue alone is meant to decide the
                // order. Blocking here keeps the single thread busy until the read ends, so reads
                // run strictly one after another; the time limit turns a stuck read into an error
                // instead of a hang.
                auto read = async::to_std_future(forwarding_reader::get(path, range, {}));
                if (read.wait_for(test_support::eventually_limit) != std::future_status::ready) {
                    throw std::runtime_error("read timed out");
                }
                return read.get();
            },
            options.priority);
        // Holds a plain `this`, so the reader must outlive the promises it returns. The path is
        // copied because the caller's string may be gone by the time a priority is set.
        const auto seen = [this, path](std::int32_t priority) {
            std::lock_guard lock(mutex_);
            priorities_[path] = priority;
        };
        // Puts the watcher between the caller and the queue's promise: a priority set on the
        // returned promise passes through `watched_read::set_priority`.
        return async::promise<base::read_buffer>(
            std::make_unique<async::impl::concrete_holder_<base::read_buffer, watched_read<decltype(seen)>>>(
                std::move(read), seen));
    }

    // Waits (boundedly) until the read of `path` has been handed on and
    // given `priority`.
    void wait_for_priority(const std::string& path, std::int32_t priority) const
    {
        // Polled repeatedly, so the lock is taken for each look and not for the whole wait, which
        // would block the threads that record priorities.
        const auto given = [&] {
            std::lock_guard lock(mutex_);
            const auto found = priorities_.find(path);
            return found != priorities_.end() && found->second == priority;
        };
        // A fatal assertion leaves just this function. The calling test goes on after a failure
        // here, with the failure recorded.
        ASSERT_TRUE(test_support::eventually(given)) << path << " never read at priority " << priority;
    }

    // Occupies the queue's thread until `open_gate`; returns once it does.
    void close_gate()
    {
        std::promise<void> started;
        auto running = started.get_future();
        // The gate is itself a task, queued at a very high priority so that it goes ahead of
        // reads. Its wait for `opened_` is bounded, so a gate left closed delays the queue but
        // cannot block it forever.
        gate_ = async::run_on_bg_queue(
            queue_,
            [this, &started] {
                started.set_value();
                (void)opened_.wait_for(test_support::eventually_limit);
                return 0;
            },
            2147483647);
        // Without this wait the gate task could still be queued when the test makes its first
        // request, and that read might run before the gate holds the thread.
        ASSERT_EQ(running.wait_for(test_support::eventually_limit), std::future_status::ready);
    }

    void open_gate()
    {
        // Setting a promise twice throws, and the destructor calls this again after a test has
        // opened the gate. The gate opens once for good: a later `close_gate` would not hold the
        // thread. The flag has no lock, so calls must not overlap.
        if (!gate_opened_) {
            gate_opened_ = true;
            opening_.set_value();
        }
    }

    // Waits (boundedly) until `count` reads have been handed to the reader:
    // a linked object's read is handed on only once its link is known.
    void wait_for_reads(int count) const
    {
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (reads_ < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        // Checks for equality, so a surplus read seen by now fails as well as a missing one.
        ASSERT_EQ(reads_.load(), count);
    }

    std::vector<std::string> order() const
    {
        // Returns a copy made under the lock, as the queue's thread may be appending meanwhile.
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    async::bg_queue queue_;
    std::promise<void> opening_;
    // Initialised from `opening_`, which therefore has to be declared before it.
    std::shared_future<void> opened_ = opening_.get_future().share();
    bool gate_opened_ = false;
    async::promise<int> gate_;
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    // The priority last given to each path, whether with the read or by a later change.
    std::map<std::string, std::int32_t> priorities_;
    std::atomic<int> reads_{0};
};

// Waits (boundedly) for `count` answers counted by `answered`.
void wait_answers(const std::atomic<int>& answered, int count)
{
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (answered < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // Equality also catches a request that has been answered twice by this time.
    ASSERT_EQ(answered.load(), count);
}

struct priority_case {
    const char* name;
    std::int32_t later; // the priority of the second request of "a"
    std::vector<std::string> order;
};

// In both cases "a" is first requested at 10 and "b" at 20. A second request of "a" at 30 raises
// it above 20, so "a" runs first; one at 5 must not win over the 10 already given, so "b" stays
// ahead.
const std::vector<priority_case> priority_cases = {
    {"a later higher request moves the read ahead", 30, {"a", "b"}},
    {"a later lower request leaves it behind", 5, {"b", "a"}},
};

TEST(read_priority, a_request_joining_a_whole_chunk_read_moves_it_to_a_higher_priority)
{
    for (const auto& c : priority_cases) {
        SCOPED_TRACE(c.name);
        memory_dataset d("priority-whole");
        for (const char* name : {"a", "b"}) {
            // The stored value is the character code of the chunk's name, so an answer shows which
            // chunk it came from.
            d.put(std::string("t/chunks/") + name, former_writer::plain_chunk({int32_sample(name[0])}));
        }
        const auto reader = std::make_shared<queued_reader>(d.reader());
        vek::chunk_cache cache;
        std::atomic<int> answered{0};
        std::mutex mutex;
        std::vector<std::int32_t> values;
        const auto request = [&](const char* name, std::int32_t priority) {
            cache.request(
                reader, std::string("t/chunks/") + name, {1, 6, 0, 0},
                [&](std::shared_ptr<const vek::decoded_chunk> chunk, std::exception_ptr error) {
                    EXPECT_FALSE(error);
                    if (chunk) {
                        std::int32_t v = 0;
                        // Copied byte by byte, since the sample's bytes need not be aligned for an
                        // int32.
                        std::memcpy(&v, chunk->sample_span(0).data(), 4);
                        std::lock_guard lock(mutex);
                        values.push_back(v);
                    }
                    // Raised after the value is stored, so once `wait_answers` has seen the full
                    // count the test can read `values` without the mutex.
                    ++answered;
                },
                priority);
        };
        reader->close_gate();
        request("a", 10);
        request("b", 20);
        request("a", c.later);
        reader->open_gate();
        // Three answers from two reads: the second request of "a" shares the read that is already
        // queued.
        wait_answers(answered, 3);
        EXPECT_EQ(reader->order(), (std::vector<std::string>{"t/chunks/" + c.order[0], "t/chunks/" + c.order[1]}));
        // One read per chunk, its value for both requests of "a".
        EXPECT_EQ(std::count(values.begin(), values.end(), 'a'), 2);
        EXPECT_EQ(std::count(values.begin(), values.end(), 'b'), 1);
    }
}

TEST(read_priority, the_owner_of_a_request_sets_the_priority_of_the_whole_read_under_way)
{
    memory_dataset d("priority-set");
    for (const char* name : {"a", "b"}) {
        d.put(std::string("t/chunks/") + name, former_writer::plain_chunk({int32_sample(name[0])}));
    }
    const auto reader = std::make_shared<queued_reader>(d.reader());
    vek::chunk_cache cache;
    std::atomic<int> answered{0};
    const auto count = [&](std::shared_ptr<const vek::decoded_chunk>, std::exception_ptr) { ++answered; };
    reader->close_gate();
    cache.request(reader, "t/chunks/a", {1, 6, 0, 0}, count, 30);
    cache.request(reader, "t/chunks/b", {1, 6, 0, 0}, count, 20);
    // Lowered below "b": set, unlike a joining request, may lower it.
    cache.set_read_priority("t/chunks/a", 1);
    // No read of this path is under way, so the call must leave the order of the other two alone.
    cache.set_read_priority("t/chunks/none", 99);
    reader->open_gate();
    wait_answers(answered, 2);
    EXPECT_EQ(reader->order(), (std::vector<std::string>{"t/chunks/b", "t/chunks/a"}));
}

// A link tensor "files" of two rows whose links name the objects "a" and
// "b" of a store of their own, read through the queued reader that the link
// factory hands out.
struct linked_tensor {
    memory_dataset objects{"priority-objects"};
    std::shared_ptr<queued_reader> links;
    memory_dataset stored{"priority-links"};
    std::shared_ptr<vek::dataset> ds;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::shared_ptr<const vek::tensor_reader> tensor;
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> got;
    // Declared last and so destroyed first, while the counter, mutex and list that the callbacks
    // write to still exist.
    std::vector<std::unique_ptr<vek::tensor_reader::sample_request>> requests;

    linked_tensor()
    {
        objects.put("a", std::string("object a"));
        objects.put("b", std::string("object b"));
        links = std::make_shared<queued_reader>(objects.reader());
        stored.put("dataset_meta.json", R"({"tensors": ["files"]})");
        stored.put("files/tensor_meta.json", R"({"htype": "generic", "dtype": "str", "length": 2, "is_link": true})");
        // The pair gives a chunk's id and its last row: chunk 1 ends at row 1 and so holds both
        // rows.
        stored.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
        stored.put("files/creds_index/unsharded", former_writer::creds_index("1.0", {{0, 1}}));
        stored.put("files/chunks/1", former_writer::plain_chunk({{{1}, text_bytes("a")}, {{1}, text_bytes("b")}}));
        ds = vek::dataset::make(stored.reader());
        // Answers at once with the same queued reader, whatever arguments it is given, so the
        // reads of both objects meet in one queue.
        ds->use_links_factory(
            [r = links](const std::string&, const std::string&, client::links_callback done) { done(r, nullptr); });
        checkpoint = checkout(ds);
        auto [opened, error] = open_tensor(checkpoint, "files");
        EXPECT_FALSE(error);
        // Stays null if opening failed. A constructor cannot use fatal assertions, so the tests
        // check `tensor` themselves before using it.
        tensor = std::move(opened);
    }

    void request(std::int64_t row, std::int32_t priority)
    {
        requests.push_back(tensor->request_sample(
            row, priority, [this](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr e) {
                EXPECT_FALSE(e);
                std::lock_guard lock(mutex);
                got.emplace_back(bytes.as_string_view());
                ++answered;
            }));
    }
};

TEST(read_priority, a_request_joining_a_linked_objects_read_moves_it_to_a_higher_priority)
{
    for (const auto& c : priority_cases) {
        SCOPED_TRACE(c.name);
        linked_tensor t;
        ASSERT_TRUE(t.tensor);
        t.links->close_gate();
        t.request(0, 10);
        t.request(1, 20);
        // Both object reads must have reached the reader before row 0 is requested again;
        // otherwise there would be no read under way to join.
        t.links->wait_for_reads(2);
        t.request(0, c.later);
        // With 10 and 30 this waits for 30, the sign that the joining request has moved the read.
        // With 10 and 5 it expects 10, the priority the read came with, since a lower request must
        // not reduce it.
        t.links->wait_for_priority("a", std::max(10, c.later));
        t.links->open_gate();
        wait_answers(t.answered, 3);
        EXPECT_EQ(t.links->order(), (std::vector<std::string>{c.order[0], c.order[1]}));
        EXPECT_EQ(std::count(t.got.begin(), t.got.end(), "object a"), 2);
        EXPECT_EQ(std::count(t.got.begin(), t.got.end(), "object b"), 1);
    }
}

TEST(read_priority, a_linked_objects_fetch_takes_the_priority_given_for_its_row)
{
    linked_tensor t;
    ASSERT_TRUE(t.tensor);
    t.links->close_gate();
    t.request(0, 30);
    t.request(1, 20);
    t.links->wait_for_reads(2);
    t.tensor->set_row_read_priority(0, 1);
    // The gate stays closed until the change has arrived. Row 0 links "a", which drops from 30 to
    // 1 and so falls behind "b" at 20.
    t.links->wait_for_priority("a", 1);
    t.links->open_gate();
    wait_answers(t.answered, 2);
    EXPECT_EQ(t.links->order(), (std::vector<std::string>{"b", "a"}));
}

TEST(read_priority, requests_at_many_priorities_from_several_threads_join_reads_as_they_end)
{
    memory_dataset d("priority-threads");
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const auto& name : names) {
        d.put("t/chunks/" + name, former_writer::plain_chunk({int32_sample(name[0])}));
    }
    const auto reader = std::make_shared<queued_reader>(d.reader());
    // `close_gate` is not called in this test, so reads run as they come.
    reader->open_gate();
    // Without a budget every chunk is read again once idle, so requests
    // join reads, raise them and see them end all the time.
    vek::chunk_cache cache(0);
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    constexpr int per_thread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Spreads the threads over the chunks while making them overlap: at i = 0 threads
                // 0 to 3 ask for "a", "b", "c" and "a".
                const auto& name = names[static_cast<std::size_t>((t + i) % 3)];
                cache.request(
                    reader, "t/chunks/" + name, {1, 6, 0, 0},
                    [&, expected = static_cast<std::int32_t>(name[0])](std::shared_ptr<const vek::decoded_chunk> chunk,
                                                                       std::exception_ptr error) {
                        // No chunk holds 0, so a failed or missing chunk leaves a value that
                        // counts as wrong.
                        std::int32_t v = 0;
                        if (!error && chunk) {
                            std::memcpy(&v, chunk->sample_span(0).data(), 4);
                        }
                        if (v != expected) {
                            ++wrong;
                        }
                        ++answered;
                    },
                    (t * 7919 + i * 104729) % 1000000);
                // Every tenth request also sets a priority directly, which may lower the read or
                // find it already ended.
                if (i % 10 == 0) {
                    cache.set_read_priority("t/chunks/" + name, i);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads with 150 requests each make 600 answers. `wrong` is raised before `answered`, so
    // it is final once the count is reached.
    wait_answers(answered, 4 * per_thread);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

TEST(read_priority, a_rows_reads_under_way_take_the_priority_given_for_the_row)
{
    // Rows 0-1 in chunk "a", rows 2-3 in chunk "b", both compressed and so
    // read whole.
    memory_dataset d("priority-rows");
    d.put("dataset_meta.json", R"({"tensors": ["ids"]})");
    d.put("ids/tensor_meta.json", R"({"htype": "generic", "dtype": "int32", "length": 4, "min_shape": [1],
        "max_shape": [1], "chunk_compression": "zlib"})");
    // The pairs again give id and last row: 0xa ends at row 1 and 0xb at row 3. The ids appear in
    // hexadecimal as the chunk file names "a" and "b".
    d.put("ids/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{0xa, 1}, {0xb, 3}}));
    d.put("ids/chunks/a", former_writer::zlib_chunk({int32_sample(0), int32_sample(1)}));
    d.put("ids/chunks/b", former_writer::zlib_chunk({int32_sample(2), int32_sample(3)}));
    // This reader serves the whole dataset, so the metadata and index reads pass through its queue
    // too.
    const auto reader = std::make_shared<queued_reader>(d.reader());
    const auto ds = vek::dataset::make(reader);
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "ids");
    ASSERT_FALSE(error);

    std::atomic<int> answered{0};
    std::vector<std::unique_ptr<vek::tensor_reader::sample_request>> requests;
    const auto request = [&](std::int64_t row, std::int32_t priority) {
        requests.push_back(tensor->request_sample(
            row, priority, [&, row](base::read_buffer bytes, std::vector<std::uint32_t>, std::exception_ptr e) {
                EXPECT_FALSE(e);
                // Starts at a value that matches no row, so an answer of the wrong size fails the
                // comparison below.
                std::int32_t v = -1;
                if (bytes.size() == 4) {
                    std::memcpy(&v, bytes.data(), 4);
                }
                EXPECT_EQ(v, row);
                ++answered;
            }));
    };
    // Closed only after the tensor is open, because the reads needed to open it would otherwise
    // wait behind the gate.
    reader->close_gate();
    request(1, 30);
    request(2, 20);
    // Row 0 lies in chunk "a": lowering it moves the read of row 1 too.
    tensor->set_row_read_priority(0, 1);
    tensor->set_row_read_priority(7, 99); // outside the tensor: nothing
    reader->open_gate();
    wait_answers(answered, 2);
    const auto order = reader->order();
    // Guards the `end() - 2` below, which needs at least two entries.
    ASSERT_GE(order.size(), 2u);
    // The log starts with the reads made to open the dataset, so just the last two entries, the
    // chunk reads, are compared.
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
              (std::vector<std::string>{"ids/chunks/b", "ids/chunks/a"}));
}

} // namespace
