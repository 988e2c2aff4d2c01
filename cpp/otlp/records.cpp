#include "otlp/records.hpp"

#include <algorithm>

namespace otlp {

void set_attribute(attribute_list& list, std::string key, std::string value)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.first == key; });
    if (it != list.end()) {
        it->second = std::move(value);
        return;
    }
    list.emplace_back(std::move(key), std::move(value));
}

} // namespace otlp
