/*
 * Turns a tensor's JSON metadata into the numeric codes and plain fields that the reader works
 * with. The main function walks the members one after another and hands each kind of value to a
 * small helper, which decides what an absent, null or unknown value becomes. Unknown names mostly
 * end in a logged fallback code, while a value of the wrong JSON type can throw and leave the
 * fields after it unread. Index descriptions are the exception: one with an unknown type or
 * distance is dropped and reading goes on.
 */
#include "vek/tensor_meta.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/logger.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "nd/values/dtype_json.hpp"
#include "nd/values/exceptions.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

constexpr std::string_view logger = "morvenic";

// Several names may share a code, as the three image names share 3, while "bbox.3d" and "bbox3d"
// are distinct. Code 26 has no name here because it stands for an absent htype.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 28> htype_names = {{
    {"nifti", 1},    {"dicom", 2},       {"image", 3},        {"image.rgb", 3},       {"image.gray", 3},
    {"video", 4},    {"audio", 5},       {"binary_mask", 6},  {"segment_mask", 7},    {"bbox", 8},
    {"bbox.3d", 9},  {"point", 10},      {"point_cloud", 11}, {"keypoints_coco", 12}, {"bbox3d", 13},
    {"polygon", 14}, {"intrinsics", 15}, {"embedding", 16},   {"class_label", 17},    {"text", 18},
    {"generic", 19}, {"mesh", 20},       {"tag", 21},         {"json", 22},           {"list", 23},
    {"medical", 24}, {"struct", 25},     {"serial", 27},
}};

std::uint8_t read_htype(const icm::const_simd_json& value)
{
    if (value.is_null_or_empty_object()) {
        base::logger_registry::log(base::log_level::warning, logger, "null htype");
        return htype::absent;
    }
    // A value that is not a string becomes an empty name, which is not in the table, so it ends as
    // generic with a warning instead of an error.
    const std::string name = value.is_string() ? value.as_string() : std::string();
    const auto code = htype_from_name(name);
    // The lookup gives the same code for "generic" and for an unknown name, so the name itself
    // decides whether to warn.
    if (code == htype::generic && name != "generic") {
        base::logger_registry::log(base::log_level::warning, logger, "unknown htype: {}", name);
    }
    return code;
}

std::uint8_t read_dtype(const icm::const_simd_json& value)
{
    // Done outside the try block, so a wrong JSON type reaches the caller, while an unknown name
    // falls back to 17, the code a fresh tensor_meta already has.
    if (!value.is_null_or_empty_object() && !value.is_string()) {
        (void)value.get_string(); // the JSON library's type error
    }
    try {
        return nd::to_code(nd::dtype_from_simd_json(value));
    } catch (const nd::unknown_dtype&) {
        base::logger_registry::log(base::log_level::warning, logger, "unknown datatype: {}", value.dump());
        return 17;
    }
}

std::uint8_t read_compression(const icm::const_simd_json& value)
{
    if (value.is_null_or_empty_object()) {
        return 0;
    }
    return morvenic_core::compression_from_name(value.get_string());
}

std::vector<std::uint32_t> read_shape(const icm::const_simd_json& value)
{
    std::vector<std::uint32_t> shape;
    for (const auto& extent : value.elements()) {
        shape.push_back(static_cast<std::uint32_t>(extent.get_uint64()));
    }
    return shape;
}

std::int32_t int_member(const icm::const_simd_json& object, std::string_view key, std::int32_t fallback)
{
    const auto value = object.find(key);
    return value ? static_cast<std::int32_t>(value->get_int64()) : fallback;
}

