/*
 * Tests columns whose rows are computed from source columns on each read, mostly through a tensor
 * over two sources and in places through the one-source variant. The sources log which rows they
 * are asked for and the functor counts its calls, so a test can check the work done as well as the
 * values. A source on hold parks the handles of its single-row reads; release_held must run before
 * such a read is awaited, or the wait never ends. Expected values follow from the row formula of
 * `summing`, and the fixture swaps the process-wide main queue for tests that depend on its
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/main_queue.hpp"
#include "heimdall/exceptions.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "memory_column.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/functions/transformed_tensor.hpp"
#include "support/await_promise.hpp"

namespace {

using range_functor = sqx::impl::transformed_tensor::range_functor;
using test_columns::memory_column;
using test_support::await;

nd::array ints(std::vector<std::int64_t> values)
{
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(values.begin(), values.end()));
}

std::vector<std::int64_t> values_of(const nd::array& a)
{
    std::vector<std::int64_t> out;
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        // Each row is read as a single int64, so this fits only arrays with one number per row.
        out.push_back(a[i].value<std::int64_t>(0));
    }
    return out;
}

morvenic_core::type int_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// A column that notes every row and range it is asked for and can hold its
// single-row reads back until the test releases them.
class recording_column final : public memory_column {
public:
    recording_column(std::string name, std::vector<std::int64_t> values)
        : memory_column(std::move(name), ints(std::move(values)), int_type())
    {
    }

    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options o) override
    {
        {
            // The inner scope frees the mutex before the held branch locks it again; std::mutex is
            // not recursive, so one guard over both would deadlock.
            std::lock_guard guard(mutex_);
            rows_.push_back(row);
        }
        if (hold) {
            auto [handle, pending] = async::make_promise_handle<nd::array>();
            std::lock_guard guard(mutex_);
            // The read stays pending until release_held resolves this handle. Only single-row
            // reads are parked; ranges are answered even while `hold` is set.
            held_.push_back(handle);
            return std::move(pending);
        }
        return memory_column::request_sample(row, o);
    }
    using memory_column::request_sample;

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator> a) override
    {
        {
            std::lock_guard guard(mutex_);
            // A range adds two entries, start then end, to the same list as single rows, so {6, 4,
            // 7} reads as row 6 followed by the range from 4 to 7.
            rows_.push_back(start);
            rows_.push_back(end);
        }
        return memory_column::request_range(start, end, o, std::move(a));
    }

    std::vector<std::int64_t> asked()
    {
        // Reads may be logged from other threads, so the list is copied under the lock.
        std::lock_guard guard(mutex_);
        return rows_;
    }

    void release_held(const nd::array& value)
    {
        std::vector<async::handle_base<nd::array>> held;
        {
            std::lock_guard guard(mutex_);
            // The handles are taken out under the lock but resolved after it is released, so
            // whatever a resolved read sets off can ask this column again without a deadlock. The
            // swap also leaves the list empty, so no handle is resolved twice.
            held.swap(held_);
        }
        for (auto& h : held) {
            // Every parked read gets the same value, whichever row it asked for.
            h.set_value(value);
        }
    }

    // Read without the mutex, so change it only while no other thread is requesting rows.
    bool hold = false;

private:
    std::mutex mutex_;
    std::vector<std::int64_t> rows_;
    std::vector<async::handle_base<nd::array>> held_;
};

// Row k of the batch: the sum of the sources' rows plus the row's position,
// times `scale`; counts its calls.
range_functor summing(std::shared_ptr<std::atomic<int>> calls, std::int64_t scale = 1,
                      morvenic_core::htype htype = morvenic_core::htype::generic)
{
    // The counter is captured as a shared pointer, so it lives as long as any copy of the functor.
    return range_functor(
        [calls, scale](morvenic_core::sample_range r) {
            // Counts calls, not rows: a range computed in one call adds 1 however many rows it
            // has.
            calls->fetch_add(1);
            icm::vector<std::int64_t> out;
            for (std::size_t k = 0; k < r.size(); ++k) {
                // The position is the row's place in the whole column, while row(k) below indexes
                // the data in the batch. With sources starting at 0 and 100, row 6 gives 6 + 106 +
                // 6 = 118, so a read that loses the position gives a wrong sum.
                std::int64_t sum = r.position(k);
                for (const auto& column : r.batch->columns) {
                    sum += column.data[static_cast<std::uint64_t>(r.row(k))].value<std::int64_t>(0);
                }
                out.push_back(scale * sum);
            }
            return nd::impl::make_vector_array(std::move(out));
        },
        query_core::expr(), nd::type(nd::dtype::int64, icm::shape{}), htype, false);
}

std::vector<std::int64_t> counting(std::int64_t n, std::int64_t from)
{
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < n; ++i) {
        // For example, counting(3, 10) gives 10, 11, 12.
        v.push_back(from + i);
    }
    return v;
}

std::shared_ptr<sqx::impl::transformed_tensor> make_tensor(std::vector<std::shared_ptr<heimdall::column_view>> sources,
                                                           range_functor functor)
{
    // Needs at least one source, as front() on an empty vector is undefined. The length is worked
    // out before the sources are moved into the tensor.
    std::int64_t length = sources.front()->size();
    for (const auto& s : sources) {
        length = std::min(length, s->size());
    }
    return std::make_shared<sqx::impl::transformed_tensor>(
        std::move(sources), query_core::data_map{}, std::move(functor), "s", icm::shape{1}, icm::shape{1}, length);
}

TEST(transformed_tensor, rows_are_bounded_by_the_shortest_source)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto ten = std::make_shared<recording_column>("a", counting(10, 0));
    auto seven = std::make_shared<recording_column>("b", counting(7, 100));
    const auto column = make_tensor({ten, seven}, summing(calls));
    EXPECT_EQ(column->size(), 7);
    // The index is refused by the call itself, before either source is asked, as the empty log
    // below confirms. Row 8 exists in the source of ten but not in the column of seven.
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)column->request_sample(8, {}); }),
              "Index 8 is out of range. Allowed range is from -7 to 6.");
    EXPECT_TRUE(ten->asked().empty());
    // -1 is the last row the column has, for each source alike: 6 + 106 + 6.
    EXPECT_EQ(await(column->request_sample(-1, {})).value<std::int64_t>(0), 118);
    // The -1 was resolved against the column's 7 rows, so the longer source is asked for row 6 and
    // not for its own last row, 9.
    EXPECT_EQ(ten->asked(), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(seven->asked(), (std::vector<std::int64_t>{6}));
    // An end of -1 is the column's end, never past the shorter source.
    EXPECT_EQ(values_of(await(column->request_range(4, -1, {}, nullptr))), (std::vector<std::int64_t>{112, 115, 118}));
    EXPECT_EQ(ten->asked(), (std::vector<std::int64_t>{6, 4, 7}));
    EXPECT_EQ(seven->asked(), (std::vector<std::int64_t>{6, 4, 7}));
    // The end 9 fits the longer source but is past the column's 7 rows, so it throws instead of
    // being cut short.
    EXPECT_THROW((void)column->request_range(0, 9, {}, nullptr), std::out_of_range);
    // Shape answers are the computed rows: they have the rows' shapes.
    EXPECT_EQ(values_of(await(column->request_range_shape(0, 2, {}))), (std::vector<std::int64_t>{100, 103}));
    // The subscripted and the extended reads of a row answer the whole row:
    // 2 + 102 + 2.
    const std::int64_t index = 4;
    EXPECT_EQ(await(column->request_sample(2, std::span<const std::int64_t>(&index, 1), {})).value<std::int64_t>(0),
              106);
    EXPECT_EQ(await(column->request_sample_variant_a(2, true, {})).value<std::int64_t>(0), 106);
    EXPECT_EQ(await(column->request_sample_variant_b(2, 1, 3, {})).value<std::int64_t>(0), 106);
}

TEST(transformed_tensor, an_empty_range_answers_at_once_without_the_sources)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_shared<recording_column>("a", counting(5, 0));
    auto b = std::make_shared<recording_column>("b", counting(5, 0));
    const auto column = make_tensor({a, b}, summing(calls));
    // An empty range in the middle, at the start and at the very end, where start equals the size
    // of 5 and must still be accepted.
    for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}, {0, 0}, {5, 5}}) {
        SCOPED_TRACE(start);
        const auto empty = await(column->request_range(start, end, {}, nullptr));
        // Shape and dtype have to be right without any computed value, since the functor is never
        // called here.
        EXPECT_EQ(empty.shape(), (icm::shape{0}));
        EXPECT_EQ(empty.dtype(), nd::dtype::int64);
    }
    EXPECT_TRUE(a->asked().empty());
    EXPECT_EQ(calls->load(), 0);
}

TEST(transformed_tensor, values_are_recomputed_on_every_read)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_shared<recording_column>("a", counting(4, 0));
    auto b = std::make_shared<recording_column>("b", counting(4, 10));
    const auto column = make_tensor({a, b}, summing(calls));
    for (int pass = 0; pass < 3; ++pass) {
        // Row 2 is 2 + 12 + 2.
        EXPECT_EQ(await(column->request_sample(2, {})).value<std::int64_t>(0), 16);
    }
    // Three reads make three calls and ask the source three times, so neither the result nor its
    // input is kept between reads.
    EXPECT_EQ(calls->load(), 3);
    EXPECT_EQ(a->asked().size(), 3u);
}

TEST(transformed_tensor, a_cancelled_read_drops_its_step_unrun)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_shared<recording_column>("a", counting(4, 0));
    auto b = std::make_shared<recording_column>("b", counting(4, 0));
    // The same cancelling rules are checked for the two-source tensor and for the one-source
    // column.
    const std::vector<std::shared_ptr<heimdall::column_view>> columns = {
        make_tensor({a, b}, summing(calls)),
        std::make_shared<heimdall_common::unary_transformed_column>(summing(calls), query_core::data_map{}, "u", a)};
    for (const auto& column : columns) {
        SCOPED_TRACE(column->name());
        // Holding only `a` is enough to keep both kinds pending: the tensor needs a row from each
        // source, and the other column reads nothing but `a`.
        a->hold = true;
        // The loop variable is a reference and adds no owner, so a rise in the count after the
        // request comes from the pending read.
        const long owners = column.use_count();
        auto read = column->request_sample(1, {});
        EXPECT_GT(column.use_count(), owners);
        read.cancel();
        // The step held the column; it is gone before any input arrives.
        EXPECT_EQ(column.use_count(), owners);
        // The value arrives after the cancel; the parked handle must still accept it without
        // running the functor.
        a->release_held(ints({5})[0]);
        // Without this the next reads of `a` would be parked too, and awaiting them would never
        // end.
        a->hold = false;
        EXPECT_EQ(calls->load(), 0);
    }
    // Later reads still compute: row 1 of each source plus the position.
    EXPECT_EQ(await(columns[0]->request_sample(1, {})).value<std::int64_t>(0), 3);
    // The one-source column adds a single source value: 1 + 1.
    EXPECT_EQ(await(columns[1]->request_sample(1, {})).value<std::int64_t>(0), 2);
    // Just these two reads count; the cancelled ones added nothing.
    EXPECT_EQ(calls->load(), 2);
}

// A main queue of the test's own, as a process has one; the previous one
// comes back once it has run what it holds.
class with_main_queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old queue has to be saved before the new one is installed, so that TearDown can put
        // it back.
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
    }
    void TearDown() override
    {
        // The promise is shared with the task, so it stays alive until the task has finished with
        // it, even if the waiting side goes on first.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // This marker is submitted after the test's own work, so in a queue that runs tasks in
        // order, its turn means the earlier ones are done. Restoring the old queue sooner could
        // let a late task see the wrong one.
        async::current_main_queue().submit([done] { done->set_value(); });
        finished.wait();
        async::set_current_main_queue(previous_);
    }

private:
    async::queue previous_;
};

using transformed_tensor_on_main = with_main_queue;

TEST_F(transformed_tensor_on_main, the_functor_runs_on_the_main_queue_whoever_delivers_the_rows)
{
    auto on_main = std::make_shared<std::atomic<int>>(0);
    auto elsewhere = std::make_shared<std::atomic<int>>(0);
    const range_functor where(
        [on_main, elsewhere](morvenic_core::sample_range r) {
            (async::current_main_queue().is_current_thread() ? on_main : elsewhere)->fetch_add(1);
            // One zero per requested row; the values do not matter, but the row count must match
            // the range.
            return nd::impl::make_vector_array(icm::vector<std::int64_t>(r.size(), 0));
        },
        query_core::expr(), nd::type(nd::dtype::int64, icm::shape{}), morvenic_core::htype::generic, false);
    auto a = std::make_shared<recording_column>("a", counting(4, 0));
    auto b = std::make_shared<recording_column>("b", counting(4, 0));
    // With the source on hold, the input is certain to arrive later and from the thread chosen
    // below, not during the request.
    a->hold = true;
    const std::vector<std::shared_ptr<heimdall::column_view>> columns = {
        make_tensor({a, b}, where),
        std::make_shared<heimdall_common::unary_transformed_column>(where, query_core::data_map{}, "u", a)};
    for (const auto& column : columns) {
        SCOPED_TRACE(column->name());
        auto read = column->request_sample(0, {});
        // The rows arrive on a thread of the test's own.
        std::thread deliver([&] { a->release_held(ints({1})[0]); });
        // Joining first means the rows were delivered by that thread before the test begins to
        // wait for the result.
        deliver.join();
        (void)await(std::move(read));
    }
    // One call for each of the two columns, and none on the delivering threads.
    EXPECT_EQ(on_main->load(), 2);
    EXPECT_EQ(elsewhere->load(), 0);
}

TEST(transformed_tensor, a_failing_source_or_functor_fails_the_read)
{
    auto a = std::make_shared<recording_column>("a", counting(4, 0));
    auto b = std::make_shared<recording_column>("b", counting(4, 0));
    const auto failing = make_tensor(
        {a, b}, range_functor([](morvenic_core::sample_range) -> nd::array { throw nd::division_by_zero(); },
                              query_core::expr(), nd::type(nd::dtype::int64, icm::shape{}),
                              morvenic_core::htype::generic, false));
    // The macro wraps both the request and the wait, so the error may surface in either; what
    // counts is that its type survives. A single row and a range are both tried.
    EXPECT_THROW(await(failing->request_sample(0, {})), nd::division_by_zero);
    EXPECT_THROW(await(failing->request_range(0, 2, {}, nullptr)), nd::division_by_zero);
}

TEST(transformed_tensor, refuses_what_only_stored_data_answers)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_shared<recording_column>("a", counting(4, 0));
    auto b = std::make_shared<recording_column>("b", counting(4, 0));
    const auto column = make_tensor({a, b}, summing(calls));
    EXPECT_FALSE(column->is_chunked());
    EXPECT_FALSE(column->has_chunk_sizes());
    // The full text is compared, so rewording a message breaks this test. Each call throws
    // directly, without a promise being awaited.
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->request_bytes(0, {}); }),
              "Invalid operation - Can't fetch bytes of the virtual tensor.");
    EXPECT_EQ(
        test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->request_range_bytes(0, 2, {}); }),
        "Invalid operation - Can't fetch bytes of the virtual tensor.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->request_all_bytes({}); }),
              "Invalid operation - Can't fetch bytes of the virtual tensor.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->chunk_boundaries(); }),
              "Invalid operation - Virtual tensor is not chunked.");
    EXPECT_EQ(test_support::thrown_text<heimdall::invalid_operation>([&] { (void)column->max_chunk_size(); }),
              "Invalid operation - Virtual tensor is not chunked.");
    // This refusal uses a different exception type from the ones above.
    EXPECT_EQ(test_support::thrown_text<heimdall_common::exception>([&] { (void)column->links_info(); }),
              "Links info is not available for transformed tensors.");
    // Here a missing part is answered with null and not with an exception, so callers have to
    // check for it.
    EXPECT_EQ(column->sample_info(), nullptr);
    EXPECT_EQ(column->index_holder(), nullptr);
    // Rows of sources that are not sequences combine into one row.
    EXPECT_FALSE(column->is_sequence());
    EXPECT_EQ(column->sequence_length(0), 1);
}

TEST(transformed_tensor, metadata_survives_only_a_class_label_result)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_shared<recording_column>("a", counting(2, 0));
    auto b = std::make_shared<recording_column>("b", counting(2, 0));
    nd::dict::byte_ordered_map names;
    names.emplace("class_names", nd::array(std::int64_t{3}));
    // Only the first source carries metadata, so anything found on a result below must come from
    // it.
    a->meta = nd::dict(std::move(names));
    const auto generic = make_tensor({a, b}, summing(calls));
    // The generic result drops the class names: computed numbers need no longer be valid labels.
    EXPECT_EQ(nd::dict_to_text(generic->metadata()), "{}");
    // The scale of 1 is the default, spelled out only to reach the htype argument behind it.
    const auto labels = make_tensor({a, b}, summing(calls, 1, morvenic_core::htype::class_label));
    EXPECT_EQ(nd::dict_to_text(labels->metadata()), nd::dict_to_text(a->meta));
    EXPECT_EQ(labels->htype(), static_cast<std::uint8_t>(morvenic_core::htype::class_label));
}

} // namespace
