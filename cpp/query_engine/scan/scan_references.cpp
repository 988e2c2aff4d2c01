#include "query_engine/scan/scan_references.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "heimdall_common/filtered_column.hpp"
#include "query_engine/scan/cell_fill.hpp"

namespace {

using duckdb::idx_t;

enum class reference_rule { video, link };

// The video rule: NULL for a null sample or a zero first extent, else a
// reference; an unreadable sample is a reference.
bool video_present(const nd::array& value)
{
    if (value.is_null() || value.is_null_value()) {
        return false;
    }
    const auto shape = value.shape();
    return shape.empty() || shape[0] > 0;
}

// The link rule: NULL for a null sample, no bytes or a first byte of 0.
bool link_present(const nd::array& value)
{
    if (value.is_null() || value.is_null_value()) {
        return false;
    }
    const auto bytes = value.data();
    return !bytes.empty() && bytes[0] != 0;
}

void write_references(const morvenic_scan_bind_data& bind_data, const morvenic_scan_global_state& state, idx_t position,
                      std::int64_t start, duckdb::Vector& vector, idx_t n, reference_rule rule)
{
    query_engine::expect_physical_type(vector, duckdb::PhysicalType::VARCHAR);
    const auto& source = *bind_data.source;
    const int column = static_cast<int>(state.column_ids.at(position));
    const std::string dataset = source.link_dataset_id();
    const auto schema = source.dataset_view()->schema();
    const auto number = static_cast<std::uint32_t>(schema->operator[](static_cast<std::size_t>(column)).id);
    // With a row selection, position p shows the source row its mapping gives.
    const heimdall_common::impl::filtered_column* selected = nullptr;
    std::shared_ptr<heimdall::column_view> selection_column;
    if (state.row_selection) {
        selection_column = state.row_selection->get_column_view(column);
        selected = dynamic_cast<const heimdall_common::impl::filtered_column*>(selection_column.get());
    }
    auto* cells = duckdb::FlatVector::GetData<duckdb::string_t>(vector);
    for (idx_t k = 0; k < n; ++k) {
        const std::int64_t p = start + static_cast<std::int64_t>(k);
        const std::int64_t q =
            selected != nullptr ? static_cast<std::int64_t>(selected->rows()[static_cast<std::size_t>(p)]) : p;
        // The missing-row marker names no source row: its cell is NULL.
        if (selected != nullptr && q == selected->marker()) {
            duckdb::FlatVector::SetNull(vector, k, true);
            continue;
        }
        bool present = true;
        try {
            const nd::array value = source.value(column, q);
            present = rule == reference_rule::video ? video_present(value) : link_present(value);
        } catch (const std::exception&) {
            // A sample that cannot be read still names where it lives.
        }
        if (!present) {
            duckdb::FlatVector::SetNull(vector, k, true);
            continue;
        }
        const auto text = fmt::format("{}{}|{}|{}", "MQREF:", dataset, number, source.row_id(q));
        cells[k] = duckdb::StringVector::AddString(vector, text);
    }
}

} // namespace

void morvenic_scan_write_video_references(const morvenic_scan_bind_data& bind_data,
                                          const morvenic_scan_global_state& state, idx_t position, std::int64_t start,
                                          duckdb::Vector& vector, idx_t n)
{
    write_references(bind_data, state, position, start, vector, n, reference_rule::video);
}

void morvenic_scan_write_link_references(const morvenic_scan_bind_data& bind_data,
                                         const morvenic_scan_global_state& state, idx_t position, std::int64_t start,
                                         duckdb::Vector& vector, idx_t n)
{
    write_references(bind_data, state, position, start, vector, n, reference_rule::link);
}
