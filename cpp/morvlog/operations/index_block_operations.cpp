/*
 * Turns four kinds of index block operation into JSON log records and back, and reports the data
 * files each one refers to. Every decoder accepts more than one spelling of a record, so commits
 * written in different forms all load into the same members. The extent of a block lives in
 * `range` of the shared base, as either a block id or a row range, and it picks which keys are
 * written. Payloads are filled while still mutable and then held through pointers to const, so
 * remapping row ids touches the range alone. JSON blocks are also written directly as text,
 * because their record may repeat a member name.
 */
#include "morvlog/operations/index_block_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvenic_core/datafile/datafile_list_json.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/string_array.hpp"

namespace morvenic::impl {

namespace read = field_reading;

namespace {

using morvenic_core::datafile;

// An absent file is written as null and read back as absent.
icm::json file_json(const datafile& file)
{
    return file ? morvenic_core::datafile_to_json(file) : icm::json(nullptr);
}

// Inverse of `file_json`: null becomes an empty datafile, and any other value goes to the datafile
// decoder.
datafile file_from(const icm::const_simd_json& value)
{
    return value.is_null() ? datafile{} : morvenic_core::datafile_from_json(value);
}

// Keeps one element per file, with null for an absent one, so positions survive a round trip
// through `files_from_array`.
icm::json file_array(const std::vector<datafile>& files)
{
    auto list = icm::json::array();
    for (const auto& file : files) {
        list.push_back(file_json(file));
    }
    return list;
}

std::vector<datafile> files_from_array(const icm::const_simd_json& value)
{
    std::vector<datafile> files;
    for (const auto& element : read::array_elements(value)) {
        files.push_back(file_from(element));
    }
    return files;
}

// The compact list form; an empty list is written as an empty array.
icm::json compact_list(const std::vector<datafile>& files)
{
    return files.empty() ? icm::json::array() : morvenic_core::datafiles_to_json(files);
}

// An array here is either the empty list that `compact_list` writes or a plain list with one
// element per file; every other kind of value is taken as the compact form.
std::vector<datafile> from_compact_list(const icm::const_simd_json& value)
{
    if (value.is_array()) {
        return files_from_array(value);
    }
    return morvenic_core::datafiles_from_json(value);
}

// Tokens are written as base64 text of the whole array, so the reader must take the typed path of
// `token_from` to get them back.
icm::json token_json(const nd::array& token)
{
    return icm::json(std::string_view(nd::to_base64(token)));
}

// `typed` says how the text is to be understood: base64 of a serialized array, or the token's own
// characters, which become a string array. The text itself does not tell the two apart, so the
// caller decides from the surrounding record.
nd::array token_from(const icm::const_simd_json& value, bool typed)
{
    return typed ? nd::from_base64(value) : nd::make_string_array(read::string(value));
}

// For the kinds whose records have no place for a block id; a range that holds one throws here,
// before anything is added to the output.
const index_row_range& row_range_of(const add_indexed_block_op::block_range& range)
{
    return std::get<index_row_range>(range);
}

// The member that names a block's last row, in every kind's record.
constexpr std::string_view last_row_key = "lastRowId";

// The member is left out when the last row is unknown, and `read_row_range` turns its absence back
// into an empty optional.
void set_last_row(icm::json& fields, const index_row_range& rows)
{
    if (rows.last) {
        fields.set(last_row_key, icm::json(*rows.last));
    }
}

// Writes either the block id or the row range, never both, since decoders take the presence of the
// block key as the sign of which one follows. The caller passes the key names because the kinds
// spell them differently: `b` is the block id of an inverted block but the first row of a matrix
// block.
void set_range(icm::json& fields, const add_indexed_block_op::block_range& range, std::string_view block_key,
               std::string_view begin_key, std::string_view size_key)
{
    if (const auto* rows = std::get_if<index_row_range>(&range)) {
        fields.set(begin_key, icm::json(rows->begin));
        fields.set(size_key, icm::json(rows->size));
        set_last_row(fields, *rows);
    } else {
        fields.set(block_key, icm::json(std::get<std::uint32_t>(range)));
    }
}

// Begin and size are required under one of their two names, the short one winning when both are
// present. The last row has a single name and is optional. A record with begin 100, size 50 and no
// `lastRowId` gives {100, 50, nullopt}.
index_row_range read_row_range(const icm::const_simd_json& fields, std::string_view begin_long,
                               std::string_view begin_short, std::string_view size_long, std::string_view size_short)
{
    index_row_range rows{read::unsigned_integer(read::pair(fields, begin_long, begin_short)),
                         read::unsigned_integer(read::pair(fields, size_long, size_short)), std::nullopt};
    if (fields.contains(last_row_key)) {
        rows.last = read::unsigned_integer(fields[last_row_key]);
    }
    return rows;
}

// Visitors are called only with files that exist, so they need no check for an empty datafile.
void visit_present(const add_indexed_block_op::datafile_visitor& visit, const datafile& file)
{
    if (file) {
        visit(file);
    }
}

// --- the inverted block data, short keys

icm::json inverted_data_json(const inverted_hmaps_t& data)
{
    // Each structure is written with all five members, absent files as null, because
    // `inverted_data_from` requires every one of these keys.
    auto entries = icm::json::array();
    for (const auto& entry : data.invertedIndexData) {
        entries.push_back(icm::json::object({{"s", token_json(entry.startToken)},
                                             {"e", token_json(entry.endToken)},
                                             {"t", file_json(entry.invertedTokenFile)},
                                             {"d", file_json(entry.invertedDocidsFile)},
                                             {"f", file_json(entry.invertedTermFrequencyFile)}}));
    }
    return icm::json::object({{"e", token_json(data.endToken)},
                              {"s", token_json(data.startToken)},
                              {"l", file_json(data.documentLengthFile)},
                              {"a", icm::json(data.avgDocLength)},
                              {"i", std::move(entries)}});
}

// x when the object has it, else y; neither: "Key not found".
icm::const_simd_json either(const icm::const_simd_json& value, std::string_view x, std::string_view y)
{
    // `pair` prefers its last argument, so the names are passed in swapped order to let x win.
    return read::pair(value, y, x);
}

// Accepts short and long keys, chosen separately for each member, so a record may mix them.
// `typed` applies to the tokens of the block and of all its entries alike.
inverted_hmaps_t inverted_data_from(const icm::const_simd_json& value, bool typed)
{
    inverted_hmaps_t data;
    data.startToken = token_from(read::pair(value, "startToken", "s"), typed);
    data.endToken = token_from(read::pair(value, "endToken", "e"), typed);
    data.documentLengthFile = file_from(read::pair(value, "documentLengthFile", "l"));
    for (const auto& element : read::array_elements(read::pair(value, "invertedIndexData", "i"))) {
        inverted_data_t entry;
        entry.startToken = token_from(read::pair(element, "startToken", "s"), typed);
        entry.endToken = token_from(read::pair(element, "endToken", "e"), typed);
        entry.invertedTokenFile = file_from(either(element, "t", "invertedTokenFile"));
        entry.invertedDocidsFile = file_from(either(element, "d", "invertedDocidsFile"));
        entry.invertedTermFrequencyFile = file_from(either(element, "f", "invertedTermFrequencyFile"));
        data.invertedIndexData.push_back(std::move(entry));
    }
    // The average length is optional in the record; without it the member keeps its initial 0. The
    // check comes first because `pair` throws when neither name is there.
    if (value.contains("a") || value.contains("avgDocLength")) {
        data.avgDocLength = read::pair(value, "avgDocLength", "a").get_double();
    }
    return data;
}

// --- the JSON index data, long keys

icm::json json_entry_json(nd::dtype type, const inverted_hmaps_t& data)
{
    // JSON index structures carry token and docids files only. The term frequency member is
    // written as a constant null, and `read_json_entry` does not look at it.
    auto entries = icm::json::array();
    for (const auto& entry : data.invertedIndexData) {
        entries.push_back(icm::json::object({{"startToken", token_json(entry.startToken)},
                                             {"endToken", token_json(entry.endToken)},
                                             {"invertedTokenFile", file_json(entry.invertedTokenFile)},
                                             {"invertedDocidsFile", file_json(entry.invertedDocidsFile)},
                                             {"invertedTermFrequencyFile", icm::json(nullptr)}}));
    }
    return icm::json::object({{"dtype", icm::json(static_cast<std::int64_t>(type))},
                              {"index_data", icm::json::object({{"startToken", token_json(data.startToken)},
                                                                {"endToken", token_json(data.endToken)},
                                                                {"invertedIndexData", std::move(entries)}})}});
}

// Adds one (path, value type) group to `into`. Tokens here are always base64, with no untyped form
// as in inverted blocks, and the keys have only their long names.
void read_json_entry(const std::string& path, const icm::const_simd_json& value, json_index_data_t& into)
{
    // Only the low 8 bits of the stored number select the dtype: 263 would be read as 7.
    const auto type =
        static_cast<nd::dtype>(static_cast<std::uint8_t>(read::signed_integer(read::required(value, "dtype"))));
    const auto index_data = read::required(value, "index_data");
    inverted_hmaps_t data;
    data.startToken = nd::from_base64(read::required(index_data, "startToken"));
    data.endToken = nd::from_base64(read::required(index_data, "endToken"));
    for (const auto& element : read::array_elements(read::required(index_data, "invertedIndexData"))) {
        inverted_data_t entry;
        entry.startToken = nd::from_base64(read::required(element, "startToken"));
        entry.endToken = nd::from_base64(read::required(element, "endToken"));
        entry.invertedTokenFile = file_from(read::required(element, "invertedTokenFile"));
        entry.invertedDocidsFile = file_from(read::required(element, "invertedDocidsFile"));
        data.invertedIndexData.push_back(std::move(entry));
    }
    // The first group wins: a second one with the same path and dtype leaves the map unchanged.
    into.try_emplace({path, type}, std::move(data));
}

// Passing the same name twice gives a single-name lookup that still fails with the "Key not found"
// error of `pair`, where `required` would raise the JSON reader's own error.
icm::const_simd_json long_key(const icm::const_simd_json& value, std::string_view key)
{
    return read::pair(value, key, key);
}

} // namespace

// Moves the block to new row ids by mapping its first and, if known, last row. The size stays as
// it is, and a block known by its id is not changed.
void add_indexed_block_op::remap_row_ids(const row_id_mapping& map)
{
    if (auto* rows = std::get_if<index_row_range>(&range)) {
        rows->begin = map(rows->begin);
        if (rows->last) {
            rows->last = map(*rows->last);
        }
    }
}

// `opening` must end with an open parenthesis, which is closed here. With "Added matrix index
// block (", 50 rows and column 3 the result is "Added matrix index block (50 rows) to column 3"; a
// block id 7 gives "(block 7)" instead.
std::string add_indexed_block_op::describe_with(std::string_view opening) const
{
    if (const auto* rows = std::get_if<index_row_range>(&range)) {
        return fmt::format("{}{} rows) to column {}", opening, rows->size, columnId);
    }
    return fmt::format("{}block {}) to column {}", opening, std::get<std::uint32_t>(range), columnId);
}

// --- addInvertedBlock

std::unique_ptr<morvlog::operation> add_inverted_block_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<add_inverted_block_op>();
    op->columnId = read::unsigned32(read::pair(fields, "columnId", "c"));
    // A block id under either name settles the form, and row keys are then not read. This is why
    // the short name for the first row is `bg` here: `b` is already taken by the block id.
    if (fields.contains("blockId") || fields.contains("b")) {
        op->range = read::unsigned32(read::pair(fields, "blockId", "b"));
    } else {
        op->range = read_row_range(fields, "begin", "bg", "size", "s");
    }
    // Typed tokens are marked by the token dtype, under its short or its
    // long key.
    op->data = std::make_shared<const inverted_hmaps_t>(inverted_data_from(
        read::pair(fields, "invertedIndexData", "i"), fields.contains("d") || fields.contains("dtype")));
    return op;
}

