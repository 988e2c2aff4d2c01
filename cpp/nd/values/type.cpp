/*
 * Builds, compares and prints scalar types, which hold either a plain dtype or a shared schema of
 * named fields. A schema reports itself as dtype object and is compared by content. In printing,
 * the two to_string overloads call each other, so nested structs are indented one level deeper
 * each time.
 */
#include "nd/values/type.hpp"

#include <vector>

namespace nd {

dtype scalar_dtype(const scalar_type& s) noexcept
{
    if (const auto* d = std::get_if<dtype>(&s)) {
        return *d;
    }
    return dtype::object;
}

const type_schema* scalar_schema(const scalar_type& s) noexcept
{
    if (const auto* p = std::get_if<std::shared_ptr<const type_schema>>(&s)) {
        return p->get();
    }
    return nullptr;
}

bool scalar_types_equal(const scalar_type& a, const scalar_type& b) noexcept
{
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* d = std::get_if<dtype>(&a)) {
        return *d == std::get<dtype>(b);
    }
    const type_schema* sa = scalar_schema(a);
    const type_schema* sb = scalar_schema(b);
    // Both sides hold a schema pointer from here on. Sharing one schema, or both being null,
    // settles equality without visiting the fields.
    if (sa == sb) {
        return true;
    }
    if (sa == nullptr || sb == nullptr || sa->size() != sb->size()) {
        return false;
    }
    // Field order matters: the same fields in a different order make unequal types.
    for (std::size_t i = 0; i < sa->size(); ++i) {
        if ((*sa)[i].first != (*sb)[i].first || !((*sa)[i].second == (*sb)[i].second)) {
            return false;
        }
    }
    return true;
}

type::type(scalar_type scalar, std::size_t free_dimensions) : scalar_(std::move(scalar))
{
    // Two free dimensions give a shape of two unknown extents; with none, shape_ keeps its
    // default.
    if (free_dimensions > 0) {
        const std::vector<std::int64_t> extents(free_dimensions, icm::shape::unknown_extent);
        shape_ = icm::shape(std::span<const std::int64_t>(extents));
    }
}

scalar_type make_schema_scalar(type_schema schema)
{
    return std::make_shared<const type_schema>(std::move(schema));
}

std::string to_string(const scalar_type& s)
{
    const type_schema* schema = scalar_schema(s);
    if (schema == nullptr) {
        const dtype d = scalar_dtype(s);
        return d == dtype::str ? std::string("text") : std::string(dtype_name(d));
    }
    std::string text;
    bool first = true;
    // Newlines go between fields and not after the last, so str fields a and b give "a: text", a
    // newline and "b: text".
    for (const auto& [name, field_type] : *schema) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text += name;
        if (field_type.is_struct()) {
            text += ":\n";
            text += to_string(field_type, true);
        } else {
            text += ": ";
            text += to_string(field_type, false);
        }
    }
    return text;
}

std::string to_string(const type& t, bool indent)
{
    std::string text = to_string(t.scalar());
    if (!t.shape().empty() || t.shape().is_dynamic()) {
        text = "array(dtype=" + text + ", shape=" + t.shape().to_string() + ")";
    }
    if (!indent) {
        return text;
    }
    // The first line is indented here and later ones after each newline, which shifts already
    // indented inner structs by four more spaces.
    std::string indented = "    ";
    indented.reserve(text.size() + 8);
    for (const char c : text) {
        indented += c;
        if (c == '\n') {
            indented += "    ";
        }
    }
    return indented;
}

} // namespace nd
