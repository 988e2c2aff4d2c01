#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/linked/link_storage_provider.hpp"
#include "support/eventually.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/gated_reader.hpp"
#include "vek/request_revocation.hpp"
#include "vek/sample_chunk.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

std::vector<sample> samples_of(std::uint8_t seed, std::size_t count, std::size_t size)
{
    return patterned_samples(seed, count, size, 7, 3);
}

// One uint8 tensor "b" of 30 rows of 10000 bytes in one chunk read sample by
// sample, and one "w" of 4 rows in a chunk read whole.
struct revocation_fixture {
    memory_dataset d{"revoke"};
    std::vector<sample> written = samples_of(7, 30, 10000);
    std::vector<sample> small = samples_of(40, 4, 6);
    std::shared_ptr<gated_reader> gate;
    std::shared_ptr<vek::dataset> ds;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::shared_ptr<const vek::tensor_reader> tensor;
    std::shared_ptr<const vek::tensor_reader> whole;

    revocation_fixture()
    {
        d.put("dataset_meta.json", R"({"tensors": ["b", "w"]})");
        d.put("b/tensor_meta.json", R"({"dtype": "uint8", "length": 30, "min_shape": [10000], "max_shape": [10000]})");
        d.put("b/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 29}}));
        d.put("b/chunks/1", former_writer::plain_chunk(written));
        d.put("w/tensor_meta.json", R"({"dtype": "uint8", "length": 4, "min_shape": [6], "max_shape": [6],
            "chunk_compression": "lz4"})");
        d.put("w/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{2, 3}}));
        d.put("w/chunks/2", former_writer::lz4_chunk(small));
        gate = std::make_shared<gated_reader>(d.reader());
        ds = vek::dataset::make(gate);
        checkpoint = checkout(ds);
        tensor = open_tensor(checkpoint, "b").first;
        whole = open_tensor(checkpoint, "w").first;
    }

    std::shared_ptr<vek::sample_chunk> chunk() const { return ds->chunks().sample_chunk_at(gate, "b/chunks/1", 30); }
};

struct answer_box {
    std::promise<read_sample> promise;
    std::atomic<int> calls{0};
};

vek::tensor_reader::sample_callback into(const std::shared_ptr<answer_box>& box)
{
    return [box](base::read_buffer b, std::vector<std::uint32_t> shape, std::exception_ptr e) {
        if (box->calls++ == 0) {
            box->promise.set_value({bytes(b.begin(), b.end()), std::move(shape), e});
        }
    };
}

read_sample wait(const std::shared_ptr<answer_box>& box)
{
    auto f = box->promise.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(request_revocation, a_request_revoked_before_its_read_ends_is_never_answered_and_gives_its_reference_back)
{
    revocation_fixture f;
    f.gate->close();
    auto box = std::make_shared<answer_box>();
    f.tensor->request_sample_data(3, 0, {}, into(box));
    f.gate->wait_held(1);
    // The chunk lists its read right after making it, on the thread that made it.
    EXPECT_TRUE(
        test_support::eventually([&] { return f.tensor->registered_requests() >= 1 && f.chunk()->references() >= 1; }));
    EXPECT_EQ(f.chunk()->references(), 1u);
    EXPECT_EQ(f.tensor->registered_requests(), 1u);

    f.tensor->revoke_sample_request(3, 0);
    EXPECT_EQ(f.tensor->registered_requests(), 0u);
    EXPECT_EQ(f.chunk()->references(), 0u);
    // With no waiter left, the chunk's read is not kept in flight: it is
    // cancelled at once or as soon as the thread that made it holds its
    // promise.
    EXPECT_TRUE(test_support::eventually([&] { return f.gate->cancelled_reads() >= 1; }));
    EXPECT_EQ(f.gate->cancelled_reads(), 1u);
    f.gate->open();
    EXPECT_EQ(box->calls.load(), 0);

    // A later request reads the sample anew and gets what was written.
    auto again = std::make_shared<answer_box>();
    const auto token = f.tensor->request_sample_data(3, 0, {}, into(again));
    const auto got = wait(again);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, f.written[3].data);
    EXPECT_EQ(got.shape, std::vector<std::uint32_t>{10000});
    // Answered, it keeps its reference until revoked.
    EXPECT_EQ(f.chunk()->references(), 1u);
    f.tensor->revoke_sample_request(3, 0, token);
    EXPECT_EQ(f.chunk()->references(), 0u);
    EXPECT_TRUE(f.chunk()->idle());
}

TEST(request_revocation, revoking_one_of_two_requests_of_a_sample_leaves_the_other_answered)
{
    revocation_fixture f;
    f.gate->close();
    auto kept = std::make_shared<answer_box>();
    auto dropped = std::make_shared<answer_box>();
    const auto kept_token = f.tensor->request_sample_data(5, 0, {}, into(kept));
    const auto dropped_token = f.tensor->request_sample_data(5, 0, {}, into(dropped));
    f.tensor->revoke_sample_request(5, 0, dropped_token);
    EXPECT_EQ(f.chunk()->references(), 1u);
    f.gate->wait_held(1);
    EXPECT_EQ(f.gate->cancelled_reads(), 0u); // the other request still waits for it
    f.gate->open();
    EXPECT_EQ(wait(kept).data, f.written[5].data);
    EXPECT_EQ(dropped->calls.load(), 0);
    // Revoking a request twice, or one never made, does nothing.
    f.tensor->revoke_sample_request(5, 0, dropped_token);
    f.tensor->revoke_sample_request(6, 0);
    EXPECT_EQ(f.chunk()->references(), 1u);
    // Token 0 revokes the oldest request of the sample.
    f.tensor->revoke_sample_request(5, 0);
    EXPECT_EQ(f.chunk()->references(), 0u);
    f.tensor->revoke_sample_request(5, 0, kept_token);
    EXPECT_EQ(f.tensor->registered_requests(), 0u);
}

TEST(request_revocation, a_priority_change_reaches_the_reads_the_request_waits_for)
{
    revocation_fixture f;
    f.gate->close(true);
    auto box = std::make_shared<answer_box>();
    f.tensor->request_sample_data(12, 0, storage::fetch_options{5, 0}, into(box));
    f.gate->wait_held(1); // the header, read at the request's priority
    f.tensor->set_sample_request_priority(12, 9);
    // Another sample's priority moves nothing of this one.
    f.tensor->set_sample_request_priority(13, 3);
    f.gate->open();
    EXPECT_EQ(wait(box).data, f.written[12].data);
    // The sample's range was read at the new priority.
    EXPECT_EQ(f.gate->priorities(), (std::vector<std::int32_t>{5, 9}));
}

TEST(request_revocation, a_request_of_a_whole_chunk_holds_it_until_revoked)
{
    revocation_fixture f;
    auto box = std::make_shared<answer_box>();
    const auto token = f.whole->request_sample_data(2, 0, {}, into(box));
    const auto got = wait(box);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, f.small[2].data);
    EXPECT_EQ(f.whole->registered_requests(), 1u);
    f.whole->revoke_sample_request(2, 0, token);
    EXPECT_EQ(f.whole->registered_requests(), 0u);
}