void add_inverted_block_op::to_json(icm::json& out) const
{
    // Writing `d` is what makes the record typed: `from_json` tests only that the key is there and
    // then decodes the tokens as base64. Its value is not used for decoding, since the dtype is
    // part of each serialized token.
    auto fields = icm::json::object({{"d", icm::json(static_cast<std::int64_t>(data->startToken.dtype()))},
                                     {"c", icm::json(columnId)},
                                     {"i", inverted_data_json(*data)}});
    set_range(fields, range, "b", "bg", "s");
    out.set(type_name_text, std::move(fields));
}

std::string add_inverted_block_op::describe() const
{
    return describe_with("Added inverted index block (");
}

// Covers the files of the whole block and of each entry; a file member added to either struct must
// be added here too, or visitors will miss it.
void add_inverted_block_op::visit_datafiles(const datafile_visitor& visit) const
{
    visit_present(visit, data->documentLengthFile);
    for (const auto& entry : data->invertedIndexData) {
        visit_present(visit, entry.invertedTokenFile);
        visit_present(visit, entry.invertedDocidsFile);
        visit_present(visit, entry.invertedTermFrequencyFile);
    }
}

// --- addJsonBlock

std::unique_ptr<morvlog::operation> add_json_block_op::from_json(const icm::const_simd_json& fields)
{
    // Member names have only a long form in this kind, and the extent is always a row range, so a
    // record without begin and size is refused.
    auto op = std::make_unique<add_json_block_op>();
    op->columnId = read::unsigned32(long_key(fields, "columnId"));
    op->range = read_row_range(fields, "begin", "begin", "size", "size");
    auto data = std::make_shared<json_index_data_t>();
    for (const auto& [path, value] : long_key(fields, "jsonIndexData").members()) {
        // A path under several value types: repeated members, or (as earlier
        // writers stored it) one member holding an array of them.
        if (value.is_array()) {
            for (const auto& element : value.elements()) {
                // Both storage forms end up in the same map, which restores the (path, dtype)
                // order whatever order the record had.
                read_json_entry(std::string(path), element, *data);
            }
        } else {
            read_json_entry(std::string(path), value, *data);
        }
    }
    op->jsonIndexData = std::move(data);
    return op;
}

