#pragma once

#include <optional>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic_core/datafile/datafile.hpp"

// Many datafiles of one column in one compact object: one array per field,
// the paths' common prefix under "x", the first datafile's format under "f".
namespace morvenic_core {

// The list must not be empty.
icm::json datafiles_to_json(const std::vector<datafile>& files);
// The same object's compact text appended to `out`, the bytes `dump` of
// `datafiles_to_json` writes, without building its tree: a commit writes
// one list per column it appends to.
void append_datafiles_json(std::string& out, const std::vector<datafile>& files);

// The datafiles in array order. A field that holds fewer entries than "p"
// throws morvenic_core::exception naming the field.
std::vector<datafile> datafiles_from_json(const icm::const_simd_json& document);

// The datafiles `datafiles_from_json` gives for the list that
// `append_datafiles_json` writes of `files`, made from `files` without that
// text: every file in the first one's format, no last-modified time, no
// sequence record and no deferred statistics, as a list read back from a
// commit holds. None for an empty list and for one whose files carry
// statistics, whose numbers and common values only the text gives in the
// reader's forms: that list is read from its text.
std::optional<std::vector<datafile>> datafiles_read_back(const std::vector<datafile>& files);

} // namespace morvenic_core
