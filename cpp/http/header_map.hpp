#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

// Orders header names without regard to ASCII letter case, so one map holds
// one entry per header whatever case it was written in.
struct header_name_less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Header fields of a request or a response, ordered by name.
using header_map = std::map<std::string, std::string, header_name_less>;

} // namespace http