namespace {

// Comparing neighbours is enough because the map sorts by path before dtype: groups ("a", 1),
// ("a", 2) and ("b", 1) put both entries of "a" side by side.
bool repeats_a_path(const json_index_data_t& data)
{
    return std::adjacent_find(data.begin(), data.end(), [](const auto& a, const auto& b) {
               return a.first.first == b.first.first;
           }) != data.end();
}

} // namespace

void add_json_block_op::to_json(icm::json& out) const
{
    // Checked before the object is built, since `set` below names members by path alone and cannot
    // hold two groups of the same path.
    if (repeats_a_path(*jsonIndexData)) {
        throw morvlog::exception("A JSON index block with one path under several value types has only a text record");
    }
    const auto& rows = row_range_of(range);
    auto index = icm::json::object();
    for (const auto& [key, data] : *jsonIndexData) {
        index.set(key.first, json_entry_json(key.second, data));
    }
    auto fields = icm::json::object(
        {{"columnId", icm::json(columnId)}, {"begin", icm::json(rows.begin)}, {"size", icm::json(rows.size)}});
    set_last_row(fields, rows);
    fields.set("jsonIndexData", std::move(index));
    out.set(type_name_text, std::move(fields));
}

// Writes the same members as `to_json` but without its limit on repeated paths. Text is appended
// to `out`, so whatever the caller already put there stays. A block id fails at the first line,
// before any text is added.
void add_json_block_op::append_record(std::string& out) const
{
    const auto& rows = row_range_of(range);
    // The JSON value of the library keeps one member per name, so the
    // groups' members are joined as text, in group-key order.
    out += "{\"";
    out += type_name_text;
    out += "\":{\"columnId\":";
    out += icm::json(columnId).dump();
    out += ",\"begin\":";
    out += icm::json(rows.begin).dump();
    out += ",\"size\":";
    out += icm::json(rows.size).dump();
    // Takes the place of `set_last_row` for the text form. For a block of rows 0 to 9 in column 2
    // the record begins {"addJsonBlock":{"columnId":2,"begin":0,"size":10,"lastRowId":9 and goes
    // on with the index data.
    if (rows.last) {
        out += ",\"";
        out += last_row_key;
        out += "\":";
        out += icm::json(*rows.last).dump();
    }
    out += ",\"jsonIndexData\":{";
    bool first = true;
    for (const auto& [key, data] : *jsonIndexData) {
        if (!first) {
            out += ',';
        }
        first = false;
        // The path goes through the JSON writer for its quotes and escapes, since a path may hold
        // characters such as a quote that would otherwise end the name early.
        out += icm::json(std::string_view(key.first)).dump();
        out += ':';
        out += json_entry_json(key.second, data).dump();
    }
    // Closes the index data, the fields and the record, in that order; an empty map leaves
    // "jsonIndexData":{} and is still well formed.
    out += "}}}";
}

