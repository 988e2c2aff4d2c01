/*
 * Filters the body of one ranged GET as it arrives. Each chunk passes through take, which drops
 * the bytes before the range, cuts those after it and stores the rest; complete gives the verdict
 * once the transfer is over. Both count through kept, so owned and caller memory follow the same
 * rules.
 */
#include "storage/cloud/http_range_body.hpp"

#include <algorithm>

namespace storage {

namespace {

// Memory reserved up front for a bounded range: the range is the caller's
// own, but a huge one must not reserve memory the answer never fills.
constexpr std::uint64_t reserve_limit = std::uint64_t{16} << 20;

} // namespace

http_range_body::http_range_body(std::int64_t start, std::optional<std::uint64_t> wanted)
    : skip_(static_cast<std::uint64_t>(start))
    , wanted_(wanted)
{
    if (wanted_) {
        owned_.reserve(std::min(*wanted_, reserve_limit));
    }
}

http_range_body::http_range_body(std::int64_t start, std::span<std::uint8_t> destination)
    : skip_(static_cast<std::uint64_t>(start))
    , wanted_(destination.size())
    , sink_(destination)
{
}

bool http_range_body::take(std::int32_t status, std::string_view chunk)
{
    if (status < 200 || status > 299) {
        return false;
    }
    if (!started_) {
        started_ = true;
        if (status == 206) {
            skip_ = 0;
        }
    }
    // For a range from 100 answered with 200, chunks of 60 and 80 bytes lose 60 and then 40, and
    // 40 bytes are kept.
    const auto skipped = std::min<std::uint64_t>(skip_, chunk.size());
    skip_ -= skipped;
    chunk.remove_prefix(skipped);
    if (wanted_) {
        chunk = chunk.substr(0, std::min<std::uint64_t>(chunk.size(), *wanted_ - kept()));
    }
    if (sink_) {
        sink_->take(chunk);
    } else {
        owned_.append(chunk);
    }
    return !wanted_ || kept() < *wanted_;
}

std::uint64_t http_range_body::kept() const noexcept
{
    return sink_ ? sink_->stored() : owned_.size();
}

bool http_range_body::complete(std::int32_t status) const noexcept
{
    // An open range that starts exactly at the resource's end is complete with 0 bytes.
    return (status == 206 || skip_ == 0) && (!wanted_ || kept() == *wanted_);
}

} // namespace storage
