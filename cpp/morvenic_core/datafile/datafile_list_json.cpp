/*
 * Writes a list of datafiles as parallel JSON arrays, one entry per file at the same index, and
 * reads such an object back. There are two writers, one that builds a tree and one that appends
 * text directly, and they must agree on member order, on which optional members appear and on
 * their values. The reader takes the number of files from the path array and checks the other
 * required arrays against it. A shortcut builds the reader's result straight from the handles, so
 * a change to the stored members has to reach it as well.
 */
#include "morvenic_core/datafile/datafile_list_json.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "icm/json_wrapper/json_append.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/types/decoded_texts.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/type_json_text.hpp"

namespace morvenic_core {

namespace {

using json_in = icm::const_simd_json;

// Compares each path with the first one and shrinks the length to what they still share. The
// comparison is by byte and does not stop at a separator: "data/c1" and "data/c2" give 6, for
// "data/c". A single file gives its whole path, which leaves an empty string in "p". The list must
// not be empty, since the first file is read unconditionally.
std::size_t common_prefix_length(const std::vector<datafile>& files)
{
    const std::string& first = files.front()->path;
    std::size_t length = first.size();
    for (std::size_t i = 1; i < files.size() && length != 0; ++i) {
        const std::string& path = files[i]->path;
        const std::size_t limit = std::min(length, path.size());
        std::size_t shared = 0;
        while (shared < limit && path[shared] == first[shared]) {
            ++shared;
        }
        length = shared;
    }
    return length;
}

// The member pointer chooses which flag is written, so one loop serves both members. Three files
// with true, false, true give "101".
std::string flags_text(const std::vector<datafile>& files, bool datafile::data::*flag)
{
    std::string text;
    text.reserve(files.size());
    for (const auto& file : files) {
        text.push_back((*file).*flag ? '1' : '0');
    }
    return text;
}

[[noreturn]] void throw_short_field(std::string_view key, std::size_t have, std::size_t need)
{
    throw exception(fmt::format("Datafile list field '{}' has {} entries, expected {}", key, have, need));
}

// Most lists name one datafile or a few: their elements and values are
// kept inline, so that reading a commit's datafile lists allocates per
// list only for long ones.
constexpr std::size_t inline_files = 4;
using element_list = boost::container::small_vector<json_in, inline_files>;

// The member's elements; a value that is not an array has none.
element_list elements_of(const json_in& document, std::string_view key, std::size_t need)
{
    // Only a shortage is refused. Surplus entries are kept in the result, and the reader passes
    // over them because it indexes below the number of paths. A value that is not an array counts
    // as zero entries, so it throws unless need is 0.
    const json_in value = document.at(key);
    element_list elements;
    if (value.is_array()) {
        elements.reserve(value.size());
        for (const auto element : value.elements()) {
            elements.push_back(element);
        }
    }
    if (elements.size() < need) {
        throw_short_field(key, elements.size(), need);
    }
    return elements;
}

// The member's text of '0' and '1' flags, one per datafile.
std::string_view flags_of(const json_in& document, std::string_view key, std::size_t need)
{
    const std::string_view text = document.at(key).get_string();
    if (text.size() < need) {
        throw_short_field(key, text.size(), need);
    }
    return text;
}

} // namespace

icm::json datafiles_to_json(const std::vector<datafile>& files)
{
    if (files.empty()) {
        throw exception("Cannot write an empty datafile list");
    }
    // The prefix is no longer than the shortest path, so cutting it from each path below stays in
    // range.
    const std::size_t prefix = common_prefix_length(files);
    icm::json paths = icm::json::array();
    icm::json checksums = icm::json::array();
    icm::json sizes = icm::json::array();
    icm::json header_sizes = icm::json::array();
    icm::json shapes = icm::json::array();
    icm::json rows = icm::json::array();
    bool any_statistics = false;
    bool any_range = false;
    for (const auto& file : files) {
        const auto& d = *file;
        paths.push_back(icm::json(std::string_view(d.path).substr(prefix)));
        checksums.push_back(icm::json(d.checksum));
        sizes.push_back(icm::json(d.bytes));
        header_sizes.push_back(icm::json(static_cast<std::int64_t>(d.header_size)));
        shapes.push_back(impl::shape_to_json(d.shape));
        rows.push_back(icm::json(static_cast<std::int64_t>(file.row_count())));
        // Looks at the stored field and not at statistics(), which would compute deferred
        // statistics just to write the list. A file with deferred ones has an empty field and
        // counts as having none.
        any_statistics = any_statistics || statistics_present(d.statistics);
        any_range = any_range || d.file_offset != 0 || d.file_length != 0;
    }
    // Set one by one, each list moves into its place instead of being copied.
    icm::json document = icm::json::object();
    // The order of these calls is the member order of the output, and append_datafiles_json
    // repeats it by hand. A member added or moved here has to be added or moved there too.
    document.set("p", std::move(paths));
    document.set("c", std::move(checksums));
    document.set("b", std::move(sizes));
    document.set("st", flags_text(files, &datafile::data::is_static));
    document.set("hs", flags_text(files, &datafile::data::has_schema));
    document.set("h", std::move(header_sizes));
    document.set("s", std::move(shapes));
    // One format stands for the whole list, so files with another format than the first would be
    // read back with the first one's.
    document.set("f", datafile_format_to_json(files.front()->format));
    document.set("n", std::move(rows));
    // Without a shared prefix the member is left out, and the reader then joins each path to an
    // empty string.
    if (prefix != 0) {
        document.set("x", icm::json(std::string_view(files.front()->path).substr(0, prefix)));
    }
    if (any_statistics) {
        icm::json statistics = icm::json::array();
        for (const auto& file : files) {
            // A file without statistics still gets a null entry, which keeps the later entries at
            // their files' indexes.
            statistics.push_back(statistics_present(file->statistics) ? column_statistics_to_json(file->statistics)
                                                                      : icm::json());
        }
        document.set("cs", std::move(statistics));
    }
    // One file with a range is enough to write both arrays for the whole list, with 0 for files
    // that have none. They go together because the reader requires "fl" once it has found "fo".
    if (any_range) {
        icm::json offsets = icm::json::array();
        icm::json lengths = icm::json::array();
        for (const auto& file : files) {
            offsets.push_back(icm::json(file->file_offset));
            lengths.push_back(icm::json(file->file_length));
        }
        document.set("fo", std::move(offsets));
        document.set("fl", std::move(lengths));
    }
    return document;
}

namespace {

// `"key":[...]`, one element per datafile written by `element`.
template <typename F>
void append_list(std::string& out, std::string_view key, const std::vector<datafile>& files, F&& element)
{
    icm::append_json_key(out, key);
    out += '[';
    bool first = true;
    for (const auto& file : files) {
        if (!first) {
            out += ',';
        }
        first = false;
        element(*file);
    }
    out += ']';
}

// Spells out what write_chunked builds as a tree, so the keys must stay in its order: t, c, s, is.
// The last piece closes both the inner and the outer object.
template <typename Chunked>
void append_chunked_format(std::string& out, std::string_view kind, const Chunked& format)
{
    out += "{\"t\":";
    icm::append_json_string(out, kind);
    out += ",\"d\":{\"t\":";
    append_nd_type_json(out, format.type);
    out += ",\"c\":";
    append_compression_value(out, format.chunk_compression);
    out += ",\"s\":";
    append_compression_value(out, format.sample_compression);
    out += format.is_sequence ? ",\"is\":true}}" : ",\"is\":false}}";
}

// The bytes of `datafile_format_to_json`'s tree.
void append_datafile_format(std::string& out, const datafile_format& format)
{
    if (const auto* chunked = std::get_if<chunk_datafile_format>(&format)) {
        append_chunked_format(out, "1", *chunked);
    } else if (const auto* v2 = std::get_if<chunk_datafile_format_v2>(&format)) {
        out += "{\"t\":\"2\",\"d\":{\"t\":";
        append_nd_type_json(out, v2->type);
        out += "}}";
    } else if (const auto* sequence = std::get_if<chunk_datafile_sequence_format>(&format)) {
        append_chunked_format(out, "3", *sequence);
    } else {
        // Video is written through the tree. An empty format also lands here and throws
        // std::bad_variant_access from that call.
        icm::append_json(out, datafile_format_to_json(format));
    }
}

} // namespace

void append_datafiles_json(std::string& out, const std::vector<datafile>& files)
{
    // Checked before anything is appended, so an empty list leaves the caller's text as it was.
    if (files.empty()) {
        throw exception("Cannot write an empty datafile list");
    }
    const std::size_t prefix = common_prefix_length(files);
    bool any_statistics = false;
    bool any_range = false;
    for (const auto& file : files) {
        // The optional members are decided in a pass of their own, with the same tests as the tree
        // writer, because the text is written member by member and cannot wait for the last file.
        any_statistics = any_statistics || statistics_present(file->statistics);
        any_range = any_range || file->file_offset != 0 || file->file_length != 0;
    }
    // The members in the order `datafiles_to_json` sets them.
    out += '{';
    append_list(out, "p", files, [&](const datafile::data& d) {
        icm::append_json_string(out, std::string_view(d.path).substr(prefix));
    });
    out += ',';
    append_list(out, "c", files, [&](const datafile::data& d) { icm::append_json_string(out, d.checksum); });
    out += ',';
    append_list(out, "b", files, [&](const datafile::data& d) { icm::append_json_number(out, d.bytes); });
    out += ',';
    icm::append_json_key(out, "st");
    icm::append_json_string(out, flags_text(files, &datafile::data::is_static));
    out += ',';
    icm::append_json_key(out, "hs");
    icm::append_json_string(out, flags_text(files, &datafile::data::has_schema));
    out += ',';
    append_list(out, "h", files, [&](const datafile::data& d) {
        icm::append_json_number(out, static_cast<std::int64_t>(d.header_size));
    });
    out += ',';
    append_list(out, "s", files, [&](const datafile::data& d) { append_shape_json(out, d.shape); });
    out += ',';
    icm::append_json_key(out, "f");
    append_datafile_format(out, files.front()->format);
    out += ',';
    icm::append_json_key(out, "n");
    out += '[';
    // Written as its own loop because append_list hands over the record, while row_count belongs
    // to the handle.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        icm::append_json_number(out, static_cast<std::int64_t>(files[i].row_count()));
    }
    out += ']';
    if (prefix != 0) {
        out += ',';
        icm::append_json_key(out, "x");
        icm::append_json_string(out, std::string_view(files.front()->path).substr(0, prefix));
    }
    if (any_statistics) {
        out += ',';
        append_list(out, "cs", files, [&](const datafile::data& d) {
            // Uses the stored field, like the test above, so a file with deferred statistics gets
            // null when another file in the list has written ones.
            if (statistics_present(d.statistics)) {
                icm::append_json(out, column_statistics_to_json(d.statistics));
            } else {
                out += "null";
            }
        });
    }
    if (any_range) {
        out += ',';
        append_list(out, "fo", files, [&](const datafile::data& d) { icm::append_json_number(out, d.file_offset); });
        out += ',';
        append_list(out, "fl", files, [&](const datafile::data& d) { icm::append_json_number(out, d.file_length); });
    }
    out += '}';
}