std::string add_json_block_op::describe() const
{
    return describe_with("Added JSON index block (");
}

// Document length and term frequency files are not visited, in line with the record, which does
// not hold them for this kind.
void add_json_block_op::visit_datafiles(const datafile_visitor& visit) const
{
    for (const auto& [key, data] : *jsonIndexData) {
        for (const auto& entry : data.invertedIndexData) {
            visit_present(visit, entry.invertedTokenFile);
            visit_present(visit, entry.invertedDocidsFile);
        }
    }
}

// --- addMatrixBlock

std::unique_ptr<morvlog::operation> add_matrix_block_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<add_matrix_block_op>();
    op->columnId = read::unsigned32(read::pair(fields, "columnId", "c"));
    // Here `b` is the short name of the first row, not of a block id as in inverted blocks; this
    // kind has no block id form at all.
    op->range = read_row_range(fields, "begin", "b", "size", "s");
    auto data = std::make_shared<matrix_block_t>();
    // The long key holds a plain array of files and the short key the compact list, and each of
    // the two lists is looked up separately. With neither key present, `required` raises the
    // missing-field error for the short name.
    data->pooledData = fields.contains("pooledData") ? files_from_array(fields["pooledData"])
                                                     : from_compact_list(read::required(fields, "p"));
    data->quantizedData = fields.contains("quantizedData") ? files_from_array(fields["quantizedData"])
                                                           : from_compact_list(read::required(fields, "q"));
    op->data = std::move(data);
    return op;
}

