#pragma once

// Turning a CSV or Parquet file into a read-only dataset held in memory
// ("tmp://"). DuckDB's own readers parse the file; only the conversion of
// their columns into this system's columns is ours.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "morvenic_core/types/type.hpp"

namespace morvenic_api {

class dataset;
class read_only_dataset;

// The whole file content, or the path of a local file (no URL scheme is
// interpreted).
struct tabular_bytes {
    std::vector<std::uint8_t> content;
};
struct tabular_path {
    std::string path;
};
using tabular_source = std::variant<tabular_bytes, tabular_path>;

enum class tabular_format { csv, parquet };

// A new empty dataset at "tmp://", writable.
std::shared_ptr<dataset> create_temporary_dataset();

// Imports the file's rows into a temporary dataset and opens it read-only;
// blocks the calling thread until done. A file that cannot be opened or
// parsed fails with `morvenic_api::exception` carrying the reader's reason,
// naming the caller's file (or "the given bytes"); a
// column type with no mapping with "Unsupported Arrow type: " and its name,
// before any row is appended.
std::shared_ptr<read_only_dataset> import_tabular(tabular_source source, tabular_format format);

inline std::shared_ptr<read_only_dataset> from_csv(tabular_source source)
{
    return import_tabular(std::move(source), tabular_format::csv);
}
inline std::shared_ptr<read_only_dataset> from_parquet(tabular_source source)
{
    return import_tabular(std::move(source), tabular_format::parquet);
}

} // namespace morvenic_api
