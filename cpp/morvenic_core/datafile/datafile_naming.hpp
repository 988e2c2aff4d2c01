#pragma once

#include <string>
#include <string_view>

namespace morvenic_core {

// A fresh name of 25 random characters of [0-9a-z] with "/" after the second
// (26 characters), followed by "." and the extension when one is given.
// Every thread draws from its own engine, seeded from the system random
// device with the engine's full state on first use and again in a process
// forked from the one that seeded it, so names do not repeat across threads
// or processes.
std::string random_datafile_name(std::string_view extension);

} // namespace morvenic_core