// One element of "vdb_indexes"; nothing for an unknown type or distance.
std::optional<vdb_index_meta> read_index(const icm::const_simd_json& element)
{
    vdb_index_meta index;
    index.id = element.string_member_or("id", "");
    const auto type = element.find("type");
    const std::string type_name = type && type->is_string() ? type->as_string() : std::string();
    const auto params = element.find("additional_params");
    // Without parameters the struct's defaults stay. They differ from the fallbacks below in one
    // place: partitions is 0 with no parameters, but 1 when parameters exist without that member.
    const bool no_params = !params || params->is_null_or_empty();
    if (type_name == "hnsw") {
        index.type = 0;
        const auto distance = element.find("distance");
        // An absent distance keeps code 0 and the index is accepted; a distance that is present
        // but unknown, or not a string, rejects the whole index.
        if (distance && !distance->is_null_or_empty_object()) {
            const std::string name = distance->is_string() ? distance->as_string() : std::string();
            if (name == "l2_norm") {
                index.distance = 1;
            } else if (name == "inner_product") {
                index.distance = 2;
            } else if (name == "cosine_similarity") {
                index.distance = 3;
            } else {
                return std::nullopt;
            }
        }
        if (!no_params) {
            index.partitions = int_member(*params, "partitions", 1);
            index.M = int_member(*params, "M", 16);
            index.efConstruction = int_member(*params, "efConstruction", 200);
        }
        return index;
    }
    if (type_name == "inverted_index") {
        index.type = 1;
        if (!no_params) {
            index.bloom_filter_size = int_member(*params, "bloom_filter_size", 100000);
            // The stored number counts units of 1048576 bytes: 25 gives 26214400, the struct's
            // default. The product is taken unsigned because signed overflow would be undefined
            // behaviour.
            index.segment_size = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(int_member(*params, "segment_size", 25)) * 1048576u);
        }
        return index;
    }
    return std::nullopt;
}

} // namespace

std::uint8_t htype_from_name(std::string_view name) noexcept
{
    // The match is exact and case-sensitive, so "Image" is not found and gives generic.
    for (const auto& [stored, code] : htype_names) {
        if (stored == name) {
            return code;
        }
    }
    return htype::generic;
}

void read_tensor_meta(tensor_meta& meta, const std::string& name, const icm::const_simd_json& value)
{
    // Length 0 replaces the initial -1, so the metadata counts as read and the tensor as having no
    // rows; the other fields keep what they had.
    if (value.is_null_or_empty_object()) {
        meta.length = 0;
        return;
    }
    // A flag that is absent or not a JSON boolean reads as false and does not throw.
    const auto flag = [&](std::string_view key) {
        const auto member = value.find(key);
        return member && member->try_bool().value_or(false);
    };
    meta.version = value.contains("version") ? value["version"].as_string() : std::string();
    meta.is_link = flag("is_link");
    meta.is_sequence = flag("is_sequence");
    if (const auto member = value.find("htype")) {
        meta.htype = read_htype(*member);
    }
    // An absent "dtype" is passed on as a null value, so it takes the same path as a stored null.
    meta.dtype = read_dtype(value.get_or("dtype", icm::const_simd_json()));
    if (const auto member = value.find("max_chunk_size"); member && member->is_number()) {
        meta.max_chunk_size = member->get_int64();
    }
    // Has to follow the htype member, because the name overrides whatever htype was stored,
    // "generic" and "text" included.
    if (name.find("embedding") != std::string::npos) {
        meta.htype = htype::embedding;
    }
    if (const auto member = value.find("sample_compression")) {
        meta.sample_compression = read_compression(*member);
    }
    if (const auto member = value.find("chunk_compression")) {
        meta.chunk_compression = read_compression(*member);
    }
    if (const auto member = value.find("min_shape")) {
        meta.min_shape = read_shape(*member);
    }
    if (const auto member = value.find("max_shape")) {
        meta.max_shape = read_shape(*member);
    }
    const auto length = value.find("length");
    meta.length = length && length->is_number() ? length->get_int64() : 0;
    if (const auto member = value.find("links")) {
        // Only the member names are kept. They are appended, as the indexes below are, so `meta`
        // should start out fresh or a second call would add to the first one's lists.
        for (const auto& [link, unused] : member->members()) {
            meta.links.emplace_back(link);
        }
    }
    if (const auto member = value.find("vdb_indexes")) {
        for (const auto& element : member->elements()) {
            if (auto index = read_index(element)) {
                meta.vdb_indexes.push_back(std::move(*index));
            } else {
                // A record, not a message on the terminal: an index of a kind
                // this reader does not know is skipped and the tensor reads on.
                base::logger_registry::log(base::log_level::info, logger, "invalid index header.");
            }
        }
    }
}

std::string shape_tensor_name(const std::string& key)
{
    // For the key "images" this gives "_images_shape".
    return "_" + key + "_shape";
}

std::string info_tensor_name(const std::string& key)
{
    return "_" + key + "_info";
}

} // namespace vek
