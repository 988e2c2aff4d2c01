/*
 * Answers dictionary queries for each kind of backing store, going through JSON where the store is
 * not a map. Members leave the JSON kinds through from_json, which makes arrays of them, and map
 * values enter JSON through write_json when eval() builds a document. member_names lists the keys
 * for the JSON-backed kinds. Fast-parser elements are dumped to text and parsed again wherever a
 * const_json is needed.
 */
#include "nd/values/dict_kinds.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <rapidjson/document.h>

#include "nd/values/dict_concrete_holder.hpp"
#include "nd/values/json_conversion.hpp"

namespace nd::impl {

namespace {

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

std::string_view without_byte_order_mark(std::string_view text) noexcept
{
    if (text.starts_with(utf8_byte_order_mark)) {
        text.remove_prefix(utf8_byte_order_mark.size());
    }
    return text;
}

template <typename Json>
icm::vector<std::string> member_names(const Json& value)
{
    icm::vector<std::string> names;
    // A value that is not an object, such as a number or a list, yields no names instead of an
    // error.
    if (!value.is_object()) {
        return names;
    }
    names.reserve(value.size());
    for (const auto& member : value.members()) {
        names.emplace_back(member.first);
    }
    return names;
}

bool holds_key(const icm::vector<std::string>& keys, const std::string& key) noexcept
{
    for (const auto& k : keys) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

} // namespace

// Map kinds.

template <typename Map>
dict std_map_dict<Map>::eval() const
{
    // Both comparators keep the keys byte-wise ascending, so the members are
    // written in that order.
    auto document = std::make_shared<rapidjson::Document>();
    // Names and values are allocated from the document's own allocator, so they live exactly as
    // long as the document, whose ownership passes to the resulting const_json.
    auto& allocator = document->GetAllocator();
    document->SetObject();
    for (const auto& [key, value] : values) {
        // Passing the allocator makes rapidjson copy the key, so the document does not depend on
        // the map's strings. The explicit length keeps a key with an embedded zero byte whole.
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        rapidjson::Value converted;
        write_json(value, converted, allocator);
        // AddMember moves from both values and leaves them null, which is why they are declared
        // afresh for each entry.
        document->AddMember(name, converted, allocator);
    }
    return dict(icm::const_json(std::shared_ptr<const rapidjson::Document>(std::move(document))));
}

template <typename Map>
icm::vector<std::string> std_map_dict<Map>::keys() const
{
    icm::vector<std::string> result;
    result.reserve(values.size());
    for (const auto& entry : values) {
        result.push_back(entry.first);
    }
    return result;
}

template <typename Map>
bool std_map_dict<Map>::contains(const std::string& key) const
{
    return values.find(key) != values.end();
}

template <typename Map>
array std_map_dict<Map>::at(const std::string& key) const
{
    const auto found = values.find(key);
    if (found == values.end()) {
        // The map kinds raise this error themselves; the JSON kinds leave an absent key to the
        // JSON value's operator[].
        throw std::out_of_range("Key not found");
    }
    return found->second;
}

// The member templates are defined in this source file, so both map types must be instantiated
// here for their holders to link.
template struct std_map_dict<dict::byte_ordered_map>;
template struct std_map_dict<dict::transparent_map>;

// Parsed JSON value.

std::string const_json_dict::serialize() const
{
    return value.dump();
}

dict const_json_dict::eval() const
{
    // The value is already parsed, so this only wraps it in a new holder, with no trip through
    // text.
    return dict(value);
}

icm::vector<std::string> const_json_dict::keys() const
{
    return member_names(value);
}

bool const_json_dict::contains(const std::string& key) const
{
    return value.contains(key);
}

array const_json_dict::at(const std::string& key) const
{
    return from_json(value[key]);
}

// Element of a fast-parser document.

icm::const_json const_simd_json_dict::data() const
{
    // Converts by way of text, so each call costs a dump and a parse of the whole element.
    return icm::const_json::parse(element.dump());
}

std::string const_simd_json_dict::serialize() const
{
    return element.dump();
}

dict const_simd_json_dict::eval() const
{
    return dict(data());
}

icm::vector<std::string> const_simd_json_dict::keys() const
{
    return member_names(element);
}

bool const_simd_json_dict::contains(const std::string& key) const
{
    return element.contains(key);
}

array const_simd_json_dict::at(const std::string& key) const
{
    const auto field = element[key];
    // Only the requested field is dumped and parsed again, not the whole object as in data().
    return from_json(icm::const_json::parse(field.dump()));
}

// Stored text.

icm::const_json unsafe_serialized_dict::data() const
{
    return icm::const_json::parse(text);
}

icm::vector<std::string> unsafe_serialized_dict::keys() const
{
    // The mark is cut off before parsing, so text stored with one lists the same keys as text
    // without it.
    return member_names(icm::parse_json(without_byte_order_mark(text)));
}

bool unsafe_serialized_dict::contains(const std::string& key) const
{
    // Costs a full parse plus a linear scan of the top-level names. Keys of nested objects do not
    // match, and text whose top value is not an object contains no key.
    return holds_key(keys(), key);
}

array unsafe_serialized_dict::at(const std::string& key) const
{
    // Parses the whole text to fetch one member, so for several members a single data() call is
    // cheaper.
    return from_json(icm::const_json::parse(text)[key]);
}

} // namespace nd::impl