void add_matrix_block_op::to_json(icm::json& out) const
{
    // Fetched first so that a block id throws before any of the record is built.
    const auto& rows = row_range_of(range);
    auto fields = icm::json::object({{"c", icm::json(columnId)},
                                     {"p", compact_list(data->pooledData)},
                                     {"q", compact_list(data->quantizedData)},
                                     {"b", icm::json(rows.begin)},
                                     {"s", icm::json(rows.size)}});
    set_last_row(fields, rows);
    out.set(type_name_text, std::move(fields));
}

std::string add_matrix_block_op::describe() const
{
    return describe_with("Added matrix index block (");
}

// Pooled files come before quantized ones, and absent entries in either list are skipped.
void add_matrix_block_op::visit_datafiles(const datafile_visitor& visit) const
{
    for (const auto& file : data->pooledData) {
        visit_present(visit, file);
    }
    for (const auto& file : data->quantizedData) {
        visit_present(visit, file);
    }
}

// --- addClusteredBlock

std::unique_ptr<morvlog::operation> add_clustered_block_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<add_clustered_block_op>();
    op->columnId = read::unsigned32(long_key(fields, "columnId"));
    // Only the long name marks a block id in this kind; otherwise the row range must be present.
    if (fields.contains("blockId")) {
        op->range = read::unsigned32(fields["blockId"]);
    } else {
        op->range = read_row_range(fields, "begin", "begin", "size", "size");
    }
    auto data = std::make_shared<clustered_block_t>();
    // The presence of `clusterData` selects the cluster form, with its vectors and offsets spelled
    // out per cluster; without it, the short form under `v`, `m` and `l` is expected.
    if (fields.contains("clusterData")) {
        for (const auto& element : read::array_elements(fields["clusterData"])) {
            cluster_data_t cluster;
            cluster.vectors = files_from_array(read::required(element, "vectors"));
            cluster.originalOffsets = file_from(read::required(element, "originalOffsets"));
            data->clusterData.push_back(std::move(cluster));
        }
        data->centersFile = file_from(read::required(fields, "centersFile"));
    } else {
        for (auto& file : from_compact_list(read::required(fields, "v"))) {
            // Each file of the short list becomes a cluster of its own, with that one vectors file
            // and empty offsets. A list of three files gives three clusters, in list order.
            data->clusterData.push_back({{std::move(file)}, {}});
        }
        data->centersFile = file_from(read::required(fields, "m"));
        // Labels are optional, unlike the centers: the writer leaves the key out when there is no
        // labels file.
        if (fields.contains("l")) {
            data->labelsFile = file_from(fields["l"]);
        }
    }
    op->data = std::move(data);
    return op;
}

