/*
 * Converts a column's storage format to and from JSON: a layout kind, a chunk strategy and a data
 * object whose members depend on the kind. Reading handles the strategy first, then picks the
 * layout reader by kind, so a bad strategy is reported before an unknown kind. Writing picks the
 * form from the layout held in the variant and adds the strategy in both cases.
 */
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/impl/json_values.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_core {

namespace {

// Takes the unit from its short or long name and then a count of at least 1. Type "r" with data
// 100 gives chunks of at most 100 rows; a count of 0 throws with the message for the chosen unit.
chunk_strategy read_strategy(const icm::const_simd_json& value)
{
    const std::string_view kind = value.at("type", "t").get_string();
    chunk_strategy strategy;
    if (kind == "r" || kind == "num_rows") {
        strategy.unit = chunk_unit::rows;
    } else if (kind == "b" || kind == "num_bytes") {
        strategy.unit = chunk_unit::bytes;
    } else {
        throw invalid_chunk_strategy_type(kind);
    }
    strategy.count = value.at("data", "d").get_int64();
    if (strategy.count < 1) {
        throw exception(strategy.unit == chunk_unit::rows ? "num_rows must be greater than 0"
                                                          : "num_bytes must be greater than 0");
    }
    return strategy;
}

chunked_storage read_chunked(const icm::const_simd_json& value)
{
    chunked_storage layout;
    layout.chunk_compression = impl::read_compression_value(value.at("chunk_compression", "c"));
    layout.sample_compression = impl::read_compression_value(value.at("sample_compression", "s"));
    // Documents without this flag are accepted and keep the default, false.
    if (const auto is_sequence = value.find("is")) {
        layout.is_sequence = is_sequence->get_bool();
    }
    return layout;
}

video_storage read_video(const icm::const_simd_json& value)
{
    video_storage layout;
    layout.compression = impl::read_compression_value(value.at("compression"));
    layout.element_type = nd_type_from_json(value.at("type"));
    return layout;
}

} // namespace

storage_format storage_format_from_json(const icm::const_simd_json& document)
{
    const std::string_view kind = document.at("type", "t").get_string();
    storage_format format;
    format.strategy = read_strategy(document.at("strategy", "s"));
    if (kind == "chunk") {
        format.layout = read_chunked(document.at("data", "d"));
    } else if (kind == "video") {
        format.layout = read_video(document.at("data", "d"));
        // A video column is always cut into chunks of one row, so this replaces the strategy from
        // the document. That strategy has still been read and checked above, so an invalid one
        // throws for video too.
        format.strategy = chunk_strategy{1, chunk_unit::rows};
    } else {
        throw unknown_format(kind);
    }
    return format;
}

icm::json storage_format_to_json(const storage_format& format)
{
    icm::json document = icm::json::object();
    icm::json data = icm::json::object();
    if (const auto* video = std::get_if<video_storage>(&format.layout)) {
        document.set("t", "video");
        data.set("type", nd_type_to_json(video->element_type));
        data.set("compression", impl::write_compression_value(video->compression));
    } else {
        // The empty layout cannot be written: the variant access refuses it.
        const auto& chunked = std::get<chunked_storage>(format.layout);
        document.set("t", "chunk");
        data.set("c", impl::write_compression_value(chunked.chunk_compression));
        data.set("s", impl::write_compression_value(chunked.sample_compression));
        data.set("is", chunked.is_sequence);
    }
    // The strategy is written for video as well, because the reader asks for it before it looks at
    // the kind.
    document.set("s", icm::json::object({{"t", format.strategy.unit == chunk_unit::rows ? "r" : "b"},
                                         {"d", icm::json(format.strategy.count)}}));
    document.set("d", std::move(data));
    return document;
}

} // namespace morvenic_core
