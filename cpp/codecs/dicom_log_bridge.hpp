#pragma once

namespace codecs::impl {

// Sends the DICOM library's own log records to the system's log under the
// root component logger instead of the library's console output: warnings
// and below at debug level, errors at info level, so that nothing of it is
// shown unless debug or info records are asked for. Installed once with the
// library's decoders; later calls change nothing.
void route_dicom_library_log();

} // namespace codecs::impl
