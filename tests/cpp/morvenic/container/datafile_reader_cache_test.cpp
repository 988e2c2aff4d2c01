/*
 * Checks a cache that hands out one shared reader per datafile, and one loaded segment for the
 * datafiles packed into it. Most tests put objects into an in-memory store, ask the cache for
 * readers, and then compare three records: the reads the store counted, the openings the fixture's
 * maker counted, and the occupancy the cache reports. The maker builds stub readers whose weight
 * and busy state a test can change, which makes eviction predictable. Requests may be worked on by
 * the main queue, so tests that hold reads pending drain that queue before they count or settle
 * them. The last tests cover the factory used without a maker, concurrent callers, and the budget
 * a container gives its cache.
 */
#include "morvenic/container/datafile_reader_cache.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "storage/dispatch/buffer_reader.hpp"
#include "storage/dispatch/reader.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::datafile_reader_cache;
using reader_ptr = datafile_reader_cache::reader_ptr;
using test_support::await;
using test_support::failure_text;

// Objects in memory, read through `get` only. Counts the reads of each path
// and keeps, for each, the range and priority asked; while gated, reads stay
// pending until released or failed.
class object_store_reader final : public storage::reader {
public:
    struct read_request {
        std::string path;
        storage::byte_range range;
        std::int32_t priority = 0;
    };

    void put(const std::string& path, std::string bytes)
    {
        std::lock_guard lock(mutex_);
        objects_[path] = std::move(bytes);
    }
    void set_gated(bool gated)
    {
        std::lock_guard lock(mutex_);
        // Opening the gate affects later reads alone: those already held stay pending until
        // release_all or fail_all settles them.
        gated_ = gated;
    }
    // The next `count` reads of `path` fail.
    void fail_next_reads(const std::string& path, int count)
    {
        std::lock_guard lock(mutex_);
        // The count replaces what was left from an earlier call, it is not added to it.
        failures_[path] = count;
    }
    int reads_of(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& r : requests_) {
            // Requests are recorded before their outcome is decided, so failed and still pending
            // reads count too.
            n += r.path == path ? 1 : 0;
        }
        return n;
    }
    std::vector<read_request> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Completes every held read with its object's bytes.
    void release_all()
    {
        // The held reads are moved out under the lock and settled after it is released. Settling
        // one may run code that calls back into get, and bytes_of takes the same non-recursive
        // mutex, so holding it here would deadlock. A read that arrives during the loop lands in
        // the emptied held_ and waits for the next release.
        std::vector<std::pair<std::string, async::handle_base<base::read_buffer>>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& [path, producer] : held) {
            producer.set_value(bytes_of(path));
        }
    }
    void fail_all(const std::string& message)
    {
        // The same swap as in release_all, for the same reason: whoever waits on a producer may
        // issue a retry from inside set_exception, and that retry needs the mutex.
        std::vector<std::pair<std::string, async::handle_base<base::read_buffer>>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& [path, producer] : held) {
            producer.set_exception(std::make_exception_ptr(std::runtime_error(message)));
        }
    }

    // Records the request first, then picks the outcome: a planned failure comes before the gate,
    // so such a read fails at once even while gated. The range is recorded but not applied; the
    // answer is the whole object. An ungated read needs its path to have been put before, as the
    // lookup with at throws otherwise.
    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({path, range, options.priority});
        if (auto it = failures_.find(path); it != failures_.end() && it->second > 0) {
            --it->second;
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(std::runtime_error("read of " + path + " failed")));
        }
        if (gated_) {
            auto [producer, consumer] = async::make_promise_handle<base::read_buffer>();
            // Only the path is kept, not the bytes: release_all looks the object up when it runs,
            // so it delivers what the path holds by then.
            held_.emplace_back(path, std::move(producer));
            // A structured binding is not moved implicitly on return, so the move has to be
            // spelled out.
            return std::move(consumer);
        }
        return async::make_fulfilled_promise(base::read_buffer::copy_of(std::string_view(objects_.at(path))));
    }

    async::promise<std::int64_t> length(const std::string&) override { return unused<std::int64_t>(); }
    async::promise<storage::dir_list> list_dirs(const std::string&) override { return unused<storage::dir_list>(); }
    async::promise<void> download_into(const std::string&, std::span<std::uint8_t>, storage::byte_range,
                                       storage::fetch_options) const override
    {
        return unused<void>();
    }
    async::promise<storage::download_result> get_with_etag(const std::string&, storage::byte_range,
                                                           storage::fetch_options) override
    {
        return unused<storage::download_result>();
    }
    std::shared_ptr<storage::reader> subpath(const std::string&) override { return nullptr; }
    async::promise<std::string> sign_url(const std::string&) override { return unused<std::string>(); }
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }
    storage::settings_map options() const override { return {}; }
    std::string url() const override { return "objects://"; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    // Backs the operations these tests expect the cache to leave alone. A call gives a failed
    // promise, so an unexpected use shows up as a logic_error in the test that caused it.
    template <typename T>
    static async::promise<T> unused()
    {
        return async::make_error_promise<T>(std::make_exception_ptr(std::logic_error("not used by the cache")));
    }
    // Takes the lock itself, so it must be called without holding mutex_.
    base::read_buffer bytes_of(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        return base::read_buffer::copy_of(std::string_view(objects_.at(path)));
    }

    // Guards the fields below, since reads can come from the main queue or from several calling
    // threads while the test inspects the counts.
    std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, int> failures_;
    std::vector<read_request> requests_;
    std::vector<std::pair<std::string, async::handle_base<base::read_buffer>>> held_;
    bool gated_ = false;
};

