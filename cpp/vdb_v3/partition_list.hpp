#pragma once

// The partition list of a partitioned index as the former layout stores it:
// a JSON document beside the graphs, and the stream a partitioned index
// serializes itself into (the list, the changed partitions, their graphs).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "vdb_v3/partitioned_hnsw.hpp"

namespace vdb_v3::impl {

// The document as written: "[", one object per record with no white space
// ({"name":"…","start":N,"end":N}, the name copied as it is), objects joined
// by ", ", "]". An empty list is "[]".
std::string write_partition_list(const std::vector<partition_metadata>& partitions);

// The records of a document: the elements of a top-level array or the member
// values of a top-level object, in document order; any other value has none.
// Each must be an object with a string "name" and "start" and "end" that are
// exact non-negative integers (5.0 is 5); anything else throws
// boost::system::system_error. Ranges are taken as they are.
std::vector<partition_metadata> read_partition_list(const boost::json::value& document);

// A serialized partitioned index, parsed. The graphs view the stream's bytes.
struct serialized_partitions {
    std::vector<partition_metadata> partitions;
    // The partitions whose graphs follow; empty when the stream ends after
    // the list.
    std::vector<partition_metadata> changed;
    std::vector<std::string_view> graphs;
};

// Parses the stream (all integers 64-bit little-endian). Every count and
// length is checked against the bytes left, so a short or damaged stream
// throws vdb_v3::exception instead of being read past its end; so does a
// stream whose graphs do not match its changed partitions one for one.
serialized_partitions parse_serialized_partitions(std::string_view stream);

} // namespace vdb_v3::impl
