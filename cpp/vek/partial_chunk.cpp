#include "vek/partial_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "async/continuation_target.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "vek/errors.hpp"

namespace vek {

sample_ranges::sample_ranges(const std::vector<std::uint32_t>& offsets)
{
    const auto count = static_cast<std::int32_t>(offsets.empty() ? 0 : offsets.size() - 1);
    // Built breadth-first with an explicit list: the depth is bounded by the
    // halving of the byte span, but no recursion follows stored sizes.
    nodes_.push_back({{0, count}});
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        const auto [first, end] = nodes_[at].samples;
        if (end <= first || offsets[end] - offsets[first] <= max_range) {
            continue;
        }
        const std::uint32_t mid = static_cast<std::uint32_t>((std::uint64_t{offsets[first]} + offsets[end]) / 2);
        const auto split = std::lower_bound(offsets.begin() + first, offsets.begin() + end, mid);
        const auto m = static_cast<std::int32_t>(split - offsets.begin());
        if (m == first || m == end) {
            continue;
        }
        nodes_[at].left = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back({{first, m}});
        nodes_[at].right = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back({{m, end}});
    }
}

sample_ranges::range sample_ranges::leaf_of(std::int32_t i) const
{
    std::size_t at = 0;
    while (nodes_[at].left >= 0) {
        const auto& left = nodes_[nodes_[at].left];
        at = i < left.samples.end ? nodes_[at].left : nodes_[at].right;
    }
    return nodes_[at].samples;
}

std::vector<sample_ranges::range> sample_ranges::leaves() const
{
    std::vector<range> out;
    for (const auto& n : nodes_) {
        if (n.left < 0) {
            out.push_back(n.samples);
        }
    }
    std::sort(out.begin(), out.end(), [](const range& a, const range& b) { return a.first < b.first; });
    return out;
}

namespace {

struct header_read {
    std::shared_ptr<storage::reader> reader;
    std::string path;
    std::int32_t samples;
    header_callback done;
    std::vector<std::uint8_t> bytes; // the header so far, from offset 0
    storage::fetch_options options;
    // The file's length, once a read has shown where it ends.
    std::optional<std::uint64_t> file_size;
};

void fail(const std::shared_ptr<header_read>& state)
{
    state->done(nullptr, std::make_exception_ptr(dataset_corrupted(corruption::partial_header_failed)));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::uint64_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

void continue_header(const std::shared_ptr<header_read>& state);
void read_file_size(const std::shared_ptr<header_read>& state);

// Reads [first, end) and appends it to the header bytes, which end at first.
void read_more(const std::shared_ptr<header_read>& state, std::uint64_t first, std::uint64_t end)
{
    state->reader->get(state->path, {static_cast<std::int64_t>(first), static_cast<std::int64_t>(end)}, state->options)
        .then(
            [state, first, end](async::result<base::read_buffer>&& r) {
                if (!r.has_value() || r.value().size() != end - first) {
                    fail(state);
                    return;
                }
                state->bytes.insert(state->bytes.end(), r.value().begin(), r.value().end());
                continue_header(state);
            },
            async::continuation_target::any_thread());
}

// Decides from the bytes so far whether the header is whole; reads exactly
// the missing bytes otherwise.
void continue_header(const std::shared_ptr<header_read>& state)
{
    const auto& bytes = state->bytes;
    if (bytes.empty()) {
        fail(state);
        return;
    }
    const std::uint64_t version = bytes[0];
    if (bytes.size() < version + 9) {
        fail(state); // the counts lie within the first read of any real chunk
        return;
    }
    const std::uint64_t rows = u32_at(bytes, 1 + version);
    const std::uint64_t columns = u32_at(bytes, 5 + version);
    if (rows != 0 && (columns == 0 || rows * columns > (std::uint64_t{1} << 32))) {
        fail(state);
        return;
    }
    const std::uint64_t through_count = version + 13 + 4 * rows * columns;
    if (bytes.size() < through_count) {
        read_more(state, bytes.size(), through_count);
        return;
    }
    const std::uint64_t byte_rows = u32_at(bytes, through_count - 4);
    const std::uint64_t header_end = through_count + 12 * byte_rows;
    if (bytes.size() < header_end) {
        read_more(state, bytes.size(), header_end);
        return;
    }
    try {
        const auto header = read_chunk_header(std::span<const std::uint8_t>(bytes.data(), header_end), state->samples);
        if (header.byte_row_count != 0) {
            state->done(std::make_shared<chunk_layout>(expand_chunk_layout(header, state->samples)), nullptr);
            return;
        }
        // Without byte-position rows the payload is one run to the end of
        // the file, as a whole read lays it out: its end must be known.
        if (!state->file_size) {
            read_file_size(state);
            return;
        }
        state->done(std::make_shared<chunk_layout>(unindexed_chunk_layout(header, *state->file_size)), nullptr);
    } catch (const dataset_corrupted&) {
        fail(state);
    }
}

// The length of a file longer than the first read, from a read of the whole
// file (the chunk is then read as a whole read would read it).
void read_file_size(const std::shared_ptr<header_read>& state)
{
    state->reader->get(state->path, storage::whole_object, state->options)
        .then(
            [state](async::result<base::read_buffer>&& whole) {
                if (!whole.has_value() || whole.value().size() < state->bytes.size()) {
                    fail(state);
                    return;
                }
                state->file_size = whole.value().size();
                continue_header(state);
            },
            async::continuation_target::any_thread());
}

} // namespace

void read_chunk_header_in_parts(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                                std::int32_t samples, header_callback done, storage::fetch_options options)
{
    auto state =
        std::make_shared<header_read>(header_read{reader, path, samples, std::move(done), {}, options, std::nullopt});
    reader->get(path, {0, first_header_read}, options)
        .then(
            [state](async::result<base::read_buffer>&& r) {
                if (r.has_value()) {
                    state->bytes.assign(r.value().begin(), r.value().end());
                    // A first read that stops short has met the end of the file.
                    if (state->bytes.size() < static_cast<std::size_t>(first_header_read)) {
                        state->file_size = state->bytes.size();
                    }
                    continue_header(state);
                    return;
                }
                if (r.has_exception() && base::holds<storage::storage_key_not_found>(r.exception())) {
                    fail(state);
                    return;
                }
                // Readers that refuse a range past the end of the file (as
                // HTTP servers may) read a chunk shorter than the first read
                // whole.
                state->reader->get(state->path, storage::whole_object, state->options)
                    .then(
                        [state](async::result<base::read_buffer>&& whole) {
                            if (!whole.has_value() ||
                                whole.value().size() >= static_cast<std::size_t>(first_header_read)) {
                                fail(state);
                                return;
                            }
                            state->bytes.assign(whole.value().begin(), whole.value().end());
                            state->file_size = state->bytes.size();
                            continue_header(state);
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

} // namespace vek