// A datafile reader that only remembers what it was opened over, as the
// real readers do (they hold their storage reader).
class stub_reader final : public morvenic_core::datafile_reader {
public:
    // The parameters have the members' names: inside the parentheses each name means the
    // parameter, so the moves take from the arguments.
    stub_reader(morvenic_core::datafile file, std::shared_ptr<storage::reader> source, std::uint64_t estimate)
        : file(std::move(file))
        , source(std::move(source))
        , estimate(estimate)
    {
    }

    const morvenic_core::datafile file;
    // Shared ownership matters here: a reader over a packed datafile keeps its segment's buffer
    // reader alive, which is what the tests on segment eviction depend on.
    const std::shared_ptr<storage::reader> source;
    // What the reader weighs: a real reader's estimate grows once it has
    // loaded its chunk.
    std::atomic<std::uint64_t> estimate;
    // Set by a test to make the reader count as in use although nobody outside the cache holds a
    // pointer to it.
    std::atomic<bool> busy{false};

    bool is_busy() const override { return busy.load(); }
    std::uint64_t memory_estimate() const override { return estimate.load(); }
    async::promise<nd::array> value(std::int32_t) override { return unused(); }
    async::promise<nd::array> range_values(std::int32_t, std::int32_t) override { return unused(); }
    async::promise<nd::array> all_values() override { return unused(); }
    async::promise<nd::array> shape(std::int32_t) override { return unused(); }
    async::promise<nd::array> range_shapes(std::int32_t, std::int32_t) override { return unused(); }
    async::promise<nd::array> all_shapes() override { return unused(); }
    async::promise<nd::array> bytes(std::int32_t) override { return unused(); }
    async::promise<nd::array> range_bytes(std::int32_t, std::int32_t) override { return unused(); }
    async::promise<nd::array> all_bytes() override { return unused(); }

    // The datafile's own bytes, read from its source the way a reader does.
    std::string stored_bytes()
    {
        const auto first = static_cast<std::int64_t>(file->file_offset);
        // The end is exclusive: offset 4 and length 6 give {4, 10}, which is "BBBBBB" in
        // segment_bytes. A length of 0 gives an end of 0 instead of an empty range at the offset.
        // The tests call this on packed datafiles, whose buffer reader honours the range; the
        // in-memory store would return the whole object.
        const auto last = file->file_length == 0 ? 0 : first + static_cast<std::int64_t>(file->file_length);
        auto buffer = await(source->get(file->path, {first, last}, {}));
        // Copies the text out, because the view points into a buffer that ends with this function.
        return std::string(buffer.as_string_view());
    }

private:
    static async::promise<nd::array> unused()
    {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(std::logic_error("not read here")));
    }
};

// With the default offset and length of 0 the result is a plain datafile that is a whole object; a
// nonzero offset or length makes it a range of a segment. The format is left unset, which the
// stubs ignore but the real factory does not accept.
morvenic_core::datafile make_datafile(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = 0)
{
    auto record = std::make_shared<morvenic_core::datafile::data>();
    record->path = path;
    record->file_offset = offset;
    record->file_length = length;
    record->bytes = length;
    return morvenic_core::datafile(std::move(record));
}

stub_reader& stub(const reader_ptr& reader)
{
    // The reader must not be null, and the cast throws std::bad_cast if it is not a stub. The
    // reference owns nothing: when the argument is a temporary, the stub lives on only as long as
    // the cache keeps it.
    return dynamic_cast<stub_reader&>(*reader);
}

// A main queue of the test's own, published while the test runs (and none
// for the tests that ask for the calling threads to do the work).
class reader_cache_test : public ::testing::Test {
protected:
    void SetUp() override { publish_main_queue(true); }
    // Puts back the queue found before the test, so a later test does not inherit this one's.
    void TearDown() override { async::set_current_main_queue(previous_main_); }

    void publish_main_queue(bool on)
    {
        if (on) {
            async::set_current_main_queue(async::main_queue());
        } else {
            // A default-constructed queue stands for having no main queue, which leaves the cache
            // to work on the threads that call it.
            async::set_current_main_queue(async::queue());
        }
    }

