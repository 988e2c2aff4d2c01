#include "vek/sample_chunk.hpp"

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

std::shared_ptr<sample_chunk> sample_chunk::make(std::shared_ptr<storage::reader> reader, std::string path,
                                                 std::int32_t samples, grown_callback grown)
{
    return std::shared_ptr<sample_chunk>(new sample_chunk(std::move(reader), std::move(path), samples, std::move(grown)));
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

sample_chunk::delivery sample_chunk::served(std::int32_t i, sample_callback done) const
{
    delivery d{std::move(done), {}, {}, nullptr};
    try {
        const auto leaf = ranges_->leaf_of(i);
        const auto start = layout_->offsets[static_cast<std::size_t>(leaf.first)];
        const auto& range = fetched_.at(start);
        const auto& row = layout_->shapes[static_cast<std::size_t>(i)];
        d.shape.assign(row.begin(), row.end() - (row.empty() ? 0 : 1));
        const std::uint64_t first = layout_->offsets[static_cast<std::size_t>(i)] - start;
        const std::uint64_t length =
            layout_->offsets[static_cast<std::size_t>(i) + 1] - layout_->offsets[static_cast<std::size_t>(i)];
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
    const auto count = static_cast<std::int32_t>(layout_->offsets.size()) - 1;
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
    if (!in_flight_.insert(start).second) {
        return std::nullopt;
    }
    return std::make_pair(start, leaf);
}

void sample_chunk::request(std::int32_t i, storage::fetch_options options, sample_callback done)
{
    deliveries out;
    std::optional<std::pair<std::uint32_t, sample_ranges::range>> read;
    bool read_header = false;
    {
        std::lock_guard lock(mutex_);
        if (layout_) {
            read = want(i, std::move(done), out);
        } else {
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
        auto self = shared_from_this();
        read_chunk_header_in_parts(reader_, path_, samples_,
                                   [self](std::shared_ptr<const chunk_layout> layout, std::exception_ptr error) {
                                       self->header_read(std::move(layout), error);
                                   });
    }
}

void sample_chunk::header_read(std::shared_ptr<const chunk_layout> layout, std::exception_ptr error)
{
    deliveries out;
    std::vector<std::pair<std::uint32_t, sample_ranges::range>> reads;
    {
        std::lock_guard lock(mutex_);
        header_in_flight_ = false;
        auto waiting = std::move(pending_);
        pending_.clear();
        if (error) {
            for (auto& [i, callbacks] : waiting) {
                for (auto& done : callbacks) {
                    out.push_back({std::move(done), {}, {}, error});
                }
            }
        } else {
            layout_ = std::move(layout);
            ranges_.emplace(layout_->offsets);
            for (auto& [i, callbacks] : waiting) {
                for (auto& done : callbacks) {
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
    for (const auto& [start, range] : reads) {
        fetch(start, range);
    }
}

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
    reader_->get(path_, {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)}, options)
        .then(
            [self, start, range](async::result<base::read_buffer>&& r) {
                self->range_read(start, range.first, range.end, std::move(r));
            },
            async::continuation_target::any_thread());
}

void sample_chunk::range_read(std::uint32_t start, std::int32_t first, std::int32_t end,
                              async::result<base::read_buffer>&& r)
{
    deliveries out;
    std::uint64_t added = 0;
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(start);
        const std::uint64_t expected = std::uint64_t{layout_->offsets[static_cast<std::size_t>(end)]} - start;
        const bool ok = r.has_value() && r.value().size() == expected;
        if (ok) {
            added = r.value().size();
            bytes_ += added;
            fetched_[start] = std::move(r.value());
        }
        const auto error = ok ? nullptr : std::make_exception_ptr(dataset_corrupted(corruption::chunk_load_failed));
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
