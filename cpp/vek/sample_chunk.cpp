/*
 * Reads single samples out of a stored chunk: the header first, then the byte ranges that cover
 * the samples asked for. A request waits in `pending_` until `header_read` has the offsets; `want`
 * then serves it from a fetched range, joins a read under way, or has `fetch` start one whose
 * result `range_read` hands out. References count the requests not yet given back, and the last
 * `release` cancels the range reads. Under the mutex, answers are only collected; callbacks run
 * after it is released, because they may call back into the chunk and one thread cannot lock a
 * `std::mutex` twice.
 */
#include "vek/sample_chunk.hpp"

#include <algorithm>

#include "async/continuation_target.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

std::exception_ptr out_of_chunk()
{
    return std::make_exception_ptr(dataset_corrupted(corruption::partial_chunk_encoder));
}

} // namespace

sample_chunk::sample_chunk(std::shared_ptr<storage::reader> reader, std::string path, std::int32_t samples,
                           grown_callback grown)
    : reader_(std::move(reader))
    , path_(std::move(path))
    , samples_(samples)
    , grown_(std::move(grown))
{
}

// `std::make_shared` cannot reach the private constructor, hence `new`. The chunk must be owned by
// a `shared_ptr`, since its reads keep it alive through `shared_from_this`.
std::shared_ptr<sample_chunk> sample_chunk::make(std::shared_ptr<storage::reader> reader, std::string path,
                                                 std::int32_t samples, grown_callback grown)
{
    return std::shared_ptr<sample_chunk>(
        new sample_chunk(std::move(reader), std::move(path), samples, std::move(grown)));
}

std::uint64_t sample_chunk::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool sample_chunk::has_header() const
{
    std::lock_guard lock(mutex_);
    return layout_ != nullptr;
}

std::shared_ptr<const chunk_layout> sample_chunk::header() const
{
    std::lock_guard lock(mutex_);
    return layout_;
}

// Needs the lock held, the header read and the sample's range in `fetched_`. What is thrown here
// becomes the error of this delivery, so one damaged sample does not keep the others from being
// answered.
sample_chunk::delivery sample_chunk::served(std::int32_t i, sample_callback done) const
{
    delivery d{std::move(done), {}, {}, nullptr};
    try {
        const auto leaf = ranges_->leaf_of(i);
        const auto start = layout_->offsets[static_cast<std::size_t>(leaf.first)];
        const auto& range = fetched_.at(start);
        const auto& row = layout_->shapes[static_cast<std::size_t>(i)];
        // The last number of a shape row is not delivered: {4, 5, 60} gives {4, 5}. An empty row
        // gives an empty shape.
        d.shape.assign(row.begin(), row.end() - (row.empty() ? 0 : 1));
        // With a range that starts at 1000 and offsets 1200 and 1500, `first` is 200 and `length`
        // is 300, and the slice below is bounded by 200 and 500.
        const std::uint64_t first = layout_->offsets[static_cast<std::size_t>(i)] - start;
        const std::uint64_t length =
            layout_->offsets[static_cast<std::size_t>(i) + 1] - layout_->offsets[static_cast<std::size_t>(i)];
        // Having no bytes is valid only when some extent is 0: {0, 5} is delivered as an empty
        // sample, while {2, 3} or an empty shape fails with `none_sample_exception`.
        if (length == 0) {
            std::uint64_t product = 1;
            for (auto e : d.shape) {
                product *= e;
            }
            if (d.shape.empty() || product != 0) {
                throw none_sample_exception();
            }
            return d;
        }
        if (first + length > range.size()) {
            throw dataset_corrupted(corruption::chunk_load_failed);
        }
        d.bytes = range.subspan(first, first + length);
    } catch (...) {
        d.bytes = {};
        d.shape.clear();
        d.error = std::current_exception();
    }
    return d;
}

