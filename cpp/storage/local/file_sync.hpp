#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace storage {

// What a sync of the local writers makes durable: a file's bytes, or a
// directory's entries (the names created or renamed into it).
enum class sync_target { file, directory };

// Sees every sync that the local file-system writers make, in the order they
// make them, with the descriptor open on the file or directory. Returns 0, or
// an errno value that fails the write as a failed fsync would. May be called
// from any writer thread at once.
using file_sync_hook = std::function<int(sync_target target, const std::string& path, int fd)>;

// Installs `hook` for the whole process; an empty hook restores the plain
// fsync. Writes already running may still use the previous hook.
void set_file_sync_hook(file_sync_hook hook);

namespace impl {

// Syncs the open file `fd` at `path` through the installed hook; 0 or errno.
int sync_file(int fd, const std::string& path) noexcept;

// Syncs the directory `directory` (ending in '/'); 0 or errno. A file system
// that cannot sync directories (EINVAL), or a directory that no longer
// exists, counts as done.
int sync_directory(const std::string& directory) noexcept;

// The directory of `full_path` (up to and including its last '/'), or empty.
std::string directory_of(const std::string& full_path);

// Notes that a file was renamed or created in the directory of `full_path`
// and the directory is not synced yet. Several files in one directory cost
// one sync at the next flush.
void note_unsynced_directory(const std::string& full_path);

// Syncs every noted directory below `below` (a writer's root) except
// `skipped` (which the caller syncs itself afterwards) and those with no
// note up to the one numbered `noted_by`, each once, several at once on
// threads of its own (the hook sees them concurrently). Returns when every
// such directory noted before the call is synced, also those a concurrent
// flush took first; 0 or the errno of the first failure, also of a
// concurrent flush's sync that failed while this one waited and covered a
// directory noted before the call (the directories not synced stay noted,
// for a later flush to retry). A directory removed meanwhile counts as
// synced.
int sync_noted_directories(const std::string& below, const std::string& skipped,
                           std::uint64_t noted_by = std::numeric_limits<std::uint64_t>::max());

// `sync_noted_directories` (of every note made) with `alongside`, another
// sync (a file's), run together with the directories' syncs, so that the
// file system can join them into one journal write; while another flush
// runs, `alongside` runs at once, before this one waits for it. Returns
// once both are done; the errno of the directories as `sync_noted_directories` gives it
// (`alongside` reports its own outcome to its caller). It may run on another
// thread; what it throws reaches the caller once the directories' syncs have
// returned, and the directories this flush took go back to the set, as they
// do on any throw between their taking and their syncs' end.
int sync_noted_directories_alongside(const std::string& below, const std::string& skipped,
                                     const std::function<void()>& alongside);

// The number of the last note made, for a later sync of the directories
// noted up to now alone.
std::uint64_t last_directory_note();

// The flushes of noted directories running now (begun, not yet returned),
// and the failed syncs kept for them; for tests that wait for a flush to
// begin or look at what a hung one keeps.
std::size_t directory_flushes_running();
std::size_t directory_failures_kept();

// Syncs `directory` now, beside any flush, with the names noted in it; 0 or
// errno (the names are noted again then, and flushes waiting for them fail
// too).
int sync_noted_directory(const std::string& directory) noexcept;

} // namespace impl

} // namespace storage
