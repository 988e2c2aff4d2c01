#pragma once

// Which of a query call's parameters (credentials, the platform token) a
// FROM name is opened with. The parameters were given for one location; a
// query text can name any source, and a name written into it (by a user the
// caller quotes, say) must not receive secrets meant for another place.

#include <string>
#include <string_view>

#include "sqx/executor/query_source_registry.hpp"

namespace sqx::impl {

// The key under which the caller's token travels.
inline constexpr std::string_view token_key = "token";

// Whether two locations are the same place: the same scheme and the same
// bucket (or host). Plain local paths share the empty scheme and bucket.
bool same_location(std::string_view a, std::string_view b) noexcept;

// Whether the name is a platform URL ("tw://", "vek://").
bool is_platform_url(std::string_view name) noexcept;

// The parameters to open `name` with, given `given` for `location`:
// - an "http://" or "https://" name gets none of them;
// - a name on the same location gets all of them;
// - a platform URL elsewhere gets the token alone;
// - any other name gets none.
query_source_registry::parameters parameters_for_source(std::string_view name, std::string_view location,
                                                        const query_source_registry::parameters& given);

} // namespace sqx::impl