// Decodes the arrays first and builds the handles in a last loop, so a short array is reported
// before any datafile is made. Each index below the number of paths is then valid in the required
// arrays, which is why that loop reads them without further checks.
std::vector<datafile> datafiles_from_json(const icm::const_simd_json& document)
{
    std::string prefix;
    if (const auto x = document.find("x")) {
        prefix = x->as_string();
    }
    // Nothing is required of this array because it sets the count for the others. An empty one, or
    // a value that is not an array, gives an empty result, though the other required members must
    // still be present.
    const auto paths = elements_of(document, "p", 0);
    const std::size_t n = paths.size();
    const auto checksums = elements_of(document, "c", n);
    const auto sizes = elements_of(document, "b", n);
    const auto is_static = flags_of(document, "st", n);
    const auto has_schema = flags_of(document, "hs", n);
    const auto header_sizes = elements_of(document, "h", n);
    const json_in shapes_value = document.at("s");
    element_list shapes;
    // Shapes may be missing as a whole: a value that is not an array leaves the list empty, and
    // each file gets a default shape below. An array, however, must cover all the files.
    if (shapes_value.is_array()) {
        shapes = elements_of(document, "s", n);
    }
    const datafile_format format = datafile_format_from_json(document.at("f"));
    const auto rows = elements_of(document, "n", n);

    // Statistics are stored for some lists only; the others need no room.
    std::vector<column_statistics> statistics;
    // This array is not held to the file count. A shorter one leaves the remaining files without
    // statistics, and entries past the last file are ignored. Null and {} leave their slot empty
    // but still advance the index.
    if (const auto cs = document.find("cs"); cs && cs->is_array()) {
        statistics.resize(n);
        std::size_t i = 0;
        for (const auto element : cs->elements()) {
            if (i == n) {
                break;
            }
            if (!element.is_null_or_empty_object()) {
                statistics[i] = column_statistics_from_json(element);
            }
            ++i;
        }
    }
    boost::container::small_vector<std::uint64_t, inline_files> offsets(n, 0);
    boost::container::small_vector<std::uint64_t, inline_files> lengths(n, 0);
    if (document.contains("fo")) {
        const auto fo = elements_of(document, "fo", n);
        const auto fl = elements_of(document, "fl", n);
        for (std::size_t i = 0; i < n; ++i) {
            offsets[i] = fo[i].get_uint64();
            lengths[i] = fl[i].get_uint64();
            // Compares by subtraction because offset plus length could wrap around. With an offset
            // of 2^64 - 10 the difference is 9, so a length of 9 passes and 10 is out of range.
            if (lengths[i] > std::numeric_limits<std::uint64_t>::max() - offsets[i]) {
                icm::impl::throw_number_out_of_range();
            }
        }
    }

    std::vector<datafile> files;
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        storage::resource_meta meta;
        // Undoes the writer's cut: prefix "data/c" and entry "1" give "data/c1".
        meta.path = prefix;
        meta.path += paths[i].get_string();
        meta.size = sizes[i].get_uint64();
        meta.etag = checksums[i].as_string();
        // A flag character other than '1' reads as false. The size test covers the list whose
        // shapes were not an array.
        nd::header_info info(i < shapes.size() ? impl::shape_from_json(shapes[i]) : icm::shape(),
                             impl::read_count32(header_sizes[i]), is_static[i] == '1', has_schema[i] == '1');
        const std::int32_t row_count = impl::read_count32(rows[i]);
        // Statistics that were decoded but hold nothing are treated as absent, and the file then
        // takes one of the two constructors below.
        if (i < statistics.size() && statistics_present(statistics[i])) {
            files.emplace_back(std::move(meta), std::move(info), format, row_count, std::move(statistics[i]),
                               offsets[i], lengths[i]);
        } else if (offsets[i] == 0 && lengths[i] == 0) {
            files.emplace_back(std::move(meta), std::move(info), format, row_count);
        } else {
            files.emplace_back(std::move(meta), std::move(info), format, row_count, offsets[i], lengths[i]);
        }
    }
    return files;
}

