/*
 * Turns a commit into stored bytes and back. The stored text is one JSON object per line, a header
 * line first and then one line per operation. On the way out, serialize_commit builds that text
 * and encode_stored_commit compresses it from a size threshold on, which can change the path. On
 * the way in, decode_stored_commit undoes the compression, split_commit_lines parses the finished
 * lines and parse_commit_lines fills a commit through the operation registry. read_written_commit
 * is a shorter way for content just written: it takes the copies made by read_back_operations and
 * parses only where one is absent or the text has another shape.
 */
#include "morvlog/commit/commit.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "icm/json_wrapper/json.hpp"
#include "icm/json_wrapper/json_append.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvlog {

namespace {

constexpr std::uint32_t lz4_frame_magic = 0x184D2204u;
// One LZ4 input byte can stand for at most 255 output bytes; a declared size
// beyond that cannot be true and is refused before anything is allocated.
constexpr std::uint64_t lz4_max_ratio = 255;
// Room added on top of the ratio: 10 compressed bytes admit a declared size of up to 10 * 255 + 64
// = 2614.
constexpr std::uint64_t lz4_slack = 64;

bool ends_with(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Built byte by byte, so host byte order and alignment do not matter. The caller must have checked
// that 4 bytes are there.
std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Stored seconds as nanoseconds; seconds whose nanoseconds pass the signed
// 64-bit range (beyond the years 1677 to 2262) are refused rather than
// wrapped onto another time.
std::int64_t client_timestamp_nanoseconds(std::int64_t seconds)
{
    constexpr std::int64_t per_second = 1000000000;
    // The bounds are divided instead of multiplying first, since signed overflow is undefined. The
    // largest second accepted is 9223372036; 9223372037 would pass the 64-bit maximum.
    if (seconds > std::numeric_limits<std::int64_t>::max() / per_second ||
        seconds < std::numeric_limits<std::int64_t>::min() / per_second) {
        throw exception(fmt::format("Commit timestamp {} is out of range", seconds));
    }
    return seconds * per_second;
}

// A header that is not an object resets the release only; a later header
// overwrites what it carries.
void apply_commit_header(commit& c, const icm::const_simd_json& header)
{
    const auto release = header.find("release");
    c.release = release ? release->as_string() : std::string(default_release);
    // This conversion can throw after the release is already set, so a caller that needs all or
    // nothing must work on a scratch commit.
    if (auto seconds = header.find("clientTimestamp")) {
        c.client_timestamp = client_timestamp_nanoseconds(seconds->get_int64());
    }
    if (auto message = header.find("message")) {
        c.message = message->as_string();
    }
    // Without the key an earlier marker stays; with any value other than the string "refused" it
    // is cleared.
    if (auto reason = header.find("abandoned")) {
        c.refused_marker = reason->is_string() && reason->as_string() == "refused";
    }
}

} // namespace

commit commit_from_file(commit_file file, std::int64_t client_timestamp, std::optional<std::string> message,
                        std::string release)
{
    commit c;
    // The stem and timestamp are read before `file` is moved from below.
    c.stem = std::string(file.stem());
    c.timestamp = file.last_modified.value();
    c.file = std::move(file);
    c.client_timestamp = client_timestamp;
    c.message = std::move(message);
    c.release = std::move(release);
    return c;
}

void append_commit_header(std::string& out, const std::optional<std::string>& message, std::int64_t client_seconds)
{
    // The bytes of the tree {"commit":{"release":..,"clientTimestamp":..,
    // "message":..}} in compact form, written directly: every commit writes
    // one.
    out += "{\"commit\":{";
    icm::append_json_key(out, "release");
    icm::append_json_string(out, current_release);
    out += ',';
    icm::append_json_key(out, "clientTimestamp");
    icm::append_json_number(out, client_seconds);
    // An absent message leaves the key out, while an empty one is written as an empty string, so
    // the two stay distinct when read.
    if (message) {
        out += ',';
        icm::append_json_key(out, "message");
        icm::append_json_string(out, *message);
    }
    out += "}}\n";
}

// The record must hold no raw line feed, because readers split the content at each one.
void append_operation_line(std::string& out, const operation& op)
{
    op.append_record(out);
    out += '\n';
}

// One header line and then one line per operation, in order: read_written_commit counts on this
// layout to match line i + 1 with operation i.
std::string serialize_commit(std::span<const operation_ptr> operations, const std::optional<std::string>& message,
                             std::int64_t client_seconds)
{
    std::string out;
    append_commit_header(out, message, client_seconds);
    for (const auto& op : operations) {
        append_operation_line(out, *op);
    }
    return out;
}

std::int64_t current_client_seconds()
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ns / 1000000000;
}

