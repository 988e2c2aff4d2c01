/*
 * Builds, parses and reads immutable JSON values on top of RapidJSON. Constructors and parse fill
 * a new document and then hold it behind a pointer to const, while lookups return a new const_json
 * that shares the document and points at the value found. Readers go through value(), which picks
 * that inner value or the root, and the typed getters check the kind before they read. Since
 * lookups copy nothing out of the tree, a small child keeps its whole document alive.
 */
#include "icm/json_wrapper/const_json.hpp"

#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/json_error.hpp"

namespace icm {

namespace {

std::shared_ptr<rapidjson::Document> new_document()
{
    return std::make_shared<rapidjson::Document>();
}

// Hands an empty document and its allocator to fill, then returns it as const, so changes happen
// only before a const_json can share it. Memory that fill needs must come from that allocator,
// because it has to live as long as the document.
template <typename Fill>
std::shared_ptr<const rapidjson::Document> make_document(Fill&& fill)
{
    auto doc = new_document();
    fill(*doc, doc->GetAllocator());
    return doc;
}

} // namespace

const_json::const_json() : document_(make_document([](rapidjson::Document& d, auto&) { d.SetObject(); })) {}

const_json::const_json(bool value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetBool(value); }))
{
}

const_json::const_json(std::int32_t value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetInt(value); }))
{
}

const_json::const_json(std::uint32_t value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetUint(value); }))
{
}

const_json::const_json(long value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetInt64(value); }))
{
}

const_json::const_json(unsigned long value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetUint64(value); }))
{
}

// long long is a type of its own even where long has the same width, so it needs an overload; the
// cast keeps the value only where long is as wide.
const_json::const_json(long long value) : const_json(static_cast<long>(value)) {}

const_json::const_json(unsigned long long value) : const_json(static_cast<unsigned long>(value)) {}

const_json::const_json(double value)
    : document_(make_document([value](rapidjson::Document& d, auto&) { d.SetDouble(value); }))
{
}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a standard conversion and beats the one to string_view. text must be null-terminated and not
// null, as its length is measured.
const_json::const_json(const char* text) : const_json(std::string_view(text)) {}

const_json::const_json(std::string_view text)
    : document_(make_document([text](rapidjson::Document& d, auto& alloc) {
        // Passing the allocator makes RapidJSON copy the characters, so text need not outlive the
        // call.
        d.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
    }))
{
}

// value must point inside document: only the document is kept alive, the raw pointer owns nothing.
const_json::const_json(std::shared_ptr<const rapidjson::Document> document, const rapidjson::Value* value)
    : document_(std::move(document))
    , value_(value)
{
}

const_json const_json::make_array(std::initializer_list<const_json> values)
{
    return make_array(std::vector<const_json>(values));
}

const_json const_json::make_array(const std::vector<const_json>& values)
{
    auto doc = new_document();
    doc->SetArray();
    auto& alloc = doc->GetAllocator();
    doc->Reserve(static_cast<rapidjson::SizeType>(values.size()), alloc);
    for (const auto& element : values) {
        // Each element is copied with the new document's allocator, because its own storage
        // belongs to another document that may be freed first. PushBack then moves the copy into
        // the array.
        rapidjson::Value copy(element.value(), alloc);
        doc->PushBack(copy, alloc);
    }
    return const_json(std::move(doc));
}

const_json const_json::parse(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // substr clamps to the text's length, so a text shorter than the three mark bytes simply
    // compares unequal.
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
    }
    auto doc = new_document();
    // The length is passed along, so text needs no terminating null.
    doc->Parse<rapidjson::kParseDefaultFlags>(text.data(), text.size());
    if (doc->HasParseError()) {
        throw icm::exception("Failed to parse JSON");
    }
    return const_json(std::move(doc));
}

const rapidjson::Value& const_json::value() const noexcept
{
    return value_ != nullptr ? *value_ : static_cast<const rapidjson::Value&>(*document_);
}

const_json::kind_type const_json::kind() const noexcept
{
    // The enumerators of kind_type carry the same numbers as RapidJSON's Type, from null 0 to
    // number 6, so a cast is enough. Renumbering either side would break this.
    return static_cast<kind_type>(value().GetType());
}

bool const_json::is_null() const noexcept
{
    return value().IsNull();
}
bool const_json::is_bool() const noexcept
{
    return value().IsBool();
}
bool const_json::is_object() const noexcept
{
    return value().IsObject();
}
bool const_json::is_array() const noexcept
{
    return value().IsArray();
}
bool const_json::is_string() const noexcept
{
    return value().IsString();
}
bool const_json::is_number() const noexcept
{
    return value().IsNumber();
}
// The integer tests overlap, as each asks whether the value fits: 5 passes all four, -1 only
// is_int and is_int64, and 3000000000 all but is_int. A number written 5.0 is stored as a double
// and passes none of them.
bool const_json::is_int() const noexcept
{
    return value().IsInt();
}
bool const_json::is_uint() const noexcept
{
    return value().IsUint();
}
bool const_json::is_int64() const noexcept
{
    return value().IsInt64();
}
bool const_json::is_uint64() const noexcept
{
    return value().IsUint64();
}
bool const_json::is_double() const noexcept
{
    return value().IsDouble();
}