    // A cache whose readers are stubs; `estimate` gives each one's size,
    // and the paths in `refused` fail to open once each.
    datafile_reader_cache make_cache(std::uint64_t budget)
    {
        // The maker captures the fixture, so the cache must not outlive it; the tests keep their
        // caches as locals of the test body.
        return datafile_reader_cache(budget,
                                     [this](const morvenic_core::datafile_format&, const morvenic_core::datafile& file,
                                            std::shared_ptr<storage::reader> source) -> reader_ptr {
                                         // Without a main queue the maker can run on several
                                         // calling threads at once, so its maps are locked.
                                         std::lock_guard lock(maker_mutex_);
                                         // Counted before the refusal below, so opened() includes
                                         // failed attempts: one refusal followed by a success
                                         // gives 2.
                                         ++opened_[morvenic::impl::datafile_reader_key(file)];
                                         // Erasing the path as it is found makes the refusal
                                         // happen once; the next attempt opens normally.
                                         if (refused_.erase(file->path) > 0) {
                                             throw std::runtime_error("cannot open " + file->path);
                                         }
                                         // Paths without an entry weigh 1, so tests that set no
                                         // estimates stay far below their budgets.
                                         const auto size = estimates_.count(file->path) ? estimates_[file->path] : 1;
                                         return std::make_shared<stub_reader>(file, std::move(source), size);
                                     });
    }

    int opened(const morvenic_core::datafile& file)
    {
        std::lock_guard lock(maker_mutex_);
        // A key the maker has not seen yields 0, as the map creates the missing entry with that
        // value.
        return opened_[morvenic::impl::datafile_reader_key(file)];
    }

    // Returns once every task queued on the main queue before the call ran.
    static void drain_main_queue()
    {
        auto [producer, consumer] = async::make_promise_handle<bool>();
        // The task settles the promise when its turn comes, behind the tasks already queued. Work
        // those tasks queue later, behind this one, is not waited for.
        async::run_on_main([producer = producer] { producer.set_value(true); });
        await(std::move(consumer));
    }

    std::shared_ptr<object_store_reader> storage_ = std::make_shared<object_store_reader>();
    std::mutex maker_mutex_;
    std::map<std::string, int> opened_;
    std::map<std::string, std::uint64_t> estimates_;
    std::set<std::string> refused_;

private:
    // Initialised when the fixture is constructed, which is before SetUp publishes another queue,
    // so it holds the queue to restore.
    async::queue previous_main_ = async::current_main_queue();
};

// "segment" holds three packed datafiles: [0, 4), [4, 10) and [10, 16).
const std::string segment_bytes = "AAAABBBBBBCCCCCC";

// Holds the segment's read pending so that three requests meet one load, then checks that they
// share its bytes and that a later datafile needs no further read.
TEST_F(reader_cache_test, a_packed_segment_is_read_once_for_every_datafile_in_it)
{
    storage_->put("segment", segment_bytes);
    storage_->set_gated(true);
    auto cache = make_cache(1'000'000);
    const auto a = make_datafile("segment", 0, 4);
    const auto b = make_datafile("segment", 4, 6);

    // Both requests arrive while the segment loads; the second asks for `a`
    // again.
    auto first = cache.get_reader(a, storage_);
    auto second = cache.get_reader(b, storage_);
    auto again = cache.get_reader(a, storage_);
    // The requests may still be waiting on the main queue; without the drain the read count could
    // be taken before the load has started.
    drain_main_queue();
    // Fatal on failure: a second read or none would make the awaits and checks below meaningless.
    ASSERT_EQ(storage_->reads_of("segment"), 1);
    EXPECT_EQ(cache.current_occupancy().segment_loads, 1u);
    storage_->release_all();

    const auto reader_a = await(std::move(first));
    const auto reader_b = await(std::move(second));
    EXPECT_EQ(await(std::move(again)), reader_a);
    EXPECT_NE(reader_a, reader_b);

    // One whole-object read at the urgent priority, one buffer reader.
    const auto requests = storage_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, storage::whole_object);
    EXPECT_EQ(requests[0].priority, async::urgent_priority);
    // The same pointer, not merely equal bytes: both readers work over one buffer of the segment.
    EXPECT_EQ(stub(reader_a).source, stub(reader_b).source);
    ASSERT_NE(std::dynamic_pointer_cast<storage::buffer_reader>(stub(reader_a).source), nullptr);
    EXPECT_EQ(stub(reader_a).stored_bytes(), "AAAA");
    EXPECT_EQ(stub(reader_b).stored_bytes(), "BBBBBB");

    // Later datafiles of the cached segment cause no read.
    const auto reader_c = await(cache.get_reader(make_datafile("segment", 10, 6), storage_));
    EXPECT_EQ(stub(reader_c).source, stub(reader_a).source);
    EXPECT_EQ(stub(reader_c).stored_bytes(), "CCCCCC");
    EXPECT_EQ(storage_->reads_of("segment"), 1);

    const auto held = cache.current_occupancy();
    EXPECT_EQ(held.readers, 3u);
    EXPECT_EQ(held.segments, 1u);
    // The finished load has moved from the loads to the cached segments, so it is not counted
    // twice.
    EXPECT_EQ(held.segment_loads, 0u);
    EXPECT_EQ(held.segment_bytes, static_cast<std::int64_t>(segment_bytes.size()));
}