std::optional<std::pair<std::uint32_t, sample_ranges::range>> sample_chunk::want(std::int32_t i, sample_callback done,
                                                                                 deliveries& out)
{
    // A sample needs both its bytes and its shape row; tables of a damaged
    // header may give one more entries than the other.
    const auto count = static_cast<std::int32_t>(std::min(layout_->offsets.size() - 1, layout_->shapes.size()));
    // With 11 offsets and 8 shape rows, `count` is min(10, 8) = 8, so sample 7 is the last one
    // accepted.
    if (i < 0 || i >= count) {
        out.push_back({std::move(done), {}, {}, out_of_chunk()});
        return std::nullopt;
    }
    const auto leaf = ranges_->leaf_of(i);
    const auto start = layout_->offsets[static_cast<std::size_t>(leaf.first)];
    if (fetched_.contains(start)) {
        out.push_back(served(i, std::move(done)));
        return std::nullopt;
    }
    pending_[i].push_back(std::move(done));
    // `insert` reports false when the range is already being read, and the queued sample is then
    // answered by that read. A new range is marked here, before `fetch` runs, so that requests in
    // between do not read it again.
    if (!in_flight_.insert(start).second) {
        return std::nullopt;
    }
    return std::make_pair(start, leaf);
}

// Takes the reference and picks the next step under one lock. `out` is filled only for a sample
// that is already fetched or out of range; any other waits for a read.
void sample_chunk::request(std::int32_t i, storage::fetch_options options, sample_callback done, bool held)
{
    if (!held) {
        done = [self = shared_from_this(), i, answer = std::move(done)](
                   base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr error) {
            // Given back first: whoever learns of the answer finds the
            // chunk as the answer left it.
            self->release(i);
            answer(std::move(bytes), std::move(shape), error);
        };
    }
    deliveries out;
    std::optional<std::pair<std::uint32_t, sample_ranges::range>> read;
    bool read_header = false;
    {
        std::lock_guard lock(mutex_);
        ++references_[i];
        ++reference_count_;
        if (layout_) {
            read = want(i, std::move(done), out);
        } else {
            // Without the header the sample's range is unknown, so the request only waits. The
            // options stored here also serve the range reads that follow, and one header read
            // serves all who wait.
            pending_[i].push_back(std::move(done));
            options_ = options;
            read_header = !header_in_flight_;
            header_in_flight_ = true;
        }
    }
    for (auto& d : out) {
        d.done(std::move(d.bytes), std::move(d.shape), d.error);
    }
    if (read) {
        fetch(read->first, read->second);
    }
    if (read_header) {
        start_header_read();
    }
}

void sample_chunk::start_header_read()
{
    storage::fetch_options options;
    {
        std::lock_guard lock(mutex_);
        options = options_;
    }
    // Keeps the chunk alive until the header read has ended, even if its other owners let go of
    // it.
    auto self = shared_from_this();
    read_chunk_header_in_parts(
        reader_, path_, samples_,
        [self](std::shared_ptr<const chunk_layout> layout, std::exception_ptr error) {
            self->header_read(std::move(layout), error);
        },
        options);
}

std::vector<std::uint32_t> sample_chunk::shape_of(std::int32_t i) const
{
    if (i < 0 || i >= static_cast<std::int32_t>(layout_->offsets.size()) - 1 ||
        static_cast<std::size_t>(i) >= layout_->shapes.size()) {
        throw dataset_corrupted(corruption::partial_chunk_encoder);
    }
    const auto& row = layout_->shapes[static_cast<std::size_t>(i)];
    return {row.begin(), row.end() - (row.empty() ? 0 : 1)};
}

