#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "icm/json_wrapper/json.hpp"
#include "icm/vector.hpp"
#include "nd/files/header_info.hpp"

namespace morvenic_core {
class datafile;
}

namespace morvenic::impl {

using sequence_runs = icm::vector<nd::sequence_record::entry>;

// The number of sequences that run `index` of `runs` holds.
std::uint32_t sequences_in_run(const sequence_runs& runs, std::size_t index);

// Adds `repeat` sequences of `length` rows to the run list, as that many
// single appends would (offsets and indexes wrap modulo 2^32).
void append_sequences(sequence_runs& runs, std::uint32_t length, std::uint32_t repeat = 1);

// The run list of the data files' sequences, file after file, up to the
// first file without sequence information; nothing when the first has none.
std::optional<sequence_runs> sequence_summary(const std::vector<morvenic_core::datafile>& files);

// [[length, offset, last index], ...]; no runs give {}.
icm::json sequence_runs_to_json(const sequence_runs& runs);

} // namespace morvenic::impl