// Asks twice for each of three datafiles, and checks over what they were opened: the storage
// reader itself for the plain one, a segment's buffer for the packed ones.
TEST_F(reader_cache_test, the_same_datafile_asked_twice_gives_the_same_reader)
{
    storage_->put("segment", segment_bytes);
    auto cache = make_cache(1'000'000);
    struct case_t {
        const char* name;
        morvenic_core::datafile file;
        bool opened_over_storage;
    };
    const std::vector<case_t> cases = {
        {"plain", make_datafile("plain/file"), true},
        {"packed", make_datafile("segment", 4, 6), false},
        // Offset 0 with a length is still a range of the segment.
        {"packed at offset 0", make_datafile("segment", 0, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = await(cache.get_reader(c.file, storage_));
        const auto second = await(cache.get_reader(c.file, storage_));
        EXPECT_EQ(first, second);
        EXPECT_EQ(opened(c.file), 1);
        // A plain datafile gets the caller's storage reader unchanged. The two packed cases share
        // one segment, which is why a single read of it is expected after the loop.
        EXPECT_EQ(stub(first).source == storage_, c.opened_over_storage);
    }
    // The plain datafile was never read by the cache, the segment once.
    EXPECT_EQ(storage_->reads_of("plain/file"), 0);
    EXPECT_EQ(storage_->reads_of("segment"), 1);
}

// A key is the bare path when offset and length are both 0, and path:offset:length otherwise. Two
// different datafiles must not share a key, or the cache would hand out the wrong reader.
TEST(datafile_reader_key, names_the_byte_range_of_packed_datafiles_and_keeps_every_key_apart)
{
    using morvenic::impl::datafile_reader_key;
    EXPECT_EQ(datafile_reader_key(make_datafile("data/f1")), "data/f1");
    EXPECT_EQ(datafile_reader_key(make_datafile("data/seg", 1024, 4096)), "data/seg:1024:4096");
    EXPECT_EQ(datafile_reader_key(make_datafile("data/seg", 0, 4096)), "data/seg:0:4096");
    // One nonzero value is enough for the packed form, even with a length of 0.
    EXPECT_EQ(datafile_reader_key(make_datafile("data/seg", 7, 0)), "data/seg:7:0");
    // A plain path spelled like a packed key does not take that key.
    EXPECT_NE(datafile_reader_key(make_datafile("data/seg:1024:4096")), "data/seg:1024:4096");
    // "x" is not a number, so no packed datafile can produce this spelling and the path stays its
    // own key.
    EXPECT_EQ(datafile_reader_key(make_datafile("data/seg:x:4096")), "data/seg:x:4096");
    // The explicit size 8 keeps the NUL and the text after it; built from the literal alone, the
    // string would end at "bad".
    EXPECT_THROW((void)datafile_reader_key(make_datafile(std::string("bad\0path", 8))), std::invalid_argument);
}

// The packed datafile's key and the plain datafile's path are both "seg:4:6". If they collided,
// the second request would return the reader over bytes [4, 10) of "seg".
TEST_F(reader_cache_test, a_plain_path_spelled_like_a_packed_key_gets_its_own_reader)
{
    storage_->put("seg", segment_bytes);
    auto cache = make_cache(1'000'000);
    const auto packed = await(cache.get_reader(make_datafile("seg", 4, 6), storage_));
    const auto plain = await(cache.get_reader(make_datafile("seg:4:6"), storage_));
    EXPECT_NE(plain, packed);
    EXPECT_EQ(stub(plain).file->path, "seg:4:6");
    EXPECT_EQ(stub(packed).stored_bytes(), "BBBBBB");
}

// Four readers of 60 bytes meet a budget of 100, so any two exceed it. One is in use through a
// pointer the test holds, one through its busy flag, and one is free to go.
TEST_F(reader_cache_test, eviction_under_a_small_budget_keeps_readers_still_in_use)
{
    auto cache = make_cache(100);
    for (const auto* path : {"held", "busy", "dropped", "newest"}) {
        estimates_[path] = 60;
    }
    const auto held_file = make_datafile("held");
    const auto busy_file = make_datafile("busy");
    const auto dropped_file = make_datafile("dropped");

    const auto held = await(cache.get_reader(held_file, storage_));
    // The returned pointer ends with this statement, so from here the busy flag alone protects the
    // reader.
    stub(await(cache.get_reader(busy_file, storage_))).busy = true;
    // Over the budget, but both older readers are in use: nothing goes.
    (void)await(cache.get_reader(dropped_file, storage_));
    // The reader just inserted stays as well, although nobody holds it: 3 times 60 is 180, which
    // the cache accepts rather than drop it or a reader in use.
    EXPECT_EQ(cache.current_occupancy().readers, 3u);
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 180);

    // The next insertion evicts the one reader nobody uses.
    (void)await(cache.get_reader(make_datafile("newest"), storage_));
    EXPECT_EQ(cache.current_occupancy().readers, 3u);
    // Inserting the fourth makes 240; evicting "dropped" brings it back to 180. That is still
    // above 100, but the other two older readers are in use.
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 180);

    EXPECT_EQ(await(cache.get_reader(held_file, storage_)), held);
    EXPECT_TRUE(stub(await(cache.get_reader(busy_file, storage_))).busy);
    // One opening each shows that the readers returned above were the cached ones and not
    // replacements.
    EXPECT_EQ(opened(held_file), 1);
    EXPECT_EQ(opened(busy_file), 1);
    (void)await(cache.get_reader(dropped_file, storage_));
    // The second opening proves that "dropped" was the reader evicted.
    EXPECT_EQ(opened(dropped_file), 2);
}