namespace {

// Scans the members in order, so a lookup takes time linear in their number and the first of
// duplicate keys wins. Comparing with the stored length keeps keys that contain a null character
// distinct.
const rapidjson::Value* find_member(const rapidjson::Value& object, std::string_view key) noexcept
{
    if (!object.IsObject()) {
        return nullptr;
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == key) {
            return &it->value;
        }
    }
    return nullptr;
}

} // namespace

bool const_json::contains(std::string_view key) const noexcept
{
    return find_member(value(), key) != nullptr;
}

const_json const_json::operator[](std::string_view key) const
{
    const rapidjson::Value* member = find_member(value(), key);
    if (member == nullptr) {
        throw icm::exception("Key not found");
    }
    return const_json(document_, member);
}

const_json const_json::operator[](std::size_t i) const
{
    const auto& v = value();
    if (!v.IsArray()) {
        impl::throw_incorrect_type();
    }
    if (i >= v.Size()) {
        impl::throw_index_out_of_bounds();
    }
    // The bounds check above comes first, so narrowing i to SizeType cannot lose bits here.
    return const_json(document_, &v[static_cast<rapidjson::SizeType>(i)]);
}

std::size_t const_json::size() const noexcept
{
    const auto& v = value();
    if (v.IsArray()) {
        return v.Size();
    }
    if (v.IsObject()) {
        return v.MemberCount();
    }
    return 0;
}

const_json::range<const_json::member_iterator> const_json::members() const
{
    member_iterator first;
    first.document_ = document_;
    first.object_ = &value();
    member_iterator last = first;
    // Both ends keep the same object_ and differ only in index_, so for a value that is not an
    // object both are 0 and the range is empty without touching any member.
    last.index_ = value().IsObject() ? value().MemberCount() : 0;
    return {first, last};
}

const_json::member_iterator::value_type const_json::member_iterator::operator*() const
{
    const auto& member = *(object_->MemberBegin() + static_cast<rapidjson::SizeType>(index_));
    // The name is a view into the document, which the const_json beside it keeps alive.
    return {std::string_view(member.name.GetString(), member.name.GetStringLength()),
            const_json(document_, &member.value)};
}

std::vector<std::string> const_json::keys() const
{
    std::vector<std::string> result;
    const auto& v = value();
    if (v.IsObject()) {
        result.reserve(v.MemberCount());
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
            result.emplace_back(it->name.GetString(), it->name.GetStringLength());
        }
    }
    return result;
}

std::string_view const_json::get_string() const
{
    const auto& v = value();
    if (!v.IsString()) {
        impl::throw_incorrect_type();
    }
    // The view points into the shared document and is valid only while some const_json or other
    // owner still holds it.
    return {v.GetString(), v.GetStringLength()};
}

bool const_json::get_bool() const
{
    const auto& v = value();
    if (!v.IsBool()) {
        impl::throw_incorrect_type();
    }
    return v.GetBool();
}

namespace {

// Separates a wrong kind from a wrong size: 1.0 fails here as an incorrect type, while 3000000000
// passes and is then refused by get_int as out of range.
void require_integer(const rapidjson::Value& v)
{
    if (!v.IsNumber() || v.IsDouble()) {
        impl::throw_incorrect_type();
    }
}

} // namespace

std::int32_t const_json::get_int() const
{
    const auto& v = value();
    require_integer(v);
    if (!v.IsInt()) {
        impl::throw_number_out_of_range();
    }
    return v.GetInt();
}

std::uint32_t const_json::get_uint() const
{
    const auto& v = value();
    require_integer(v);
    if (!v.IsUint()) {
        impl::throw_number_out_of_range();
    }
    return v.GetUint();
}

std::int64_t const_json::get_int64() const
{
    const auto& v = value();
    require_integer(v);
    if (!v.IsInt64()) {
        impl::throw_number_out_of_range();
    }
    return v.GetInt64();
}

std::uint64_t const_json::get_uint64() const
{
    const auto& v = value();
    require_integer(v);
    if (!v.IsUint64()) {
        impl::throw_number_out_of_range();
    }
    return v.GetUint64();
}

double const_json::get_double() const
{
    const auto& v = value();
    if (!v.IsNumber()) {
        impl::throw_incorrect_type();
    }
    // Integers are accepted too and converted; those beyond 2^53 may be rounded.
    return v.GetDouble();
}

std::string const_json::dump() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value().Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace icm
