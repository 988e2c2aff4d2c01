/*
 * Serves a dataset view to the scan as a table of columns and rows. The schema is taken once at
 * construction and answers the name and type questions, while row counts, columns and samples are
 * asked of the view on each call. Type questions go two ways: some compare the DuckDB type the
 * column maps to, others walk the nested column type through the helpers below. Reading a sample
 * goes through column() and is the one operation here that posts to the main queue and waits.
 */
#include "query_engine/scan/scan_source.hpp"

#include <fmt/format.h>
#include <stdexcept>
#include <utility>
#include <variant>

#include "async/post_to_main_queue.hpp"
#include "async/promise.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "query_engine/scan/type_mapping.hpp"

namespace query_engine {

// Defined here, like the destructor, because the header only forward-declares async_prefetcher and
// destroying a unique_ptr to it needs the complete type.
scan_column_cache::scan_column_cache() = default;

scan_column_cache::~scan_column_cache()
{
    // A prefetcher may still be filling an entry: stop every one first.
    prefetchers.clear();
    entries.clear();
}

scan_source::~scan_source() = default;

namespace {

// Returns a reference to t or to a type nested in it, not a copy, so the result must not outlive
// t.
const morvenic_core::type& unwrap_nullable(const morvenic_core::type& t)
{
    const morvenic_core::type* current = &t;
    while (const auto* nullable = current->get_if<morvenic_core::nullable_type>()) {
        current = nullable->inner.get();
    }
    return *current;
}

// Follows links to what they point at; nullable wrappers are looked through.
const morvenic_core::type& link_target(const morvenic_core::type& t)
{
    // Each pass removes one link and the nullables under it: a nullable link to a nullable video
    // ends at the video. Sequences are not entered, so a sequence of videos does not count as
    // video.
    const morvenic_core::type* current = &unwrap_nullable(t);
    while (const auto* link = current->get_if<morvenic_core::link_type>()) {
        current = &unwrap_nullable(*link->subtype);
    }
    return *current;
}

// A kind whose variant is valueless is refused the way std::visit refuses it.
void require_kind(const morvenic_core::type& t)
{
    if (!t.has_kind()) {
        throw std::bad_variant_access();
    }
}

bool is_video_type(const morvenic_core::type& t)
{
    return link_target(t).kind() == morvenic_core::type_kind::video;
}

// Unlike link_target, this looks through sequences as well as nullables and stops at the first
// other kind: a sequence of nullable links is a link column.
bool is_link_type(const morvenic_core::type& t)
{
    const morvenic_core::type* current = &t;
    for (;;) {
        require_kind(*current);
        if (const auto* nullable = current->get_if<morvenic_core::nullable_type>()) {
            current = nullable->inner.get();
        } else if (const auto* sequence = current->get_if<morvenic_core::sequence_type>()) {
            current = sequence->inner.get();
        } else {
            return current->kind() == morvenic_core::type_kind::link;
        }
    }
}

} // namespace

// schema_ is read through view_, so view_ must stay declared before it, and the view must not be
// null.
dataset_view_scan_source::dataset_view_scan_source(std::shared_ptr<heimdall::dataset_view> view,
                                                   const std::string& name)
    : view_(std::move(view))
    , schema_(view_->schema())
    , name_(name)
{
}

dataset_view_scan_source::~dataset_view_scan_source() = default;

int dataset_view_scan_source::column_count() const
{
    return static_cast<int>(schema_->size());
}

std::string dataset_view_scan_source::column_name(int i) const
{
    return (*schema_)[static_cast<std::size_t>(i)].name;
}

duckdb::LogicalType dataset_view_scan_source::column_engine_type(int i) const
{
    return to_logical_type((*schema_)[static_cast<std::size_t>(i)].type);
}

bool dataset_view_scan_source::column_nullable(int) const
{
    return true;
}

bool dataset_view_scan_source::column_is_list(int i) const
{
    return column_engine_type(i).id() == duckdb::LogicalTypeId::LIST;
}

bool dataset_view_scan_source::column_is_opaque(int) const
{
    return false;
}

bool dataset_view_scan_source::column_is_binary(int i) const
{
    const auto& t = (*schema_)[static_cast<std::size_t>(i)].type;
    // Checked before the type is mapped, so a valueless kind fails with bad_variant_access here.
    require_kind(t);
    return column_engine_type(i).id() == duckdb::LogicalTypeId::BLOB && !is_video_type(t) && !is_link_type(t);
}

bool dataset_view_scan_source::column_as_text(int) const
{
    return false;
}

bool dataset_view_scan_source::column_is_video(int i) const
{
    return is_video_type((*schema_)[static_cast<std::size_t>(i)].type);
}

bool dataset_view_scan_source::column_is_link(int i) const
{
    return is_link_type((*schema_)[static_cast<std::size_t>(i)].type);
}

bool dataset_view_scan_source::column_is_prefetchable(int) const
{
    return false;
}

std::int64_t dataset_view_scan_source::row_count() const
{
    return view_->size();
}

std::int64_t dataset_view_scan_source::scan_row_count() const
{
    return view_->size();
}

std::int64_t dataset_view_scan_source::pending_row_count() const
{
    return 0;
}

std::int64_t dataset_view_scan_source::row_id(std::int64_t row) const
{
    // The position is its own identity: a reference to source row 7 ends in "|7".
    return row;
}

std::string dataset_view_scan_source::link_dataset_id() const
{
    return {};
}

std::string dataset_view_scan_source::table_name() const
{
    return name_;
}

const std::shared_ptr<heimdall::dataset_view>& dataset_view_scan_source::dataset_view() const
{
    return view_;
}

bool dataset_view_scan_source::has_column(int i) const
{
    // column() passes its index on unchecked, so this is the test to make first.
    return i >= 0 && i < view_->columns_count();
}

std::shared_ptr<heimdall::column_view> dataset_view_scan_source::column(int i) const
{
    auto held = view_->get_column_view(i);
    if (!held) {
        throw std::bad_weak_ptr();
    }
    // The view may hand out a column it no longer owns; only a live one counts.
    return held->shared_from_this();
}

nd::array dataset_view_scan_source::value(int i, std::int64_t row) const
{
    auto col = column(i);
    const std::int64_t length = col->size();
    // Negative rows count from the end: with 10 rows, -1 reads row 9 and -10 reads row 0, while 10
    // and -11 throw. An empty column refuses every row.
    if (row < -length || row >= length) {
        throw std::out_of_range(
            fmt::format("Index {} is out of range. Allowed range is from {} to {}.", row, -length, length - 1));
    }
    const std::int64_t at = row < 0 ? row + length : row;
    // The lambda holds its own reference to the column, keeping it alive until the queued read
    // starts. A failed read is rethrown by get() on the calling thread.
    auto read = async::post_to_main_queue([col, at]() { return col->request_sample(at, storage::fetch_options{}); });
    return async::to_std_future(std::move(read)).get();
}

scan_column_cache& dataset_view_scan_source::column_cache()
{
    return column_cache_;
}

bool dataset_view_scan_source::column_needs_fetch(int) const
{
    return true;
}

} // namespace query_engine