// The content must be stored under the returned path, not the one passed in: when compressed, a
// plain suffix is replaced and any other ending gets the compressed suffix appended. Text of
// exactly the threshold size is compressed.
stored_commit encode_stored_commit(std::string_view path, std::string_view plain)
{
    if (plain.size() < compression_threshold) {
        return {std::string(path), base::read_buffer::copy_of(plain), false};
    }
    auto packed = codecs::lz4_compress(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    std::string target(path);
    if (!ends_with(target, compressed_suffix)) {
        if (ends_with(target, plain_suffix)) {
            target.resize(target.size() - plain_suffix.size());
        }
        target += compressed_suffix;
    }
    return {std::move(target), base::read_buffer::adopt(std::move(packed)), true};
}

namespace {

// Only an empty range marker is stored without content; every other commit
// file holds at least its header line, so an empty one lost its content.
bool may_be_empty(std::string_view path)
{
    // A name that cannot be taken apart counts as no marker, so the caller reports an empty file
    // as damaged instead of passing on a naming error.
    try {
        return is_commit_file_name(path) &&
               commit_file{std::string(path), std::nullopt, std::nullopt}.is_empty_range_marker();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string decode_stored_commit(std::string_view path, const base::read_buffer& stored)
{
    if (stored.empty() && !may_be_empty(path)) {
        throw exception(fmt::format("Commit file '{}' is damaged: it is empty", path));
    }
    if (!ends_with(path, ".lz4") || stored.empty()) {
        return std::string(stored.as_string_view());
    }
    if (stored.size() < 4) {
        throw exception(fmt::format("Commit file '{}' is damaged: {} bytes hold no size prefix", path, stored.size()));
    }
    const std::uint32_t declared = load_le32(stored.data());
    // With 100 bytes after the prefix the limit is 100 * 255 + 64 = 25564. Content that opens with
    // the frame magic has no size prefix, and the magic read as a size would be 407708164, so it
    // is exempt.
    if (declared != lz4_frame_magic && declared > (stored.size() - 4) * lz4_max_ratio + lz4_slack) {
        throw exception(fmt::format("Commit file '{}' is damaged: its size prefix {} does not fit {} compressed bytes",
                                    path, declared, stored.size() - 4));
    }
    // Decoder errors are rethrown with the path, so that the damaged file can be found.
    try {
        const auto plain = codecs::lz4_decompress(stored.data(), stored.size(), -1);
        return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
    } catch (const std::exception& e) {
        throw exception(fmt::format("Commit file '{}' is damaged: {}", path, e.what()));
    }
}

std::vector<icm::const_simd_json> split_commit_lines(std::string_view path, std::string_view plain)
{
    std::vector<icm::const_simd_json> lines;
    // A line counts only with its line feed: what follows the last one was
    // never finished, and the commit is read without it.
    const auto last_feed = plain.rfind('\n');
    // For "a\nb\nc" the last feed is at 3, so 4 bytes are complete and "c" is dropped. Without any
    // feed no line is returned.
    const std::size_t complete = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    if (complete < plain.size()) {
        base::log_warning("morvenic", "Commit file '{}' ends in a line without a line feed ({} bytes); it is ignored",
                          path, plain.size() - complete);
    }
    std::size_t start = 0;
    while (start < complete) {
        // A feed is found each time, since the byte before `complete` is one and `start` lies at
        // or before it.
        const auto end = plain.find('\n', start);
        lines.push_back(icm::parse_json(plain.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// Replaces the operations of `c` only once every line is decoded, though header fields may already
// have changed when a later line throws. Without a registry only header keys are accepted.
void parse_commit_lines(commit& c, std::span<const icm::const_simd_json> lines, const operation_registry* registry)
{
    std::vector<operation_ptr> operations;
    for (const auto& line : lines) {
        for (const auto& [key, value] : line.members()) {
            if (key == "commit") {
                apply_commit_header(c, value);
                continue;
            }
            if (registry == nullptr) {
                throw unknown_operation_exception(key);
            }
            operations.push_back(registry->decode(key, value));
        }
    }
    c.operations = std::move(operations);
}

void apply_header_fields(commit& c, std::span<const icm::const_simd_json> lines)
{
    // Headers are applied to a copy seeded with the current values, so a key they lack keeps its
    // value and a header that throws leaves `c` untouched. The release is not carried back.
    commit scratch;
    scratch.client_timestamp = c.client_timestamp;
    scratch.message = c.message;
    scratch.refused_marker = c.refused_marker;
    for (const auto& line : lines) {
        for (const auto& [key, value] : line.members()) {
            if (key == "commit") {
                apply_commit_header(scratch, value);
            }
        }
    }
    c.client_timestamp = scratch.client_timestamp;
    c.message = std::move(scratch.message);
    c.refused_marker = scratch.refused_marker;
}

// The result has one entry per operation at the same index, null where copying failed. Dropping
// the nulls would shift the copies against their lines.
std::vector<operation_ptr> read_back_operations(std::span<const operation_ptr> operations)
{
    std::vector<operation_ptr> copies;
    copies.reserve(operations.size());
    for (const auto& op : operations) {
        // A copy that cannot be made leaves its record to the decoder,
        // which reads it or reports why not.
        try {
            copies.push_back(op->read_back());
        } catch (const std::exception&) {
            copies.push_back(nullptr);
        }
    }
    return copies;
}

// `plain`, `message` and `client_seconds` must belong to the same commit as the copies, which are
// taken over without being compared with their lines.
void read_written_commit(commit& c, std::string_view plain, std::vector<operation_ptr> read_back,
                         const std::optional<std::string>& message, std::int64_t client_seconds,
                         const operation_registry* registry)
{
    // The lines as the pipeline splits the content it wrote: empty ones
    // carry nothing.
    std::vector<std::string_view> lines;
    lines.reserve(read_back.size() + 1);
    std::string_view rest = plain;
    while (!rest.empty()) {
        // A last line without a feed runs to the end of the text and is kept here, unlike in
        // split_commit_lines. The clamp below keeps the removal within what is left.
        const auto end = std::min(rest.find('\n'), rest.size());
        if (end > 0) {
            lines.push_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    constexpr std::string_view header_start = "{\"commit\":";
    // Without a registry every record is unknown, and the whole parse says so.
    if (registry == nullptr || lines.size() != read_back.size() + 1 ||
        lines.front().substr(0, header_start.size()) != header_start) {
        std::vector<icm::const_simd_json> parsed;
        parsed.reserve(lines.size());
        for (const auto line : lines) {
            parsed.push_back(icm::parse_json(line));
        }
        parse_commit_lines(c, parsed, registry);
        return;
    }
    std::vector<operation_ptr> operations;
    operations.reserve(read_back.size());
    for (std::size_t i = 0; i < read_back.size(); ++i) {
        if (read_back[i]) {
            operations.push_back(std::move(read_back[i]));
            continue;
        }
        const auto line = icm::parse_json(lines[i + 1]);
        // Decoded into a separate commit because parse_commit_lines replaces the operations of the
        // one it is given.
        commit decoded;
        parse_commit_lines(decoded, std::span(&line, 1), registry);
        for (auto& op : decoded.operations) {
            operations.push_back(std::move(op));
        }
    }
    // The header `append_commit_header` wrote.
    c.release = std::string(current_release);
    c.client_timestamp = client_timestamp_nanoseconds(client_seconds);
    // Without a message the earlier one stays, just as when a parsed header lacks the key.
    if (message) {
        c.message = *message;
    }
    c.operations = std::move(operations);
}

} // namespace morvlog