// Requests that wait for the read of a whole chunk: revoked while the read
// is in flight, the read is cancelled and nothing is answered; made again,
// they read the chunk anew and get what was written.
TEST(request_revocation, revoking_the_last_request_of_a_whole_read_cancels_it)
{
    struct case_ {
        const char* name;
        bool range;
        bool partial_tensor; // "b": its samples are read sample by sample, its ranges whole
        std::int64_t first;
        std::int64_t end;
    };
    for (const auto& c : {case_{"a sample", false, false, 2, 3}, case_{"a range", true, false, 0, 4},
                          case_{"a range of a chunk read sample by sample", true, true, 2, 9}}) {
        SCOPED_TRACE(c.name);
        revocation_fixture f;
        const auto& tensor = c.partial_tensor ? f.tensor : f.whole;
        const auto& expected = c.partial_tensor ? f.written : f.small;
        const auto request = [&](const std::shared_ptr<std::atomic<int>>& calls,
                                 std::shared_ptr<std::promise<std::vector<bytes>>> rows) {
            if (!c.range) {
                return tensor->request_sample_data(
                    c.first, 0, {},
                    [calls, rows](base::read_buffer b, std::vector<std::uint32_t>, std::exception_ptr e) {
                        EXPECT_FALSE(e);
                        if ((*calls)++ == 0) {
                            rows->set_value({bytes(b.begin(), b.end())});
                        }
                    });
            }
            return vek::request_range(
                tensor, c.first, c.end,
                [calls, rows, &c](std::shared_ptr<const vek::loaded_range> r, std::exception_ptr e) {
                    EXPECT_FALSE(e);
                    std::vector<bytes> out;
                    for (auto row = c.first; r && row < c.end; ++row) {
                        const auto b = r->sample(row);
                        out.emplace_back(b.begin(), b.end());
                    }
                    if ((*calls)++ == 0) {
                        rows->set_value(std::move(out));
                    }
                });
        };
        const auto revoke = [&](vek::tensor_reader::request_token token) {
            if (c.range) {
                tensor->revoke_range_request(c.first, c.end, token);
            } else {
                tensor->revoke_sample_request(c.first, 0, token);
            }
        };

        f.gate->close(true);
        auto dropped = std::make_shared<std::atomic<int>>(0);
        const auto token = request(dropped, std::make_shared<std::promise<std::vector<bytes>>>());
        f.gate->wait_held(1);
        revoke(token);
        EXPECT_EQ(f.gate->cancelled_reads(), 1u);
        EXPECT_EQ(tensor->registered_requests(), 0u);
        f.gate->open();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(dropped->load(), 0);
        EXPECT_EQ(f.ds->chunks().used_bytes(), 0u);

        auto calls = std::make_shared<std::atomic<int>>(0);
        auto rows = std::make_shared<std::promise<std::vector<bytes>>>();
        auto got = rows->get_future();
        const auto again = request(calls, rows);
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        const auto values = got.get();
        ASSERT_EQ(values.size(), static_cast<std::size_t>(c.end - c.first));
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i], expected[static_cast<std::size_t>(c.first) + i].data);
        }
        EXPECT_GT(f.ds->chunks().used_bytes(), 0u);
        revoke(again);
        EXPECT_EQ(tensor->registered_requests(), 0u);
    }
}

