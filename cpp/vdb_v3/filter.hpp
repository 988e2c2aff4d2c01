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
    explicit pre_conditional_filter(std::vector<std::int64_t> labels)
        : labels_(std::move(labels))
    {
        std::sort(labels_.begin(), labels_.end());
        labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
    }

    bool accepts(std::int64_t label) const override
    {
        return std::binary_search(labels_.begin(), labels_.end(), label);
    }

    // The accepted labels in ascending order, each once.
    const std::vector<std::int64_t>& labels() const noexcept { return labels_; }
    bool empty() const noexcept { return labels_.empty(); }

private:
    std::vector<std::int64_t> labels_;
};

} // namespace vdb_v3
