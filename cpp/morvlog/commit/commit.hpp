#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/persistent_vector.hpp"
#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/operation.hpp"

namespace morvlog {

// The release written into new commit headers, and the one assumed for
// headers without "release".
inline constexpr std::string_view current_release = "4.7.4";
inline constexpr std::string_view default_release = "4.0.3";
// Plain contents of this many bytes or more are stored LZ4-compressed.
inline constexpr std::size_t compression_threshold = 512;

namespace impl {
// A one-byte lock taken by atomic exchange; a copy starts unlocked.
class spin_flag {
public:
    spin_flag() noexcept = default;
    spin_flag(const spin_flag&) noexcept {}
    spin_flag& operator=(const spin_flag&) noexcept { return *this; }
    void lock() noexcept
    {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};
} // namespace impl

// How a compacted range affects a commit.
enum class compaction_state : std::uint8_t { not_covered = 0, covered = 1, covered_file_gone = 2 };

// One commit as read from its file. A listed commit starts unparsed (empty
// `release`); the first load that downloads it parses it, under `lock`, and
// every raw snapshot that shares it sees the result.
struct commit {
    std::optional<commit_file> file;
    std::string stem;
    std::string version_id;
    // Storage last-modified time, nanoseconds since the Unix epoch.
    std::int64_t timestamp = 0;
    // The header's "clientTimestamp" in nanoseconds.
    std::int64_t client_timestamp = 0;
    std::optional<std::string> message;
    // The header marks the commit as the abandoned marker of a commit that a
    // check refused: no version, and no history lists it.
    bool refused_marker = false;
    std::string release;
    std::vector<operation_ptr> operations;
    // Guards `coverage` and the parse.
    impl::spin_flag lock;
    compaction_state coverage = compaction_state::not_covered;
    // Set, under `lock`, once the backward-compatibility repair has examined the commit.
    bool compatibility_examined = false;
    // Set, under `lock`, once the header of a commit that no load parses
    // (one a compacted range stands for) has been read for the history.
    bool header_read = false;

    bool is_parsed() const noexcept { return !release.empty(); }
};

// A commit for a listed file; `std::bad_optional_access` when the file's
// last-modified time is unknown.
commit commit_from_file(commit_file file, std::int64_t client_timestamp, std::optional<std::string> message,
                        std::string release);

// Appends {"commit":{"release","clientTimestamp"[,"message"]}} and a line feed.
void append_commit_header(std::string& out, const std::optional<std::string>& message, std::int64_t client_seconds);
// Appends {type name: fields} and a line feed.
void append_operation_line(std::string& out, const operation& op);
// The whole plain content of a commit.
std::string serialize_commit(std::span<const operation_ptr> operations, const std::optional<std::string>& message,
                             std::int64_t client_seconds);
// Whole seconds of the wall clock.
std::int64_t current_client_seconds();

// The bytes to store and the path to store them under: plain below the
// threshold, else the sized LZ4 block under the ".jsonl.lz4" name.
struct stored_commit {
    std::string path;
    base::read_buffer bytes;
    bool compressed = false;
};
stored_commit encode_stored_commit(std::string_view path, std::string_view plain);

// The plain content of stored bytes: decompressed when the path ends ".lz4".
// A damaged compressed file (a size prefix the block cannot account for, a
// block that does not decode to it, a broken frame) and an empty file that
// is not an empty range marker throw `morvlog::exception`.
std::string decode_stored_commit(std::string_view path, const base::read_buffer& stored);

// The JSON lines of a plain content, each ended by a line feed; bytes after
// the last line feed are an unfinished line, dropped with a warning in the
// log. A line that is not JSON: `icm::exception` "Failed to parse JSON".
std::vector<icm::const_simd_json> split_commit_lines(std::string_view path, std::string_view plain);

// Applies the lines to `c`: header keys set release, client time and
// message; every other key is decoded through `registry` (null: every
// operation key is unknown). The decoded list replaces `c.operations`.
void parse_commit_lines(commit& c, std::span<const icm::const_simd_json> lines, const operation_registry* registry);

// One read-back copy per operation (`operation::read_back`), null where the
// class has none or making it failed: that record is decoded instead.
std::vector<operation_ptr> read_back_operations(std::span<const operation_ptr> operations);

// Fills `c` as `parse_commit_lines` fills it from the lines of `plain`, the
// content `serialize_commit` wrote with `message` and `client_seconds` of
// operations whose read-back copies are `read_back`: the header takes the
// values written, each copy stands for its record, and only the records
// without one are decoded. Content that does not hold its header and one
// line per copy, and any content without a registry, is parsed whole.
void read_written_commit(commit& c, std::string_view plain, std::vector<operation_ptr> read_back,
                         const std::optional<std::string>& message, std::int64_t client_seconds,
                         const operation_registry* registry);

// Applies only the client time and the message of the lines' headers to
// `c`; the release and the operations are left as they are, so a commit
// that was not parsed stays unparsed.
void apply_header_fields(commit& c, std::span<const icm::const_simd_json> lines);

// Commits in log order, shared between the states that hold the same ones:
// a state made from another by appending commits shares every earlier one
// with it instead of copying them.
using commit_list = base::persistent_vector<std::shared_ptr<commit>>;

} // namespace morvlog