void add_clustered_block_op::to_json(icm::json& out) const
{
    auto fields = icm::json::object({{"columnId", icm::json(columnId)}});
    set_range(fields, range, "blockId", "begin", "size");
    // The short form holds exactly one vectors file per cluster and no
    // offsets; anything else needs the cluster form to read back the same.
    const bool short_form = std::all_of(data->clusterData.begin(), data->clusterData.end(), [](const auto& c) {
        // The size test must stay first, as `front` on an empty list is undefined. A cluster whose
        // single file is absent also rules out the short form. With no clusters the test holds,
        // and `v` is written as an empty array that reads back as no clusters.
        return c.vectors.size() == 1 && c.vectors.front() && !c.originalOffsets;
    });
    if (short_form) {
        // Cluster order is kept, because position in this list is all that ties a file to its
        // cluster on reading.
        std::vector<datafile> vectors;
        vectors.reserve(data->clusterData.size());
        for (const auto& cluster : data->clusterData) {
            vectors.push_back(cluster.vectors.front());
        }
        fields.set("v", compact_list(vectors));
        fields.set("m", file_json(data->centersFile));
        if (data->labelsFile) {
            fields.set("l", file_json(data->labelsFile));
        }
    } else {
        auto clusters = icm::json::array();
        for (const auto& cluster : data->clusterData) {
            clusters.push_back(icm::json::object(
                {{"vectors", file_array(cluster.vectors)}, {"originalOffsets", file_json(cluster.originalOffsets)}}));
        }
        fields.set("clusterData", std::move(clusters));
        // Both forms store the centers, but under different names: `centersFile` beside
        // `clusterData`, and `m` beside `v`. Each must match the branch that `from_json` takes.
        fields.set("centersFile", file_json(data->centersFile));
    }
    out.set(type_name_text, std::move(fields));
}

std::string add_clustered_block_op::describe() const
{
    return describe_with("Added clustered index block (");
}

// Goes through the clusters in order, vectors before offsets, then the centers and labels of the
// whole block. Which record form would be written makes no difference here.
void add_clustered_block_op::visit_datafiles(const datafile_visitor& visit) const
{
    for (const auto& cluster : data->clusterData) {
        for (const auto& file : cluster.vectors) {
            visit_present(visit, file);
        }
        visit_present(visit, cluster.originalOffsets);
    }
    visit_present(visit, data->centersFile);
    visit_present(visit, data->labelsFile);
}

} // namespace morvenic::impl
