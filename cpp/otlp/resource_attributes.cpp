#include "otlp/resource_attributes.hpp"

#include <string>

namespace otlp {

void add_resource_attributes(attribute_list& attributes, std::string_view text)
{
    std::size_t p = 0;
    while (p < text.size()) {
        const auto comma = text.find(',', p);
        const auto equals = text.find('=', p);
        if (comma != std::string_view::npos && (equals == std::string_view::npos || equals > comma)) {
            p = comma + 1;
            continue;
        }
        if (equals == std::string_view::npos) {
            return;
        }
        const auto item_end = comma == std::string_view::npos ? text.size() : comma;
        const auto key = text.substr(p, equals - p);
        if (!key.empty()) {
            set_attribute(attributes, std::string(key), std::string(text.substr(equals + 1, item_end - equals - 1)));
        }
        if (comma == std::string_view::npos) {
            return;
        }
        p = comma + 1;
    }
}

} // namespace otlp
