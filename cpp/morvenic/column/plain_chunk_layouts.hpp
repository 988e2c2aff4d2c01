#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/plain_chunk_rows.hpp"

// Where the rows of local datafiles of the first chunk layout lie, for the
// reads that copy rows straight out of the files.
namespace morvenic::impl {

// The rows' layout of the datafile below `root` (a local root) when the
// datafile is of the first chunk layout and its rows lie plainly
// (`morvenic_core::plain_chunk_rows_of`); nothing otherwise, and when the
// file cannot be opened or read (the general read then reports it). The
// header is read once per datafile: the answer is remembered while the
// datafile's record lives, which is sound because a datafile never changes
// once written. Any thread may call; the remembered answers are reached only
// under their lock, which is never held across the read of a header.
[[nodiscard]] std::optional<morvenic_core::plain_chunk_rows> plain_rows_of(const std::string& root,
                                                                           const morvenic_core::datafile& file);

// `plain_rows_of` of each of `files` (none null), in that order: the
// remembered answers found under one hold of their lock, the headers of the
// others read after letting it go.
[[nodiscard]] std::vector<std::optional<morvenic_core::plain_chunk_rows>>
plain_rows_of_each(const std::string& root, std::span<const morvenic_core::datafile* const> files);

} // namespace morvenic::impl