// Takes no reference, so `release` does not drop a waiting shape request; `header_read` answers it
// even when every sample request has been given back.
void sample_chunk::request_shape(std::int32_t i, storage::fetch_options options, shape_callback done)
{
    std::vector<std::uint32_t> shape;
    std::exception_ptr error;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        known = layout_ != nullptr;
        if (!known) {
            shape_waiters_.emplace_back(i, std::move(done));
            // The read under way will answer this waiter too, with the options it was started
            // with.
            if (header_in_flight_) {
                return;
            }
            header_in_flight_ = true;
            options_ = options;
        } else {
            try {
                shape = shape_of(i);
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    if (known) {
        done(std::move(shape), error);
        return;
    }
    start_header_read();
}

// Turns everyone who waited for the header into an answer or a range read. On failure both kinds
// of request get the header's own error, and `layout_` stays null, so a later request reads the
// header again.
void sample_chunk::header_read(std::shared_ptr<const chunk_layout> layout, std::exception_ptr error)
{
    deliveries out;
    std::vector<std::pair<std::uint32_t, sample_ranges::range>> reads;
    std::vector<std::pair<shape_callback, std::pair<std::vector<std::uint32_t>, std::exception_ptr>>> shapes;
    {
        std::lock_guard lock(mutex_);
        header_in_flight_ = false;
        // Taken out first because `want` puts samples back into `pending_`. A moved-from map has
        // no specified content, hence the `clear`.
        auto waiting = std::move(pending_);
        pending_.clear();
        auto shape_waiting = std::move(shape_waiters_);
        shape_waiters_.clear();
        if (!error) {
            layout_ = layout;
        }
        for (auto& [i, callback] : shape_waiting) {
            std::pair<std::vector<std::uint32_t>, std::exception_ptr> answer{{}, error};
            if (!error) {
                try {
                    answer.first = shape_of(i);
                } catch (...) {
                    answer.second = std::current_exception();
                }
            }
            shapes.emplace_back(std::move(callback), std::move(answer));
        }
        if (error) {
            for (auto& [i, callbacks] : waiting) {
                for (auto& done : callbacks) {
                    out.push_back({std::move(done), {}, {}, error});
                }
            }
        } else {
            // Has to come before the loop, since `want` looks up the sample's range in `ranges_`.
            ranges_.emplace(layout_->offsets);
            for (auto& [i, callbacks] : waiting) {
                for (auto& done : callbacks) {
                    // Samples that share a range give one read: the first call marks the range as
                    // in flight and the others only queue.
                    if (auto read = want(i, std::move(done), out)) {
                        reads.push_back(*read);
                    }
                }
            }
        }
    }
    for (auto& d : out) {
        d.done(std::move(d.bytes), std::move(d.shape), d.error);
    }
    for (auto& [callback, answer] : shapes) {
        callback(std::move(answer.first), answer.second);
    }
    // If the callbacks above gave back the last reference, `fetch` finds the count at 0 and
    // cancels the read it has just made.
    for (const auto& [start, range] : reads) {
        fetch(start, range);
    }
}

// `range` counts samples, with `end` excluded: for samples 4 to 8 it holds 4 and 9, and the bytes
// run from offset 4 of the table to offset 9.
void sample_chunk::fetch(std::uint32_t start, sample_ranges::range range)
{
    std::uint32_t end = 0;
    storage::fetch_options options;
    {
        std::lock_guard lock(mutex_);
        end = layout_->offsets[static_cast<std::size_t>(range.end)];
        options = options_;
    }
    auto self = shared_from_this();
    auto read = std::make_shared<async::promise<base::read_buffer>>(
        reader_->get(path_, {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)}, options));
    // The continuation may run before `then` returns. `range_read` has then taken `start` out of
    // `in_flight_`, and the check below keeps the finished read out of `reads_`.
    read->then(
        [self, start, range](async::result<base::read_buffer>&& r) {
            self->range_read(start, range.first, range.end, std::move(r));
        },
        async::continuation_target::any_thread());
    bool unwanted = false;
    {
        std::lock_guard lock(mutex_);
        // Listed only while its read is under way. When every request was
        // given back while the read was being made, `release` found nothing
        // to cancel: nobody waits for the read, so it is cancelled here.
        if (in_flight_.contains(start)) {
            unwanted = reference_count_ == 0;
            if (unwanted) {
                in_flight_.erase(start);
            } else {
                reads_[start] = std::move(read);
            }
        }
    }
    if (unwanted) {
        read->cancel();
    }
}

// Counts down the sample's references and the chunk's total. With two requests on sample 3 and one
// on sample 8 the total is 3, and only the third release cancels anything. A release without a
// matching reference is ignored.
void sample_chunk::release(std::int32_t i)
{
    std::vector<std::shared_ptr<async::promise<base::read_buffer>>> cancelled;
    std::map<std::int32_t, std::vector<sample_callback>> dropped;
    {
        std::lock_guard lock(mutex_);
        const auto found = references_.find(i);
        if (found == references_.end()) {
            return;
        }
        --reference_count_;
        if (--found->second == 0) {
            references_.erase(found);
        }
        if (reference_count_ != 0) {
            return;
        }
        // A read that `fetch` is still making is not listed yet and is cancelled there. A header
        // read is not cancelled, and its layout is kept if it succeeds.
        for (auto& [start, read] : reads_) {
            cancelled.push_back(std::move(read));
            in_flight_.erase(start);
        }
        reads_.clear();
        dropped = std::move(pending_);
        pending_.clear();
    }
    // Cancelled outside the lock: a continuation that is already running
    // takes it to store its range.
    for (auto& read : cancelled) {
        read->cancel();
    }
    if (grown_) {
        grown_(0);
    }
}

// A range counts as in flight from `want` on, before its read exists, so the chunk does not look
// idle in between.
bool sample_chunk::idle() const
{
    std::lock_guard lock(mutex_);
    return reference_count_ == 0 && in_flight_.empty() && !header_in_flight_;
}

void sample_chunk::set_priority(std::int32_t i, std::int32_t priority)
{
    std::lock_guard lock(mutex_);
    // Stored before the early return, so reads started later use it even when the header is not
    // there yet.
    options_.priority = priority;
    if (!layout_ || i < 0 || i >= static_cast<std::int32_t>(layout_->offsets.size()) - 1) {
        return;
    }
    const auto leaf = ranges_->leaf_of(i);
    const auto read = reads_.find(layout_->offsets[static_cast<std::size_t>(leaf.first)]);
    // The read is shared by all samples of the range, so its priority moves for each of them.
    if (read != reads_.end()) {
        read->second->set_priority(priority);
    }
}

std::size_t sample_chunk::references() const
{
    std::lock_guard lock(mutex_);
    return reference_count_;
}

void sample_chunk::range_read(std::uint32_t start, std::int32_t first, std::int32_t end,
                              async::result<base::read_buffer>&& r)
{
    deliveries out;
    std::uint64_t added = 0;
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(start);
        reads_.erase(start);
        // Any other length than the one asked for is a failure: a range from 1000 to 1500 must
        // bring exactly 500 bytes.
        const std::uint64_t expected = std::uint64_t{layout_->offsets[static_cast<std::size_t>(end)]} - start;
        const bool ok = r.has_value() && r.value().size() == expected;
        if (ok) {
            added = r.value().size();
            bytes_ += added;
            // Stored before the loop, because `served` looks the range up in `fetched_`. A failed
            // read stores nothing.
            fetched_[start] = std::move(r.value());
        }
        const auto error = ok ? nullptr : std::make_exception_ptr(dataset_corrupted(corruption::chunk_load_failed));
        // `pending_` is ordered by sample: with `first` 4, `end` 9 and samples 2, 5 and 12
        // waiting, only 5 is answered. `erase` returns the next element, so the loop header has no
        // step of its own.
        for (auto it = pending_.lower_bound(first); it != pending_.end() && it->first < end;) {
            for (auto& done : it->second) {
                out.push_back(ok ? served(it->first, std::move(done)) : delivery{std::move(done), {}, {}, error});
            }
            it = pending_.erase(it);
        }
    }
    // The budget learns of the bytes before any request sees them.
    if (added != 0 && grown_) {
        grown_(added);
    }
    for (auto& d : out) {
        d.done(std::move(d.bytes), std::move(d.shape), d.error);
    }
}

} // namespace vek
