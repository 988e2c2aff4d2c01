/*
 * Appends column types, element types, shapes and storage formats to a caller's string as compact
 * JSON. Scalar element types, chunked layouts and the generic and text kinds are written piece by
 * piece; struct element types, other layouts and the remaining kinds are built as trees by the
 * writers of type_json.hpp and appended whole. The literal keys and their order here must
 * therefore stay equal to what those writers set. type_read_back uses the finished text to look up
 * a type that was already parsed.
 */
#include "morvenic_core/types/type_json_text.hpp"

#include <variant>

#include "icm/json_wrapper/json_append.hpp"
#include "morvenic_core/types/decoded_texts.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "morvenic_core/types/type_kind.hpp"

namespace morvenic_core {

namespace {

void append_dtype_value(std::string& out, nd::dtype d)
{
    if (d == nd::dtype::unknown) {
        out += "null";
    } else {
        icm::append_json_string(out, nd::dtype_name(d));
    }
}

} // namespace

void append_shape_json(std::string& out, const icm::shape& s)
{
    out += '[';
    // A dynamic shape becomes an array holding just the sentinel extent, which keeps it distinct
    // from "[]", the text of a shape without extents.
    if (s.is_dynamic()) {
        icm::append_json_number(out, icm::shape::dynamic_extent);
    } else {
        bool first = true;
        for (const std::int64_t extent : s) {
            if (!first) {
                out += ',';
            }
            first = false;
            icm::append_json_number(out, extent);
        }
    }
    out += ']';
}

void append_compression_value(std::string& out, std::uint8_t code)
{
    if (code == compression::null || code >= compression::unknown) {
        out += "null";
    } else {
        icm::append_json_string(out, compression_name(code));
    }
}

void append_nd_type_json(std::string& out, const nd::type& t)
{
    if (t.schema() != nullptr) {
        // A struct's fields, whose names are the caller's, go through the tree.
        icm::append_json(out, nd_type_to_json(t));
        return;
    }
    out += "{\"t\":{\"d\":";
    append_dtype_value(out, t.dtype());
    out += "},\"s\":";
    append_shape_json(out, t.shape());
    out += '}';
}

void append_storage_format_json(std::string& out, const storage_format& format)
{
    const auto* chunked = std::get_if<chunked_storage>(&format.layout);
    if (chunked == nullptr) {
        icm::append_json(out, storage_format_to_json(format));
        return;
    }
    // With 8000000 bytes per chunk and no compression this gives
    // {"t":"chunk","s":{"t":"b","d":8000000},"d":{"c":null,"s":null,"is":false}}.
    out += "{\"t\":\"chunk\",\"s\":{\"t\":";
    out += format.strategy.unit == chunk_unit::rows ? "\"r\"" : "\"b\"";
    out += ",\"d\":";
    icm::append_json_number(out, format.strategy.count);
    out += "},\"d\":{\"c\":";
    append_compression_value(out, chunked->chunk_compression);
    out += ",\"s\":";
    append_compression_value(out, chunked->sample_compression);
    out += chunked->is_sequence ? ",\"is\":true}}" : ",\"is\":false}}";
}

void append_type_json(std::string& out, const type& t)
{
    const auto* generic = std::get_if<generic_type>(&t.value());
    const auto* text = std::get_if<text_type>(&t.value());
    if (generic == nullptr && text == nullptr) {
        icm::append_json(out, type_to_json(t));
        return;
    }
    out += "{\"k\":";
    icm::append_json_string(out, kind_name(t.kind()));
    out += ",\"d\":{";
    if (generic != nullptr) {
        out += "\"t\":";
        append_nd_type_json(out, generic->element_type);
        out += ",\"f\":";
        append_storage_format_json(out, generic->format);
        // The key is left out when no index is set, as in the tree writer; a null here would
        // change the bytes.
        if (generic->index) {
            out += ",\"i\":";
            icm::append_json_string(out, morvenic_index_type::to_string(*generic->index));
        }
    } else {
        out += "\"i\":";
        icm::append_json_string(out, morvenic_index_type::to_string(text->index));
        out += ",\"cc\":";
        // Written as a name even when there is no compression, unlike the null that
        // append_compression_value gives, because the tree writer does the same for text.
        icm::append_json_string(out, compression_name(text->chunk_compression));
    }
    out += "}}";
}

type type_read_back(const type& t)
{
    // Built on the first call and shared by later ones, so a text parsed once serves every equal
    // type.
    static decoded_texts<type> read_types(&type_from_json);
    std::string text;
    append_type_json(text, t);
    return read_types.get(text);
}

} // namespace morvenic_core
