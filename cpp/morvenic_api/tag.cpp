/*
 * Reads a tag's details from a shared record and opens the dataset at that tag. The collection
 * keeps no tag list of its own: counts and names are gathered from the dataset's branches on each
 * call.
 */
#include "morvenic_api/tag.hpp"

#include <algorithm>
#include <utility>

#include "morvenic/data_container.hpp"
#include "morvenic_api/read_only_dataset.hpp"

namespace morvenic_api {

tag::tag(std::shared_ptr<morvenic::tag> record, std::shared_ptr<morvenic::dataset_view> ds)
    : record_(std::move(record)), dataset_(std::move(ds))
{
}

std::int64_t tag::timestamp() const noexcept
{
    // Integer division drops the part below a second, yet the result stays in nanoseconds:
    // 5'900'000'000 becomes 5'000'000'000.
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    return record_->created_time / ns_per_second * ns_per_second;
}

std::optional<std::string> tag::query() const
{
    if (!record_->query_string.empty()) {
        return record_->query_string;
    }
    // A query held in any form other than a string gives no value.
    if (const auto* text = std::get_if<std::string>(&record_->query)) {
        return *text;
    }
    return std::nullopt;
}

async::promise<std::shared_ptr<read_only_dataset>> tag::open() const
{
    return read_only_dataset::wrap(dataset_, dataset_->open_tag(*record_));
}

std::size_t tags::size() const
{
    std::size_t count = 0;
    for (const auto& [id, b] : dataset_->branches) {
        count += b->tags().size();
    }
    return count;
}

std::vector<std::string> tags::names() const
{
    std::vector<std::string> out;
    for (const auto& [id, b] : dataset_->branches) {
        for (const auto& [tag_id, t] : b->tags()) {
            out.push_back(t->name);
        }
    }
    // Names arrive grouped by branch, so they need one sort across all of them; equal names are
    // kept.
    std::sort(out.begin(), out.end());
    return out;
}

tag tags::at(const std::string& key) const { return tag(morvenic::impl::find_tag(dataset_, key), dataset_); }

} // namespace morvenic_api