TEST(request_revocation, revoking_one_of_two_requests_of_a_whole_chunk_leaves_the_read_to_the_other)
{
    revocation_fixture f;
    f.gate->close(true);
    auto kept = std::make_shared<answer_box>();
    auto dropped = std::make_shared<answer_box>();
    // One request of the chunk's row 1, one of its row 3.
    const auto dropped_token = f.whole->request_sample_data(1, 0, {}, into(dropped));
    const auto kept_token = f.whole->request_sample_data(3, 0, {}, into(kept));
    f.gate->wait_held(1);
    f.whole->revoke_sample_request(1, 0, dropped_token);
    EXPECT_EQ(f.gate->cancelled_reads(), 0u);
    f.gate->open();
    const auto got = wait(kept);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, f.small[3].data);
    EXPECT_EQ(dropped->calls.load(), 0);
    EXPECT_EQ(f.gate->priorities().size(), 1u);
    f.whole->revoke_sample_request(3, 0, kept_token);
    EXPECT_EQ(f.whole->registered_requests(), 0u);
}

// Serves linked objects by name, holding every read until `answer`.
class held_objects : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range, storage::fetch_options) override
    {
        auto [handle, result] = async::make_promise_handle<base::read_buffer>();
        std::lock_guard lock(mutex_);
        held_.emplace_back(path, std::move(handle));
        ++reads_;
        return std::move(result);
    }

    // Waits (boundedly) until `count` reads have been made in all.
    void wait_reads(std::size_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (reads() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(reads(), count);
    }
    std::size_t reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Waits (boundedly) until `count` of the reads held are cancelled: a
    // revoke that comes before the fetch has taken its read cancels it as
    // soon as it does, on the fetching thread.
    void wait_cancelled(std::size_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (cancelled() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(cancelled(), count);
    }
    std::size_t cancelled() const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : held_) {
            n += r.second.is_cancelled() ? 1 : 0;
        }
        return n;
    }
    // Answers the reads held, each with the object "<path> object".
    void answer()
    {
        std::vector<std::pair<std::string, async::handle_base<base::read_buffer>>> reads;
        {
            std::lock_guard lock(mutex_);
            reads = std::move(held_);
            held_.clear();
        }
        for (auto& [path, handle] : reads) {
            if (!handle.is_cancelled()) {
                const auto object = text_bytes(path + " object");
                handle.set_value(base::read_buffer::copy_of(std::span<const std::uint8_t>(object)));
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::size_t reads_ = 0;
    std::vector<std::pair<std::string, async::handle_base<base::read_buffer>>> held_;
};

// A link tensor "files" of two rows linking "o0" and "o1", whose objects
// are read through `objects`.
struct linked_fixture {
    memory_dataset d{"revoke-links"};
    std::shared_ptr<held_objects> objects;
    std::shared_ptr<vek::dataset> ds;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    std::shared_ptr<const vek::tensor_reader> files;

    linked_fixture()
    {
        d.put("dataset_meta.json", R"({"tensors": ["files"]})");
        d.put("linked_creds.json", R"({"creds_keys": ["k"]})");
        d.put("files/tensor_meta.json", R"({"htype": "link[image]", "dtype": "str", "length": 2, "is_link": true})");
        d.put("files/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 1}}));
        d.put("files/creds_index/unsharded", former_writer::creds_index("1.0", {{1, 1}}));
        d.put("files/chunks/1", former_writer::plain_chunk({{{2}, text_bytes("o0")}, {{2}, text_bytes("o1")}}));
        objects = std::make_shared<held_objects>(d.reader());
        ds = vek::dataset::make(d.reader());
        ds->use_links_factory([objects = objects](const std::string&, const std::string&, client::links_callback done) {
            done(objects, nullptr);
        });
        checkpoint = checkout(ds);
        files = open_tensor(checkpoint, "files").first;
    }
};

TEST(request_revocation, revoking_the_only_request_of_a_linked_row_cancels_its_object_fetch)
{
    linked_fixture f;
    auto dropped = std::make_shared<answer_box>();
    const auto token = f.files->request_sample_data(0, 0, {}, into(dropped));
    f.objects->wait_reads(1);
    f.files->revoke_sample_request(0, 0, token);
    f.objects->wait_cancelled(1);
    EXPECT_EQ(f.files->registered_requests(), 0u);
    const auto used = f.ds->chunks().used_bytes();
    f.objects->answer();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dropped->calls.load(), 0);
    EXPECT_EQ(f.ds->chunks().used_bytes(), used); // the late object is not kept

    // Requested again, the object is fetched anew.
    auto box = std::make_shared<answer_box>();
    const auto again = f.files->request_sample_data(0, 0, {}, into(box));
    f.objects->wait_reads(2);
    f.objects->answer();
    const auto got = wait(box);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, text_bytes("o0 object"));
    f.files->revoke_sample_request(0, 0, again);
    EXPECT_EQ(f.files->registered_requests(), 0u);
}

TEST(request_revocation, revoking_one_of_two_requests_of_a_linked_row_leaves_the_fetch_to_the_other)
{
    linked_fixture f;
    auto kept = std::make_shared<answer_box>();
    auto dropped = std::make_shared<answer_box>();
    const auto kept_token = f.files->request_sample_data(1, 0, {}, into(kept));
    const auto dropped_token = f.files->request_sample_data(1, 0, {}, into(dropped));
    f.objects->wait_reads(1);
    f.files->revoke_sample_request(1, 0, dropped_token);
    EXPECT_EQ(f.objects->cancelled(), 0u);
    f.objects->answer();
    const auto got = wait(kept);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, text_bytes("o1 object"));
    EXPECT_EQ(dropped->calls.load(), 0);
    EXPECT_EQ(f.objects->reads(), 1u);
    f.files->revoke_sample_request(1, 0, kept_token);
}

