/*
 * Gives access to a dataset's tags, one by one and as a collection. A single tag pairs a stored
 * record with a dataset view and answers reads from that record. Its changes are posted to the
 * main queue, where the record's owner is locked for writing before the change is made. The
 * collection keeps no list of its own but walks the live branches at each call.
 */
#include "morvenic_api/versions/tag.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"

namespace morvenic_api {

tag::tag(std::shared_ptr<morvenic::tag> record, std::shared_ptr<morvenic::dataset_view> ds)
    : record_(std::move(record))
    , dataset_(std::move(ds))
{
}

std::int64_t tag::timestamp() const noexcept
{
    // Integer division drops the part below a second: 1,700,000,000,900,000,000 becomes
    // 1,700,000,000,000,000,000.
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    return record_->created_time / ns_per_second * ns_per_second;
}

std::optional<std::string> tag::query() const
{
    // A non-empty `query_string` wins over text held in `query`. A tag with neither has no query.
    if (!record_->query_string.empty()) {
        return record_->query_string;
    }
    if (const auto* text = std::get_if<std::string>(&record_->query)) {
        return *text;
    }
    return std::nullopt;
}

async::promise<void> tag::rename(const std::string& new_name) const
{
    // The record and the name are captured by value, since the work may run after this tag object
    // and the caller's string are gone.
    return async::post_to_main_queue([record = record_, new_name]() {
        auto ds = morvenic::impl::lock_dataset_for_write(record->owner);
        return morvenic::impl::rename_tag(std::move(ds), record->id, new_name);
    });
}

async::promise<void> tag::remove() const
{
    return async::post_to_main_queue([record = record_]() {
        auto ds = morvenic::impl::lock_dataset_for_write(record->owner);
        return morvenic::impl::delete_tag(std::move(ds), record);
    });
}

tag tag::current() const
{
    // The lookup goes by id, so it does not depend on the name. If no record is found, the result
    // is a copy of this tag with the record it already had.
    auto found = morvenic::impl::search_tag(*dataset_->branches(), record_->id);
    return found ? tag(std::move(found), dataset_) : *this;
}

std::size_t tags::size() const
{
    std::size_t count = 0;
    const auto table = dataset_->branches();
    for (const auto& [id, b] : table->live) {
        count += b->tags().size();
    }
    return count;
}

std::vector<std::string> tags::names() const
{
    std::vector<std::string> out;
    const auto held = dataset_->branches();
    for (const auto& [id, b] : held->live) {
        for (const auto& [tag_id, t] : b->tags()) {
            out.push_back(t->name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

tag tags::at(const std::string& key) const
{
    return tag(morvenic::impl::find_tag(dataset_, key), dataset_);
}

std::string tags::to_string() const
{
    std::string text;
    const auto held = dataset_->branches();
    for (const auto& [id, b] : held->live) {
        // This copy of the table keeps the tags alive while `sorted` holds raw pointers to them.
        const auto table = b->tags();
        if (table.empty()) {
            continue;
        }
        std::vector<const morvenic::tag*> sorted;
        sorted.reserve(table.size());
        for (const auto& [tag_id, t] : table) {
            sorted.push_back(t.get());
        }
        std::sort(sorted.begin(), sorted.end(), [](const morvenic::tag* x, const morvenic::tag* y) {
            // Orders by version, then by name among tags of the same version.
            return std::tie(x->version, x->name) < std::tie(y->version, y->name);
        });
        fmt::format_to(std::back_inserter(text), "Branch: {}\n", b->name());
        for (const auto* t : sorted) {
            fmt::format_to(std::back_inserter(text), "{} {}\n", t->version, t->name);
        }
    }
    return text.empty() ? "(No tags)" : text;
}

} // namespace morvenic_api
