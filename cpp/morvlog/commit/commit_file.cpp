/*
 * Builds and takes apart the names of commit files, where a 10-digit commit id, a kind letter and
 * an 8-digit hexadecimal client id sit at fixed offsets. The accessors of `commit_file` go through
 * `file_name`, which counts back from the end of the path, so the directory in front plays no
 * part. They check little beyond length; `is_well_formed_commit_file_name` is the test that looks
 * at the characters, and names from storage need it before their numbers are relied on.
 */
#include "morvlog/commit/commit_file.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "morvlog/log/exceptions.hpp"

namespace morvlog {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::size_t base_name_length(std::string_view path) noexcept
{
    // The stem's 19 characters plus ".jsonl" make 25, and ".lz4" adds 4. A path with any other
    // ending is measured as a plain one.
    return ends_with(path, compressed_suffix) ? 29 : 25;
}

std::uint32_t parse_number(std::string_view field, int base, const char* error)
{
    std::uint32_t value = 0;
    // Parsing stops at the first character that is no digit of `base`, so "12x" gives 12 in base
    // 10. No leading digit, or a value past 32 bits, throws.
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (ec != std::errc() || end == field.data()) {
        throw std::invalid_argument(error);
    }
    return value;
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}
bool is_hex(char c) noexcept
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string branch_directory(std::string_view branch_id)
{
    return fmt::format("{}/{}/", log_directory, branch_id);
}

void check_branch_id(std::string_view branch_id)
{
    const bool bad = branch_id.empty() || branch_id == "." || branch_id == ".." ||
                     std::any_of(branch_id.begin(), branch_id.end(), [](char c) {
                         // Without the cast, a platform with signed `char` would see UTF-8 bytes
                         // from 0x80 up as negative and refuse them as control bytes.
                         return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
    if (bad) {
        throw exception(fmt::format("Invalid branch id '{}'", branch_id));
    }
}

std::string format_commit_id(std::uint32_t id)
{
    // Ten digits hold the largest 32-bit id, and the padding makes byte order equal numeric order,
    // which `commit_file_less` depends on.
    return fmt::format("{:010d}", id);
}

std::string format_client_id(std::uint32_t value)
{
    return fmt::format("{:08x}", value);
}

// For example, branch "main", id 12, client id 255 and kind 'c' give
// "_morvenic_log/main/0000000012c000000ff.jsonl". Size and last-modified time stay unset.
commit_file commit_file::make(std::string_view branch_id, std::uint32_t id, std::uint32_t client_id, char kind)
{
    std::string path = branch_directory(branch_id);
    path += format_commit_id(id);
    path += kind;
    path += format_client_id(client_id);
    path += plain_suffix;
    std::replace(path.begin(), path.end(), '\\', '/');
    return commit_file{std::move(path), std::nullopt, std::nullopt};
}

std::string_view commit_file::file_name() const
{
    const std::string_view p = path;
    const std::size_t length = base_name_length(p);
    if (p.size() < 10 || p.size() < length) {
        throw std::out_of_range("commit file path is too short: " + path);
    }
    // The view points into `path`, so it must not outlive this object or a change to the path.
    return p.substr(p.size() - length);
}

std::string_view commit_file::stem() const
{
    return file_name().substr(0, stem_length);
}

std::uint32_t commit_file::commit_id() const
{
    return parse_number(file_name().substr(0, 10), 10, "Invalid commit id");
}

std::uint32_t commit_file::client_id() const
{
    const auto name = file_name();
    if (name.size() < 11) {
        throw std::out_of_range("commit file name is too short: " + path);
    }
    return parse_number(name.substr(11, 8), 16, "Invalid client id");
}

char commit_file::kind() const
{
    return file_name().at(10);
}

bool commit_file::is_empty_range_marker() const
{
    // The client id is parsed only for range kinds, so a malformed one in another kind of file
    // does not throw here.
    return compaction_level(kind()) >= 0 && client_id() == 0;
}

void commit_file::set_kind(std::string& path, char kind)
{
    const std::size_t length = path.size() < 10 ? 25 : base_name_length(path);
    if (path.size() < length) {
        throw std::out_of_range("commit file path is too short: " + path);
    }
    // In a 45-character plain path the name starts at 20, so the letter at 30 is replaced.
    path.at(path.size() - length + 10) = kind;
}

void commit_file::set_client_id(std::string& path, std::uint32_t value)
{
    const std::size_t length = base_name_length(path);
    if (path.size() < length) {
        throw std::out_of_range("commit file path is too short: " + path);
    }
    // Eight characters replace eight, so the path keeps its length and suffix.
    path.replace(path.size() - length + 11, 8, format_client_id(value));
}

const std::string& meta_first_commit_path()
{
    static const std::string path = commit_file::make(meta_branch_id, 1, 0, 'c').path;
    return path;
}

std::uint32_t parse_commit_id(std::string_view text)
{
    return parse_number(text, 10, "Invalid commit id");
}

bool is_commit_file_name(std::string_view path)
{
    const auto separator = path.find_last_of("/\\");
    // The name is measured from the last separator, so an overlong name fails here, whereas
    // `file_name` would cut it to its last characters.
    const auto name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    if (ends_with(path, compressed_suffix)) {
        return name.size() == 29;
    }
    return ends_with(path, plain_suffix) && name.size() == 25;
}

bool is_commit_stem(std::string_view text)
{
    // The length test must come first, because it keeps `text[10]` in bounds.
    return text.size() == stem_length && std::string_view("cmopqstuw").find(text[10]) != std::string_view::npos;
}

bool is_well_formed_commit_file_name(std::string_view path)
{
    if (!is_commit_file_name(path)) {
        return false;
    }
    const auto name = path.substr(path.size() - base_name_length(path));
    // The digits are checked before the limit: for two strings of ten digits, byte order is
    // numeric order, so "4294967296" is refused.
    return std::all_of(name.begin(), name.begin() + 10, is_digit) && name[10] >= 'a' && name[10] <= 'z' &&
           std::all_of(name.begin() + 11, name.begin() + 19, is_hex) &&
           // The id must fit 32 bits.
           std::string_view(name.data(), 10) <= std::string_view("4294967295");
}

bool commit_file_less(const commit_file& a, const commit_file& b)
{
    const auto sa = a.stem();
    const auto sb = b.stem();
    // Id decides first, then kind, then client id. Plain and compressed files with one stem are
    // equivalent.
    return sa < sb;
}

int compaction_level(char kind) noexcept
{
    const auto pos = std::string_view("opqst").find(kind);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

} // namespace morvlog
