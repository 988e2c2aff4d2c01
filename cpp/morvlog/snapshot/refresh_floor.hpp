#pragma once

#include <cstdint>

#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// Where a refresh of an installed raw snapshot lists the branch from. A
// fold names its range file (and first its marker) after the newest commit
// of the state it decided on, which other writers' commits may already
// follow, so a file the installed state lacks can still appear below its
// last id: at the end of the trailing run of small commits, at the newest
// range file (a level merge takes its id), or where a marker stands.
struct refresh_floor {
    // The lowest id at which such a file can still appear; the last id when
    // nothing below it can change.
    std::uint32_t from = 0;
    // Whether a fold may still land below the next id while no writer
    // claims one: a marker stands, the trailing small commits have outgrown
    // the fold thresholds, or the newest range file ends a full level.
    bool foldable_when_idle = false;
};

// The floor of `installed`, from a walk over its trailing small commits and
// its markers alone. Without a commit file, `from` is 0.
[[nodiscard]] refresh_floor refresh_floor_of(const raw_snapshot& installed);

} // namespace morvlog::impl