// Weights are taken again on each lookup, since a reader can grow after it was cached. The test
// changes a stub's estimate between requests and follows the total.
TEST_F(reader_cache_test, a_reader_found_again_is_weighed_again_and_evicts_by_what_it_holds_now)
{
    auto cache = make_cache(100);
    const auto grown_file = make_datafile("grown");
    const auto other_file = make_datafile("other");
    estimates_["grown"] = 10;
    estimates_["other"] = 10;
    // A raw pointer on purpose: a shared one would mark the reader as in use and prevent the
    // eviction expected later. It is valid only while the cache keeps the reader, so it must not
    // be used after "other" has been opened again.
    stub_reader* grown = &stub(await(cache.get_reader(grown_file, storage_)));
    (void)await(cache.get_reader(other_file, storage_));
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 20);

    // Loaded, the reader holds more than it was weighed at: found again, it
    // counts what it holds, and the older reader goes to make room.
    grown->estimate = 95;
    EXPECT_EQ(&stub(await(cache.get_reader(grown_file, storage_))), grown);
    // The lookup raises the total from 20 to 105, above 100, so "other" with its 10 is evicted and
    // 95 remain.
    EXPECT_EQ(cache.current_occupancy().readers, 1u);
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 95);

    // Alone above the budget, the reader found is still never evicted.
    grown->estimate = 300;
    // held_reader weighs the reader again too, just as get_reader does on a hit.
    EXPECT_NE(cache.held_reader(grown_file), nullptr);
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 300);

    // An eviction takes off what the total counted for the reader, whatever
    // it weighs by then.
    grown->estimate = 1;
    (void)await(cache.get_reader(other_file, storage_));
    EXPECT_EQ(opened(other_file), 2);
    EXPECT_EQ(cache.current_occupancy().readers, 1u);
    // The total was 300 and became 310 with "other". Evicting "grown" takes off the counted 300
    // and leaves 10; taking off its present estimate of 1 would leave 309 and the total would stay
    // wrong.
    EXPECT_EQ(cache.current_occupancy().reader_bytes, 10);
    (void)await(cache.get_reader(grown_file, storage_));
    EXPECT_EQ(opened(grown_file), 2);
}

// A cached reader is enough to keep its segment, even when the caller has dropped its own pointer.
// Segments and readers are measured against the budget apart: the readers weigh 1 each and stay,
// although the segments reach 450 bytes.
TEST_F(reader_cache_test, a_segment_stays_while_a_reader_over_it_exists)
{
    // Each segment alone is above the budget.
    const std::string big(150, 'x');
    storage_->put("s1", big);
    storage_->put("s2", big);
    storage_->put("s3", big);
    auto cache = make_cache(100);
    estimates_["s1"] = 1;

    auto over_s1 = await(cache.get_reader(make_datafile("s1", 0, 10), storage_));
    (void)await(cache.get_reader(make_datafile("s2", 0, 10), storage_));
    // s1 stays: its reader exists (cached, and held here).
    EXPECT_EQ(cache.current_occupancy().segments, 2u);
    (void)await(cache.get_reader(make_datafile("s1", 10, 10), storage_));
    // The second datafile of "s1" found its segment still cached, so it caused no new read.
    EXPECT_EQ(storage_->reads_of("s1"), 1);

    // Readers of every segment exist, in the cache: nothing is evicted.
    (void)await(cache.get_reader(make_datafile("s3", 0, 10), storage_));
    EXPECT_EQ(cache.current_occupancy().segments, 3u);
    EXPECT_EQ(cache.current_occupancy().segment_bytes, 450);
    EXPECT_EQ(storage_->reads_of("s1"), 1);
    EXPECT_EQ(storage_->reads_of("s2"), 1);
    EXPECT_EQ(stub(over_s1).stored_bytes(), big.substr(0, 10));
}

