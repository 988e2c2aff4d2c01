#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace backend {

// A source of the platform token (for example the logged-in user's session).
using token_provider = std::function<std::string()>;

// Registers a source; returns the id that removes it.
std::uint64_t add_token_provider(token_provider provider);
void remove_token_provider(std::uint64_t id);

// The first non-empty token of the registered sources, asked in the order
// of their registration, else TALLOWMERE_TOKEN, else "". Read at each call.
std::string current_token();

} // namespace backend
