#pragma once

namespace morvenic_api_py {

// Registers, once per process, an exit function that warns through Python's
// `logging` (logger "morvenic") about every live dataset still holding
// uncommitted rows. The release-time commit cannot run once the interpreter
// finalises and the logging bridge drops records by then, so this is the
// last point at which the loss can be told.
void register_uncommitted_rows_warning();

} // namespace morvenic_api_py