std::optional<std::vector<datafile>> datafiles_read_back(const std::vector<datafile>& files)
{
    if (files.empty()) {
        return std::nullopt;
    }
    // A text that is not UTF-8 fails the read of the whole record.
    for (const auto& file : files) {
        // The stored field is tested, so files with deferred statistics pass; their text would
        // carry none either. The two texts are checked because they are copied below without going
        // through the JSON reader that would refuse them.
        if (statistics_present(file->statistics) || !icm::is_valid_utf8(file->path) ||
            !icm::is_valid_utf8(file->checksum)) {
            return std::nullopt;
        }
    }
    static decoded_texts<datafile_format> read_formats(&datafile_format_from_json);
    std::string text;
    append_datafile_format(text, files.front()->format);
    // The first file's format is turned into text and decoded by datafile_format_from_json instead
    // of being copied, so the result has the form a reader gets. The table is static and shared by
    // all calls.
    const datafile_format format = read_formats.get(text);
    std::vector<datafile> read;
    read.reserve(files.size());
    for (const auto& file : files) {
        const auto& d = *file;
        // The members not set here keep their defaults, which is what leaves out the modification
        // time, the sequence record and both kinds of statistics. A new member that the list
        // stores must be copied here, or this result will differ from the one read from text.
        auto record = std::make_shared<datafile::data>();
        record->path = d.path;
        record->bytes = d.bytes;
        record->checksum = d.checksum;
        record->shape = d.shape;
        record->header_size = d.header_size;
        record->is_static = d.is_static;
        record->has_schema = d.has_schema;
        record->format = format;
        record->size = d.size;
        record->file_offset = d.file_offset;
        record->file_length = d.file_length;
        read.emplace_back(std::move(record));
    }
    return read;
}

} // namespace morvenic_core
