#pragma once

// Deterministic random tables of the differential tests: the same rows are
// written as a committed dataset of ours and as a DuckDB table "t".
//
// Numbers are chosen so that every operation the generated queries apply to
// them is exact in float32 and float64 alike (eighths and sixteenths of small
// integers, integers far below 2^53 after any product the queries form), so
// a difference between the two engines is a difference of meaning, never of
// rounding. A share of plain random doubles, NaNs, signed zeros and the int32
// extremes keeps the comparisons honest.

#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {
class Connection;
}

namespace sqx_diff {

struct random_table {
    std::vector<std::int64_t> id;
    std::vector<std::int32_t> i32;
    std::vector<std::int64_t> i64;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<bool> b;
    std::vector<std::string> t;

    [[nodiscard]] std::size_t rows() const noexcept { return id.size(); }
};

// The table of `rows` rows drawn from `seed`.
random_table make_random_table(std::uint64_t seed, std::size_t rows);

// A committed dataset holding the table, at a fresh "mem://" URL.
std::string write_dataset(const random_table& table);

// Creates the DuckDB table `name` with the same columns and rows.
void write_duckdb_table(duckdb::Connection& connection, const random_table& table, const std::string& name = "t");

} // namespace sqx_diff
