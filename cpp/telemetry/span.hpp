#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/span.hpp"

namespace telemetry {

// A trace span named `name` with the attributes as string attributes, the
// active span of the calling thread until the holder is released; as a log
// span it logs "{name}... START" and, when released, "{name}... DONE in
// {elapsed}" under the `morvenic` logger. Null while telemetry is not
// running: nothing is traced or logged then.
std::unique_ptr<base::logging_span_holder> start_span(const std::string& name,
                                                      const std::map<std::string, std::string>& attributes);

} // namespace telemetry
