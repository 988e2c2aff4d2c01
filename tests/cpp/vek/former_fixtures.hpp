/*
 * Lets reader tests run as straight-line code. Files go into a memory_dataset, checkout loads the
 * dataset and gives a checkpoint, open_tensor turns that into a tensor_reader, and read_row
 * fetches one sample from it. These helpers turn a callback into a return value through a promise.
 * Other functions build sample bytes with known contents, and recording_reader wraps a reader to
 * show which ranges were asked of it.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/eventually.hpp"
#include "vek/dataset.hpp"
#include "vek/former_writer.hpp"
#include "vek/tensor_reader.hpp"

// Small helpers shared by the reader tests: an in-memory dataset, a reader
// that records what is read, and blocking forms of the asynchronous calls.
namespace former_fixtures {

using namespace std::chrono_literals;
using former_writer::bytes;

// Waits (up to 20 s) for a promise and gives its value or throws its error.
template <typename T>
T wait_for(async::promise<T> p)
{
    auto f = async::to_std_future(std::move(p));
    // Throwing here instead of going on to get() keeps a promise that never settles from hanging
    // the test.
    if (f.wait_for(20s) != std::future_status::ready) {
        throw std::runtime_error("timed out");
    }
    return f.get();
}

inline bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// `count` samples of `size` bytes each; byte k of sample i is
// seed + i * row_step + k * byte_step (mod 256), so every sample differs.
inline std::vector<former_writer::sample> patterned_samples(std::uint8_t seed, std::size_t count, std::size_t size,
                                                            std::size_t row_step, std::size_t byte_step)
{
    std::vector<former_writer::sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        bytes data(size);
        for (std::size_t k = 0; k < size; ++k) {
            // The sum is cut to its low 8 bits: with seed 250 and row_step 10, byte 0 of sample 1
            // is 260 and is stored as 4.
            data[k] = static_cast<std::uint8_t>(seed + i * row_step + k * byte_step);
        }
        // The shape has one dimension, the byte count, so it always agrees with the data's length.
        out.push_back({{static_cast<std::uint32_t>(size)}, std::move(data)});
    }
    return out;
}

// One element of shape {1}, its four bytes in the machine's own byte order.
inline former_writer::sample int32_sample(std::int32_t value)
{
    bytes data(4);
    std::memcpy(data.data(), &value, 4);
    return {{1}, data};
}

class memory_dataset {
public:
    explicit memory_dataset(const std::string& name)
    {
        // Shared by all instances, so two datasets with the same name still get separate stores.
        static std::atomic<int> next{0};
        store_ = storage::get_memory_store("former-" + name + "-" + std::to_string(next++));
        // Writer and reader use the same store and prefix, so whatever put writes can be read back
        // under the same path.
        writer_ = std::make_shared<storage::memory_writer>(store_, "ds");
        reader_ = std::make_shared<storage::memory_reader>(store_, "ds");
    }

    void put(const std::string& path, const bytes& data) const
    {
        auto done = async::to_std_future(
            writer_->put(path, base::read_buffer::copy_of(std::span<const std::uint8_t>(data.data(), data.size()))));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }
    void put(const std::string& path, const std::string& text) const { put(path, text_bytes(text)); }

    const std::shared_ptr<storage::reader>& reader() const { return reader_; }

private:
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<storage::reader> reader_;
};

// Records every read: the path, its byte range and its priority.
class recording_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;

    struct read {
        std::string path;
        storage::byte_range range;
        std::int32_t priority;
    };

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            // The read is noted before it is forwarded, so one that fails later is listed too. The
            // lock ends with this block and is not held during the forwarded call.
            std::lock_guard lock(mutex_);
            reads_.push_back({path, range, options.priority});
        }
        return forwarding_reader::get(path, range, options);
    }

    // Returns copies made under the lock, so a test can look at them while other reads are still
    // being recorded.
    std::vector<read> reads_of(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        std::vector<read> out;
        for (const auto& r : reads_) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    // Mutable because reads_of is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<read> reads_;
};

// Loads the top-level files first, because the branches a name is looked up in come from them.
// Meant for datasets that should open: an error is recorded as a test failure and is not returned.
inline std::shared_ptr<vek::dataset_checkpoint> checkout(const std::shared_ptr<vek::dataset>& ds,
                                                         const std::string& name = "main")
{
    std::promise<void> loaded;
    ds->load_dataset_files([&] { loaded.set_value(); });
    EXPECT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
    std::promise<std::shared_ptr<vek::dataset_checkpoint>> out;
    ds->checkout(name, [&](std::shared_ptr<vek::dataset_checkpoint> c, std::exception_ptr e) {
        EXPECT_FALSE(e);
        out.set_value(std::move(c));
    });
    auto f = out.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

// Gives back the error instead of checking it, so tests of damaged tensors can pass it to
// corruption_reason.
inline std::pair<std::shared_ptr<const vek::tensor_reader>, std::exception_ptr>
open_tensor(const std::shared_ptr<vek::dataset_checkpoint>& checkpoint, const std::string& key)
{
    // The callback holds its own reference, so the promise outlives a set_value that is still
    // returning when this function ends.
    auto out =
        std::make_shared<std::promise<std::pair<std::shared_ptr<const vek::tensor_reader>, std::exception_ptr>>>();
    vek::tensor_reader::open(checkpoint, key, [out](std::shared_ptr<const vek::tensor_reader> t, std::exception_ptr e) {
        out->set_value({std::move(t), e});
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

struct read_sample {
    bytes data;
    std::vector<std::uint32_t> shape;
    std::exception_ptr error;
};

inline read_sample read_row(const vek::tensor_reader& tensor, std::int64_t row)
{
    auto out = std::make_shared<std::promise<read_sample>>();
    tensor.request_sample(row, [out](base::read_buffer b, std::vector<std::uint32_t> shape, std::exception_ptr e) {
        // Copies the bytes out, so the result does not depend on the lifetime of the read buffer.
        out->set_value({bytes(b.begin(), b.end()), std::move(shape), e});
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

// The reason parameter of a `vek::dataset_corrupted`, or "" for another error.
std::string corruption_reason(const std::exception_ptr& error);

// A polygon row as stored: the polygon count and each polygon's point count
// (16 bits each), then `coordinates` values per point counting up from `first`.
template <typename T>
former_writer::sample polygon_row(const std::vector<std::uint16_t>& points, std::uint32_t coordinates, T first)
{
    // With points {3, 4}, two coordinates and first 0, the bytes start 2 0 3 0 4 0. The values 0
    // to 13 follow: six for the first polygon and eight for the second.
    bytes out;
    const auto put16 = [&](std::uint16_t v) {
        // Low byte first: a count of 300 is stored as 44, 1.
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(static_cast<std::uint16_t>(points.size()));
    // Stays 0 when there are no polygons, which gives a row of just the two count bytes.
    std::uint32_t most = 0;
    for (const auto n : points) {
        put16(n);
        most = std::max<std::uint32_t>(most, n);
    }
    // Keeps counting across polygons, so a value read from the wrong polygon shows up as a wrong
    // number.
    T next = first;
    for (const auto n : points) {
        for (std::uint32_t k = 0; k < n * coordinates; ++k) {
            const T v = next++;
            // Values are copied in the machine's own byte order, unlike the counts above, whose
            // order is fixed.
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
            out.insert(out.end(), b, b + sizeof(T));
        }
    }
    // The middle dimension is the largest point count, so the shape can promise more than is
    // stored: {2, 4, 2} spans 16 values where the example row holds 14.
    return {{static_cast<std::uint32_t>(points.size()), most, coordinates}, out};
}

inline bytes bytes_of(const nd::array& a)
{
    const auto span = a.data();
    return bytes(span.begin(), span.end());
}

// Registrations are revoked on the main queue: waits (boundedly) for them.
inline void expect_registered(const vek::tensor_reader& reader, std::size_t count)
{
    // A steady clock keeps the limit right even if the system time is changed.
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (reader.registered_requests() != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // Reads the count once more, so a timeout is reported with the number actually registered.
    EXPECT_EQ(reader.registered_requests(), count);
}

} // namespace former_fixtures
