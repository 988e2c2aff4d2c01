#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvlog {

inline constexpr std::string_view log_directory = "_morvenic_log";
inline constexpr std::string_view meta_branch_id = "_meta";
inline constexpr std::string_view plain_suffix = ".jsonl";
inline constexpr std::string_view compressed_suffix = ".jsonl.lz4";
inline constexpr std::size_t stem_length = 19;

// "_morvenic_log/<branch id>/".
std::string branch_directory(std::string_view branch_id);

// Refuses, with `morvlog::exception` "Invalid branch id '{}'", an id that is
// empty, "." or "..", or holds a separator or a control byte: ids read from
// stored records become directory names and must stay inside the log.
void check_branch_id(std::string_view branch_id);

// 10 zero-padded decimal digits.
std::string format_commit_id(std::uint32_t id);
// 8 zero-padded lowercase hexadecimal digits.
std::string format_client_id(std::uint32_t value);

// A reference to one stored commit file. The accessors read the name at the
// end of `path`; they throw `std::out_of_range` on paths too short for a
// commit file name.
struct commit_file {
    std::string path;
    std::optional<std::uint64_t> size;
    // Nanoseconds since the Unix epoch.
    std::optional<std::int64_t> last_modified;

    static commit_file make(std::string_view branch_id, std::uint32_t id, std::uint32_t client_id, char kind);

    std::string_view file_name() const;
    std::string_view stem() const;
    // `std::invalid_argument` "Invalid commit id" / "Invalid client id".
    std::uint32_t commit_id() const;
    std::uint32_t client_id() const;
    char kind() const;
    bool is_empty_range_marker() const;

    static void set_kind(std::string& path, char kind);
    static void set_client_id(std::string& path, std::uint32_t value);

    friend bool operator==(const commit_file&, const commit_file&) = default;
};

// `_morvenic_log/_meta/0000000001c00000000.jsonl`; its presence tells that a
// log exists.
const std::string& meta_first_commit_path();

// The decimal number at the start of `text`; `std::invalid_argument`
// "Invalid commit id".
std::uint32_t parse_commit_id(std::string_view text);

// The length test of listed names: 25 characters ending ".jsonl" or 29
// ending ".jsonl.lz4" after the last separator.
bool is_commit_file_name(std::string_view path);

// 19 characters with a commit kind letter at position 10.
bool is_commit_stem(std::string_view text);

// The full form check applied to names that come from storage: the name test
// above, 10 decimal digits, a lowercase kind letter and 8 hexadecimal digits.
bool is_well_formed_commit_file_name(std::string_view path);

// Stems compared byte by byte, a proper prefix first.
bool commit_file_less(const commit_file& a, const commit_file& b);

// 0 to 4 for "opqst", -1 for every other letter.
int compaction_level(char kind) noexcept;

} // namespace morvlog
