#pragma once

#include <string>
#include <string_view>

#include "icm/vector.hpp"

namespace morvenic::impl {

// The word tokens of a UTF-8 text, in order, repeats kept, each lower-cased
// by the root locale's rules (the same under every process locale):
// the segments of the root locale's word breaks that hold a letter or a
// digit, with words joined by single "-" kept as one token. Malformed bytes
// read as U+FFFD and never make a token. An empty text, a text without
// words, or a failure to start the word breaker gives no tokens. Keeps no
// state; any thread may call it. A text past 2^31 - 1 bytes throws
// morvenic::exception.
icm::vector<std::string> tokenize(std::string_view text);

} // namespace morvenic::impl
