/*
 * Converts a datafile's layout between the variant and its JSON form, where an outer object names
 * the kind and an inner one holds the layout's members. The reader picks the alternative from the
 * kind text and takes long or short spellings for the chunk kinds, while the writer picks the kind
 * from the variant's index and emits the short one. The two chunk layouts with the same members
 * share one template in each direction.
 */
#include "morvenic_core/datafile/datafile_format.hpp"

#include <string_view>

#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/impl/json_values.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_core {

namespace impl {

std::uint8_t read_datafile_compression(const icm::const_simd_json& value)
{
    // An empty object is answered here as no compression; what remains, null included, is left to
    // read_compression_value.
    if (value.is_object() && value.size() == 0) {
        return compression::null;
    }
    return read_compression_value(value);
}

} // namespace impl

namespace {

using json_in = icm::const_simd_json;

std::uint8_t optional_compression(const json_in& data, std::string_view long_key, std::string_view short_key)
{
    // Both spellings are tested before the lookup because a missing key makes it throw, and here
    // an absent member means no compression.
    if (data.contains(short_key) || data.contains(long_key)) {
        return impl::read_datafile_compression(data.at(long_key, short_key));
    }
    return compression::null;
}

template <typename Chunked>
Chunked read_chunked(const json_in& data, bool members_required)
{
    Chunked format;
    format.type = nd_type_from_json(data.at("type", "t"));
    // Kind "3" takes this branch, so a layout without its compressions or sequence flag is
    // refused. Kind "1" takes the other one, where a type alone gives codes of 0 and is_sequence
    // false.
    if (members_required) {
        format.chunk_compression = impl::read_datafile_compression(data.at("chunk_compression", "c"));
        format.sample_compression = impl::read_datafile_compression(data.at("sample_compression", "s"));
        format.is_sequence = data.at("is").get_bool();
    } else {
        format.chunk_compression = optional_compression(data, "chunk_compression", "c");
        format.sample_compression = optional_compression(data, "sample_compression", "s");
        if (const auto is_sequence = data.find("is")) {
            format.is_sequence = is_sequence->get_bool();
        }
    }
    return format;
}

// {"t": kind, "d": data}. The members are set one by one so that each
// tree moves into its place instead of being copied from a list.
icm::json kind_and_data(std::string_view kind, icm::json data)
{
    auto document = icm::json::object();
    document.set("t", kind);
    document.set("d", std::move(data));
    return document;
}

template <typename Chunked>
icm::json write_chunked(std::string_view kind, const Chunked& format)
{
    auto data = icm::json::object();
    data.set("t", nd_type_to_json(format.type));
    data.set("c", impl::write_compression_value(format.chunk_compression));
    data.set("s", impl::write_compression_value(format.sample_compression));
    data.set("is", format.is_sequence);
    return kind_and_data(kind, std::move(data));
}

} // namespace

datafile_format datafile_format_from_json(const icm::const_simd_json& document)
{
    const json_in kind_value = document.at("type", "t");
    const std::string_view kind = kind_value.get_string();
    // Looked up before the kind is tested, so a document with an unknown kind and no data fails on
    // the missing key, not with unknown_format.
    const json_in data = document.at("data", "d");
    if (kind == "1" || kind == "chunk") {
        return read_chunked<chunk_datafile_format>(data, false);
    }
    if (kind == "2" || kind == "chunkV2") {
        return chunk_datafile_format_v2{nd_type_from_json(data.at("type", "t"))};
    }
    if (kind == "3" || kind == "sequenceChunk") {
        return read_chunked<chunk_datafile_sequence_format>(data, true);
    }
    if (kind == "video" || kind == "v") {
        video_datafile_format format;
        // The video members have one spelling each, so a short "t" in the data is not accepted
        // even under the short kind "v".
        format.type = nd_type_from_json(data.at("type"));
        format.compression = impl::read_datafile_compression(data.at("compression"));
        return format;
    }
    throw unknown_format(kind);
}

icm::json datafile_format_to_json(const datafile_format& format)
{
    // The cases follow the order of the variant's alternatives, which is not the order of the kind
    // numbers: index 3 is video and writes "v", index 4 is the sequence layout and writes "3".
    // Reordering the variant means changing these cases too.
    switch (format.index()) {
    case 1: return write_chunked("1", std::get<chunk_datafile_format>(format));
    case 2: {
        auto data = icm::json::object();
        data.set("t", nd_type_to_json(std::get<chunk_datafile_format_v2>(format).type));
        return kind_and_data("2", std::move(data));
    }
    case 3: {
        const auto& video = std::get<video_datafile_format>(format);
        auto data = icm::json::object();
        data.set("type", nd_type_to_json(video.type));
        data.set("compression", impl::write_compression_value(video.compression));
        return kind_and_data("v", std::move(data));
    }
    case 4: return write_chunked("3", std::get<chunk_datafile_sequence_format>(format));
    default:
        // The empty alternative has nothing to write; the access refuses it.
        (void)std::get<chunk_datafile_format>(format);
        return icm::json();
    }
}

column_storage_format column_storage_format_from_json(const icm::const_simd_json& document)
{
    return storage_format_from_json(document);
}

} // namespace morvenic_core
