/*
 * Turns the XML answers of the blob service into plain structures with pugixml. A listing is read
 * strictly: a blob without a name, size or valid date rejects the whole page, so callers do not
 * work on a partial listing. An error body is read leniently, because it only adds detail to a
 * failure already known.
 */
#include "azure_blob/list_page.hpp"

#include <charconv>

#include <pugixml.hpp>

#include "azure_blob/http_date.hpp"
#include "azure_blob/invalid_answer.hpp"

namespace azure_blob {

namespace {

pugi::xml_document load(std::string_view body)
{
    pugi::xml_document document;
    // load_buffer works on its own copy of the text, so the document does not depend on body
    // afterwards.
    const auto parsed = document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        throw invalid_answer(std::string("the listing is not well-formed XML: ") + parsed.description());
    }
    return document;
}

std::uint64_t read_size(const pugi::xml_node& properties)
{
    const auto node = properties.child("Content-Length");
    const std::string_view text = node.child_value();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "12x" and an empty value are refused, as is a value
    // too large for 64 bits. A missing node yields empty text, which makes reading it before this
    // check harmless.
    if (!node || error != std::errc() || end != text.data() + text.size()) {
        throw invalid_answer("a listed blob has no valid Content-Length");
    }
    return value;
}

} // namespace

list_page parse_list_page(std::string_view body)
{
    const auto document = load(body);
    const auto root = document.child("EnumerationResults");
    if (!root) {
        throw invalid_answer("the answer is not a blob listing");
    }
    list_page page;
    const auto blobs = root.child("Blobs");
    // Prefixes and blobs may be mixed in any order; each goes to its own list, and elements of
    // other kinds are passed over.
    for (const auto& node : blobs.children()) {
        const std::string_view kind = node.name();
        if (kind == "BlobPrefix") {
            const auto name = node.child("Name");
            if (!name) {
                throw invalid_answer("a listed prefix has no name");
            }
            page.prefixes.emplace_back(name.child_value());
            continue;
        }
        if (kind != "Blob") {
            continue;
        }
        blob_item item;
        const auto name = node.child("Name");
        const auto properties = node.child("Properties");
        if (!name || !properties) {
            throw invalid_answer("a listed blob has no name or properties");
        }
        item.name = name.child_value();
        item.size = read_size(properties);
        const auto modified = parse_http_date(properties.child("Last-Modified").child_value());
        if (!modified) {
            throw invalid_answer("a listed blob has no valid Last-Modified");
        }
        item.last_modified = *modified;
        item.etag = properties.child("Etag").child_value();
        // Optional elements need no checks: pugixml gives empty text for a missing child, even
        // through a missing Metadata, so the flag is then false.
        item.deleted = std::string_view(node.child("Deleted").child_value()) == "true";
        item.folder_marker = std::string_view(node.child("Metadata").child("hdi_isfolder").child_value()) == "true";
        page.blobs.push_back(std::move(item));
    }
    // Empty when the element is missing or has no text. Otherwise it is the value to put in
    // list_request::marker for the next page.
    page.next_marker = root.child("NextMarker").child_value();
    return page;
}

error_body parse_error_body(std::string_view body)
{
    error_body out;
    pugi::xml_document document;
    // Does not throw for an empty or malformed body but returns empty fields, on which
    // client::send falls back to the error code in the header.
    if (body.empty() || !document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
        return out;
    }
    const auto root = document.child("Error");
    out.code = root.child("Code").child_value();
    out.message = root.child("Message").child_value();
    return out;
}

} // namespace azure_blob
