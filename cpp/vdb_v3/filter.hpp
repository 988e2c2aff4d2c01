#pragma once

// Row filters of a graph search: a label may appear in the results only when
// the filter accepts it. Filters are read concurrently by search threads and
// must not change while a search runs.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vdb_v3 {

class filter_function {
public:
    virtual ~filter_function() = default;
    virtual bool accepts(std::int64_t label) const = 0;
};

// Accepts exactly the listed labels; an empty list accepts nothing.
class pre_conditional_filter final : public filter_function {
public:
    explicit pre_conditional_filter(std::vector<std::int64_t> labels) : labels_(std::move(labels))
    {
        std::sort(labels_.begin(), labels_.end());
        labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
        build_bits();
    }

    bool accepts(std::int64_t label) const override { return contains(label); }

    // What accepts answers, without the virtual call: one bit test when the
    // labels lie close together, a binary search otherwise.
    bool contains(std::int64_t label) const noexcept
    {
        if (!bits_.empty()) {
            const auto offset = static_cast<std::uint64_t>(label) - static_cast<std::uint64_t>(first_);
            return offset < span_ && ((bits_[offset >> 6] >> (offset & 63)) & 1) != 0;
        }
        return std::binary_search(labels_.begin(), labels_.end(), label);
    }

    // The accepted labels in ascending order, each once.
    const std::vector<std::int64_t>& labels() const noexcept { return labels_; }
    bool empty() const noexcept { return labels_.empty(); }

private:
    // The bit set over [first, last] costs at most as much memory as the
    // label list itself (plus a few words); sparser lists keep the search.
    void build_bits()
    {
        if (labels_.empty()) {
            return;
        }
        const auto span = static_cast<std::uint64_t>(labels_.back()) - static_cast<std::uint64_t>(labels_.front());
        if (span >= 64 * labels_.size() + 4096) {
            return;
        }
        first_ = labels_.front();
        span_ = span + 1;
        bits_.assign((span_ + 63) / 64, 0);
        for (const std::int64_t label : labels_) {
            const auto offset = static_cast<std::uint64_t>(label) - static_cast<std::uint64_t>(first_);
            bits_[offset >> 6] |= std::uint64_t{1} << (offset & 63);
        }
    }

    std::vector<std::int64_t> labels_;
    std::vector<std::uint64_t> bits_;
    std::int64_t first_ = 0;
    std::uint64_t span_ = 0;
};

} // namespace vdb_v3
