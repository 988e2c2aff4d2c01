#pragma once

#include <string>
#include <string_view>

#include "storage/dispatch/reader.hpp"

namespace storage {

// The entries of the answer to an HTTP "?list" request: a JSON array whose
// objects carry "path" (string), "size" (integer of at least 0),
// "lastModified" (string, "YYYY-MM-DDTHH:MM:SS") and "etag" (string).
// Elements that are not objects or lack one of the four keys are skipped;
// a document that is not an array, or a value of the wrong type, throws
// `reader_error` (`path`, 500, the reason). Ordered by path.
meta_list parse_http_listing(std::string_view body, const std::string& path);

// The sub-directories named by such an answer: the "name" of each object
// whose name is a string ending in "/", without that "/", ordered. A name
// that is not a string throws as above.
dir_list parse_http_dir_listing(std::string_view body, const std::string& path);

// Nanoseconds since the epoch of a "lastModified" text. A fraction of a
// second is ignored; a zone designator ("Z", "+hh:mm", "-hhmm") is honoured,
// and a time without one is a local time of the process's time zone. Throws
// `reader_error` (`path`, 500, the reason) for a text of another form.
std::int64_t parse_http_listing_time(std::string_view text, const std::string& path);

} // namespace storage