// The counterpart of the test above: readers heavy enough to evict each other leave their segments
// unowned, and those can then go.
TEST_F(reader_cache_test, a_segment_without_readers_is_evicted_and_read_again)
{
    const std::string big(150, 'x');
    for (const auto* path : {"s1", "s2", "s3"}) {
        storage_->put(path, big);
        // The readers too exceed the budget two at a time, so each goes
        // once a newer one is cached and nobody holds it.
        estimates_[path] = 80;
    }
    auto cache = make_cache(100);

    (void)await(cache.get_reader(make_datafile("s1", 0, 10), storage_));
    // s2's segment is cached beside s1's, whose reader still exists; then
    // s2's reader evicts s1's.
    (void)await(cache.get_reader(make_datafile("s2", 0, 10), storage_));
    // Segments are cached before their reader is opened. When s2's segment arrived, s1's reader
    // still held its own, so both stayed; then the readers reached 160 bytes and s1's was evicted.
    EXPECT_EQ(cache.current_occupancy().segments, 2u);
    EXPECT_EQ(cache.current_occupancy().readers, 1u);
    // Nothing holds s1's segment any more: the next segment evicts it.
    (void)await(cache.get_reader(make_datafile("s3", 0, 10), storage_));
    EXPECT_EQ(cache.current_occupancy().segments, 2u);
    // Three segments would be 450 bytes. Only s1's had lost its reader by the time s3's arrived,
    // so one is evicted and 300 bytes remain.
    EXPECT_EQ(cache.current_occupancy().segment_bytes, 300);

    (void)await(cache.get_reader(make_datafile("s1", 0, 10), storage_));
    EXPECT_EQ(storage_->reads_of("s1"), 2);
    EXPECT_EQ(storage_->reads_of("s2"), 1);
}

// A failed load must leave no trace: if it stayed registered, later requests for the segment would
// keep receiving the old error.
TEST_F(reader_cache_test, a_failed_segment_load_is_forgotten_and_retried)
{
    storage_->put("segment", segment_bytes);
    storage_->set_gated(true);
    auto cache = make_cache(1'000'000);

    // Two requests share the load, and both see its failure.
    auto first = cache.get_reader(make_datafile("segment", 0, 4), storage_);
    auto second = cache.get_reader(make_datafile("segment", 4, 6), storage_);
    drain_main_queue();
    ASSERT_EQ(storage_->reads_of("segment"), 1);
    storage_->fail_all("disk on fire");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(first)), "disk on fire");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(second)), "disk on fire");
    // The waiters may see the failure before the cache has finished its own bookkeeping, so the
    // queue is drained before the occupancy is checked.
    drain_main_queue();
    EXPECT_EQ(cache.current_occupancy().segment_loads, 0u);
    EXPECT_EQ(cache.current_occupancy().segments, 0u);
    EXPECT_EQ(cache.current_occupancy().readers, 0u);

    // The next request reads the segment again and succeeds.
    storage_->set_gated(false);
    const auto reader = await(cache.get_reader(make_datafile("segment", 4, 6), storage_));
    EXPECT_EQ(storage_->reads_of("segment"), 2);
    EXPECT_EQ(stub(reader).stored_bytes(), "BBBBBB");
}

// Here the store returns a promise that has already failed, so the error arrives while the load is
// being started rather than later through a held read. The outcome must be the same: nothing
// remembered, and a second read that succeeds.
TEST_F(reader_cache_test, a_read_that_fails_at_once_is_retried_too)
{
    storage_->put("segment", segment_bytes);
    storage_->fail_next_reads("segment", 1);
    auto cache = make_cache(1'000'000);
    EXPECT_EQ(failure_text<std::runtime_error>(cache.get_reader(make_datafile("segment", 0, 4), storage_)),
              "read of segment failed");
    drain_main_queue();
    EXPECT_EQ(cache.current_occupancy().segment_loads, 0u);
    EXPECT_NE(await(cache.get_reader(make_datafile("segment", 0, 4), storage_)), nullptr);
    EXPECT_EQ(storage_->reads_of("segment"), 2);
}

// Opening fails once for a plain datafile and once for a packed one. In the packed case the load
// itself succeeded, so the retry needs a new reader but no new read.
TEST_F(reader_cache_test, a_reader_that_fails_to_open_is_not_cached)
{
    storage_->put("segment", segment_bytes);
    auto cache = make_cache(1'000'000);
    for (const auto& file : {make_datafile("plain"), make_datafile("segment", 0, 4)}) {
        SCOPED_TRACE(file->path);
        refused_.insert(file->path);
        EXPECT_EQ(failure_text<std::runtime_error>(cache.get_reader(file, storage_)), "cannot open " + file->path);
        EXPECT_NE(await(cache.get_reader(file, storage_)), nullptr);
        // The refused attempt and the successful one; a cached failure would have left the count
        // at 1.
        EXPECT_EQ(opened(file), 2);
    }
    // The segment itself was loaded once and kept.
    EXPECT_EQ(storage_->reads_of("segment"), 1);
}

// The load belongs to the cache and not to the request that began it, so cancelling that request
// must neither stop the read nor lose its result.
TEST_F(reader_cache_test, cancelling_the_request_that_started_a_load_leaves_the_load_to_the_others)
{
    storage_->put("segment", segment_bytes);
    storage_->set_gated(true);
    auto cache = make_cache(1'000'000);

    auto starter = cache.get_reader(make_datafile("segment", 0, 4), storage_);
    auto other = cache.get_reader(make_datafile("segment", 4, 6), storage_);
    // Makes sure the load is under way before its starter is cancelled; otherwise the second
    // request might be the one to start it.
    drain_main_queue();
    starter.cancel();
    storage_->release_all();

    EXPECT_EQ(stub(await(std::move(other))).stored_bytes(), "BBBBBB");
    drain_main_queue();
    // The segment was cached although its starter was gone.
    const auto now = cache.current_occupancy();
    EXPECT_EQ(now.segment_loads, 0u);
    EXPECT_EQ(now.segments, 1u);
    (void)await(cache.get_reader(make_datafile("segment", 0, 4), storage_));
    EXPECT_EQ(storage_->reads_of("segment"), 1);
}

