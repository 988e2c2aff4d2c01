#pragma once

#include <functional>
#include <string>

namespace vek {

// The source of the platform token that platform datasets of the former
// format are opened with when their credentials name none. One slot per
// process; the module fills it once at start-up.
using token_function = std::function<std::string()>;

// Installs `function`, replacing (and destroying) the previous one. An
// empty function empties the slot. Any thread may call it.
void set_token_function(token_function function);

// The installed function's token; empty when the slot is empty. The
// function runs without the slot's lock, so it may itself install another.
std::string platform_token();

} // namespace vek