// Threads request the linked rows and revoke them, before and after their
// answers, while another thread answers the object reads as they come:
// every answer is the object linked, and at the end nothing is registered.
TEST(request_revocation, threads_requesting_and_revoking_linked_rows_while_objects_arrive)
{
    linked_fixture f;
    f.ds->chunks().set_budget(0); // objects go once idle, so they are fetched again and again
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        while (!stop.load()) {
            f.objects->answer();
            std::this_thread::sleep_for(100us);
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                const auto row = static_cast<std::int64_t>((t + round) % 2);
                auto box = std::make_shared<answer_box>();
                const auto token = f.files->request_sample_data(row, 0, {}, into(box));
                if ((t + round) % 3 == 0) {
                    f.files->revoke_sample_request(row, 0, token);
                    continue;
                }
                const auto got = wait(box);
                if (got.error || got.data != text_bytes("o" + std::to_string(row) + " object")) {
                    ++wrong;
                }
                f.files->revoke_sample_request(row, 0, token);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stop.store(true);
    answering.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f.files->registered_requests(), 0u);
}

TEST(request_revocation, failed_requests_are_answered_with_their_error)
{
    revocation_fixture f;
    struct row_case {
        std::int64_t row;
        std::int64_t tile;
    };
    for (const auto& c : {row_case{30, 0}, row_case{-1, 0}, row_case{2, 1}}) {
        SCOPED_TRACE(std::to_string(c.row) + "/" + std::to_string(c.tile));
        auto box = std::make_shared<answer_box>();
        f.tensor->request_sample_data(c.row, c.tile, {}, into(box));
        EXPECT_TRUE(wait(box).error);
        f.tensor->revoke_sample_request(c.row, c.tile);
    }
    EXPECT_EQ(f.tensor->registered_requests(), 0u);
}

