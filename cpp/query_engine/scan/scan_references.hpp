#pragma once

#include <cstdint>

#include "duckdb/common/types/vector.hpp"
#include "query_engine/scan/scan_records.hpp"

// Link and video cells hold the reference text "MQREF:<dataset>|<column
// number>|<row>" instead of their contents; empty samples are NULL. Written
// synchronously on the worker thread, one sample read per row.

void morvenic_scan_write_video_references(const morvenic_scan_bind_data& bind_data,
                                          const morvenic_scan_global_state& state, duckdb::idx_t position,
                                          std::int64_t start, duckdb::Vector& vector, duckdb::idx_t n);
void morvenic_scan_write_link_references(const morvenic_scan_bind_data& bind_data,
                                         const morvenic_scan_global_state& state, duckdb::idx_t position,
                                         std::int64_t start, duckdb::Vector& vector, duckdb::idx_t n);
