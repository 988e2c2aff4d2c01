#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/read_buffer.hpp"

namespace storage {

inline constexpr int most_shared_mapping_views = 128;

// The whole of the local file at `full_path`, of at least `file_end` bytes,
// as a view of its mapping in the shared cache of open files
// (`shared_open_files`), mapped now when it is not yet: a reader that keeps
// the bytes of a datafile, which never changes once written, then holds no
// copy of them beside the mapping that row reads copy out of. The view
// keeps the file open and mapped for as long as it lives, and is checked as
// a buffer of `base::map_file` is (`base::mapping_unchanged`): a cut under
// it reads as zeros, never a SIGBUS, and the view reads as changed from
// then on, as it does once the file is written again in place.
//
// Views live as long as the readers that keep them, which a cache bounded
// by bytes may hold by the thousand; each holds a descriptor and a slot of
// the SIGBUS handler. So at most `most_shared_mapping_views` live at once in
// the process, and past them the caller copies the file as before.
//
// Nothing when the file cannot be opened or mapped, is shorter than
// `file_end`, was cut under its mapping or written again since it was
// mapped, or when its mapping could not be registered with the SIGBUS
// handler, or when the views' budget is spent: the caller then reads the
// file as it is now.
[[nodiscard]] std::optional<base::read_buffer> shared_mapping_view(const std::string& full_path,
                                                                   std::uint64_t file_end);

} // namespace storage