TEST(request_revocation, a_range_request_is_held_until_revoked_and_a_revoked_one_is_not_answered)
{
    revocation_fixture f;
    auto answered = std::make_shared<std::promise<std::shared_ptr<const vek::loaded_range>>>();
    const auto token =
        vek::request_range(f.whole, 1, 4, [answered](std::shared_ptr<const vek::loaded_range> r, std::exception_ptr e) {
            EXPECT_FALSE(e);
            answered->set_value(std::move(r));
        });
    auto fut = answered->get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    const auto range = fut.get();
    for (std::int64_t row = 1; row < 4; ++row) {
        const auto b = range->sample(row);
        EXPECT_EQ(bytes(b.begin(), b.end()), f.small[static_cast<std::size_t>(row)].data);
    }
    EXPECT_EQ(f.whole->registered_requests(), 1u);
    f.whole->revoke_range_request(1, 4, token);
    EXPECT_EQ(f.whole->registered_requests(), 0u);

    // Revoked before its rows are read: never answered.
    f.gate->close(true);
    std::atomic<int> calls{0};
    vek::request_range(f.tensor, 2, 9,
                       [&calls](std::shared_ptr<const vek::loaded_range>, std::exception_ptr) { ++calls; });
    f.gate->wait_held(1);
    f.tensor->revoke_range_request(2, 9);
    f.gate->open();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(f.tensor->registered_requests(), 0u);
}

// Threads request samples and revoke them, some before and some after their
// answer, while others read: every answer that arrives is the value written,
// and once all is revoked no reference is left on the chunk.
TEST(request_revocation, threads_requesting_and_revoking_leave_no_reference_behind)
{
    revocation_fixture f;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                const auto row = static_cast<std::int64_t>((t * 11 + round * 7) % 30);
                auto box = std::make_shared<answer_box>();
                const auto token = f.tensor->request_sample_data(row, 0, storage::fetch_options{round, 0}, into(box));
                f.tensor->set_sample_request_priority(row, round + 1);
                if (t % 2 == 0) {
                    f.tensor->revoke_sample_request(row, 0, token);
                    continue;
                }
                const auto got = wait(box);
                if (got.error || got.data != f.written[static_cast<std::size_t>(row)].data) {
                    ++wrong;
                }
                f.tensor->revoke_sample_request(row, 0, token);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f.tensor->registered_requests(), 0u);
    EXPECT_EQ(f.chunk()->references(), 0u);
}

// Threads request rows of a whole chunk and revoke them, before and after
// their answers, while reads complete; without a budget every idle chunk
// goes at once, so the chunk is read again and again. Every answer is the
// value written, and at the end nothing is registered or counted.
TEST(request_revocation, threads_requesting_and_revoking_rows_of_a_whole_chunk_keep_the_accounts_whole)
{
    revocation_fixture f;
    f.ds->chunks().set_budget(0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 80; ++round) {
                const auto row = static_cast<std::int64_t>((t + round) % 4);
                auto box = std::make_shared<answer_box>();
                const auto token = f.whole->request_sample_data(row, 0, storage::fetch_options{round, 0}, into(box));
                f.whole->set_sample_request_priority(row, round + 1);
                if ((t + round) % 3 == 0) {
                    f.whole->revoke_sample_request(row, 0, token);
                    continue;
                }
                const auto got = wait(box);
                if (got.error || got.data != f.small[static_cast<std::size_t>(row)].data) {
                    ++wrong;
                }
                f.whole->revoke_sample_request(row, 0, token);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f.whole->registered_requests(), 0u);
    // A read that ended while its last request was revoked counts nothing.
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (f.ds->chunks().used_bytes() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(f.ds->chunks().used_bytes(), 0u);
    EXPECT_FALSE(f.ds->chunks().holds("w/chunks/2"));
}

} // namespace