TEST_F(reader_cache_test, a_plain_request_made_on_the_main_queue_is_settled_on_return)
{
    auto cache = make_cache(1'000'000);
    auto [producer, consumer] = async::make_promise_handle<bool>();
    // On the main queue the cache has no need to queue the work again, so the promise is settled
    // when get_reader returns. This is checked inside the task, because a check made later could
    // not tell an immediate result from a delayed one. Capturing the cache by reference works
    // because the test awaits the task before it ends.
    async::current_main_queue().submit([&cache, this, producer = producer] {
        auto request = cache.get_reader(make_datafile("plain"), storage_);
        producer.set_value(request.is_ready() && !request.has_exception());
    });
    EXPECT_TRUE(await(std::move(consumer)));
}

// An empty datafile, a null storage reader and a path with a NUL each fail with invalid_argument.
// The tests require a message but not its wording.
TEST_F(reader_cache_test, requests_without_a_datafile_or_a_storage_reader_fail)
{
    auto cache = make_cache(1'000'000);
    EXPECT_FALSE(failure_text<std::invalid_argument>(cache.get_reader(morvenic_core::datafile(), storage_)).empty());
    EXPECT_FALSE(failure_text<std::invalid_argument>(cache.get_reader(make_datafile("plain"), nullptr)).empty());
    EXPECT_FALSE(
        failure_text<std::invalid_argument>(cache.get_reader(make_datafile(std::string("a\0b", 3), 0, 4), storage_))
            .empty());
    // The bad requests were refused before a read was issued, including the one for a packed
    // datafile.
    EXPECT_TRUE(storage_->requests().empty());
}

