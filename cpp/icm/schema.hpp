#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace icm {

// Named fields of one value type. Fields iterate in the order in which their
// names were first added; adding a name that is already present keeps the
// first entry and drops the new value. Lookup by name goes through a hash
// index. Schemas are built once and then shared read-only.
template <typename T>
class schema {
public:
    using field = std::pair<std::string, T>;
    using const_iterator = typename std::vector<field>::const_iterator;

    schema() = default;

    // Adds a field; false (and nothing changed) when the name is present.
    bool add(std::string name, T value)
    {
        if (!index_.try_emplace(name, fields_.size()).second) {
            return false;
        }
        fields_.emplace_back(std::move(name), std::move(value));
        return true;
    }

    // The field's value, or null when the name is absent.
    [[nodiscard]] const T* find(std::string_view name) const noexcept
    {
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &fields_[it->second].second;
    }

    [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    // The field's value; an absent name throws std::out_of_range "map::at".
    [[nodiscard]] const T& at(std::string_view name) const
    {
        const T* value = find(name);
        if (value == nullptr) {
            throw std::out_of_range("map::at");
        }
        return *value;
    }

    [[nodiscard]] std::size_t size() const noexcept { return fields_.size(); }
    [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }
    [[nodiscard]] const field& operator[](std::size_t i) const noexcept { return fields_[i]; }
    [[nodiscard]] const_iterator begin() const noexcept { return fields_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return fields_.end(); }

private:
    struct name_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    std::vector<field> fields_;
    // Field name to its position in fields_.
    std::unordered_map<std::string, std::size_t, name_hash, std::equal_to<>> index_;
};

} // namespace icm