TEST_F(reader_cache_test, the_reader_held_is_the_one_get_reader_gave_and_none_is_opened_for_it)
{
    // Before a reader was asked for, nothing is held, and asking opens
    // nothing and reads nothing (not even a packed datafile whose segment
    // is loaded); once asked for, the reader held is the one given; a
    // datafile that failed to open, no datafile and a path with a NUL have
    // none.
    storage_->put("segment", segment_bytes);
    auto cache = make_cache(1'000'000);
    // Loads the segment through another datafile, so the packed case below could be opened without
    // a read, and held_reader must still not do it.
    const auto segment_loaded = await(cache.get_reader(make_datafile("segment", 0, 4), storage_));
    ASSERT_NE(segment_loaded, nullptr);
    struct case_t {
        const char* name;
        morvenic_core::datafile file;
    };
    const std::vector<case_t> cases = {
        {"plain", make_datafile("plain/file")},
        {"packed in a loaded segment", make_datafile("segment", 4, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.held_reader(c.file), nullptr);
        // The lookup just made did not open a reader as a side effect.
        EXPECT_EQ(opened(c.file), 0);
        const auto given = await(cache.get_reader(c.file, storage_));
        ASSERT_NE(given, nullptr);
        EXPECT_EQ(cache.held_reader(c.file), given);
        EXPECT_EQ(opened(c.file), 1);
    }
    EXPECT_EQ(storage_->reads_of("segment"), 1);

    const auto refused = make_datafile("refused");
    refused_.insert(refused->path);
    EXPECT_FALSE(failure_text<std::runtime_error>(cache.get_reader(refused, storage_)).empty());
    EXPECT_EQ(cache.held_reader(refused), nullptr);
    EXPECT_EQ(cache.held_reader(morvenic_core::datafile()), nullptr);
    // A path with a NUL gives null here, whereas datafile_reader_key throws and get_reader fails
    // for it.
    EXPECT_EQ(cache.held_reader(make_datafile(std::string("a\0b", 3), 0, 4)), nullptr);
}

// Built from a budget alone, the cache opens real readers by the datafile's format. "df/object" is
// not in the store, so opening has to succeed without reading its bytes.
TEST_F(reader_cache_test, a_cache_made_without_a_maker_opens_readers_with_the_factory)
{
    datafile_reader_cache cache(1'000'000);
    const nd::type element(nd::dtype::int32, icm::shape{2});
    const morvenic_core::datafile file(storage::resource_meta{"df/object", 100, {}, "etag"},
                                       nd::header_info(icm::shape{4, 2}, 40, true, false),
                                       morvenic_core::chunk_datafile_format_v2{element}, 4);
    const auto reader = await(cache.get_reader(file, storage_));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(await(cache.get_reader(file, storage_)), reader);
    // The total matches what the real reader reports for itself, so the weighing is not tied to
    // the stubs.
    EXPECT_EQ(cache.current_occupancy().reader_bytes, static_cast<std::int64_t>(reader->memory_estimate()));

    // A datafile the factory refuses is not cached.
    auto unreadable = make_datafile("no/format");
    // make_datafile sets no format, so the factory finds no alternative to build a reader from.
    EXPECT_THROW(await(cache.get_reader(unreadable, storage_)), std::bad_variant_access);
    EXPECT_EQ(cache.current_occupancy().readers, 1u);
}

// Concurrent requests for the datafiles of one segment, from several
// threads, with the cache on the main queue or on the calling threads.
class reader_cache_concurrency : public reader_cache_test, public ::testing::WithParamInterface<bool> {};

TEST_P(reader_cache_concurrency, concurrent_requests_for_one_segment_share_one_load)
{
    // Replaces the queue SetUp published: true keeps a main queue, false leaves the calling
    // threads to do the work, where the cache's own locking is put to the test.
    publish_main_queue(GetParam());
    storage_->put("segment", segment_bytes);
    storage_->set_gated(true);
    auto cache = make_cache(1'000'000);
    const std::vector<morvenic_core::datafile> files = {make_datafile("segment", 0, 4), make_datafile("segment", 4, 6),
                                                        make_datafile("segment", 10, 6)};

    constexpr int threads = 8;
    constexpr int per_thread = 6;
    // The outer vector has its full size before the threads start and each thread appends to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<async::promise<reader_ptr>>> requests(threads);
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Threads wait here until the last one exists, so that their requests overlap instead
            // of running one thread after another.
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < per_thread; ++i) {
                // The start shifts with the thread: thread 0 asks for files 0, 1, 2, 0, 1, 2 and
                // thread 1 for 1, 2, 0, 1, 2, 0. Each file is asked for 16 times among the 48
                // requests.
                requests[t].push_back(cache.get_reader(files[(t + i) % files.size()], storage_));
            }
        });
    }
    go = true;
    for (auto& w : workers) {
        w.join();
    }
    // After the joins every request has been made, and draining the queue lets the cache handle
    // them before the reads are counted. The gate is still closed, so they all share the one
    // pending load.
    drain_main_queue();
    EXPECT_EQ(storage_->reads_of("segment"), 1);
    storage_->release_all();

    std::map<std::string, reader_ptr> by_key;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            const auto reader = await(std::move(requests[t][i]));
            const auto key = morvenic::impl::datafile_reader_key(stub(reader).file);
            // emplace keeps the first reader seen for a key, so the comparison below fails as soon
            // as another request for the same datafile got a different one.
            auto [it, first] = by_key.emplace(key, reader);
            EXPECT_EQ(it->second, reader) << key;
        }
    }
    EXPECT_EQ(by_key.size(), files.size());
    EXPECT_EQ(storage_->reads_of("segment"), 1);
    for (const auto& file : files) {
        EXPECT_EQ(opened(file), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(queues, reader_cache_concurrency, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // These names become part of the test names, where letters, digits
                             // and underscores are allowed but spaces are not.
                             return info.param ? "on_the_main_queue" : "on_the_calling_threads";
                         });

class container_reader_cache : public morvenic_test::container_test {};

TEST_F(container_reader_cache, a_container_owns_a_cache_sized_by_its_budget)
{
    const auto container = open();
    ASSERT_NE(container->reader_cache(), nullptr);
    EXPECT_EQ(container->reader_cache()->byte_budget(), container->reader_cache_budget());
    // The expected values fit a tenth of the available memory with a floor of 2,000,000,000: a
    // tenth of 19,999,999,999 lies just below the floor and is raised to it, while a tenth of
    // 30,000,000,000 is above it.
    EXPECT_EQ(morvenic::impl::data_container_base::reader_cache_budget_for(19'999'999'999ull), 2'000'000'000ull);
    EXPECT_EQ(morvenic::impl::data_container_base::reader_cache_budget_for(30'000'000'000ull), 3'000'000'000ull);
}

// The budget applies to readers and to segments separately, so keeping each to an eighth of the
// limit keeps the two together within a quarter.
TEST_F(container_reader_cache, under_an_address_space_limit_both_parts_together_take_at_most_a_quarter_of_it)
{
    struct case_t {
        std::uint64_t available;
        std::uint64_t limit;
        std::uint64_t budget;
    };
    // The largest 64-bit value stands for having no limit.
    constexpr auto none = ~std::uint64_t{0};
    // The cap comes after the floor. With 4,000,000,000 available the tenth is raised to
    // 2,000,000,000 and then cut to an eighth of the limit, 500,000,000. An eighth of
    // 80,000,000,000 is above the floor and changes nothing, while an eighth of 16,000,000,000
    // cuts 3,000,000,000 down to 2,000,000,000.
    for (const auto& c : {case_t{4'000'000'000ull, 4'000'000'000ull, 500'000'000ull},
                          case_t{19'999'999'999ull, 80'000'000'000ull, 2'000'000'000ull},
                          case_t{30'000'000'000ull, 16'000'000'000ull, 2'000'000'000ull},
                          case_t{30'000'000'000ull, none, 3'000'000'000ull}}) {
        EXPECT_EQ(morvenic::impl::data_container_base::reader_cache_budget_for(c.available, c.limit), c.budget)
            << c.available << " " << c.limit;
    }
}

} // namespace
