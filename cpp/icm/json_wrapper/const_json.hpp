#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/fwd.h>

namespace icm {

// A read-only JSON value: a shared RapidJSON document and the value inside it
// that this stands for (the root when none is given). Copies share the
// document. Accessors of the wrong kind throw icm::json_error.
class const_json {
public:
    enum class kind_type : std::uint8_t {
        null = 0,
        false_value = 1,
        true_value = 2,
        object = 3,
        array = 4,
        string = 5,
        number = 6
    };

    class member_iterator;
    template <typename It>
    struct range {
        It first;
        It last;
        It begin() const { return first; }
        It end() const { return last; }
    };

    // A new document whose root is an empty object.
    const_json();
    // New documents holding one value.
    explicit const_json(bool value);
    explicit const_json(std::int32_t value);
    explicit const_json(std::uint32_t value);
    explicit const_json(long value);
    explicit const_json(unsigned long value);
    explicit const_json(long long value);
    explicit const_json(unsigned long long value);
    explicit const_json(double value);
    explicit const_json(const char* text);
    explicit const_json(std::string_view text);
    explicit const_json(const std::string& text) : const_json(std::string_view(text)) {}
    // A value inside a shared document; null designates the root.
    explicit const_json(std::shared_ptr<const rapidjson::Document> document, const rapidjson::Value* value = nullptr);

    // A new document whose root is an array of deep copies, in list order.
    static const_json make_array(std::initializer_list<const_json> values);
    static const_json make_array(const std::vector<const_json>& values);
    // Parses text (a leading UTF-8 byte-order mark is skipped); any parse error
    // throws icm::exception "Failed to parse JSON".
    static const_json parse(std::string_view text);

    [[nodiscard]] kind_type kind() const noexcept;
    [[nodiscard]] bool is_null() const noexcept;
    [[nodiscard]] bool is_bool() const noexcept;
    [[nodiscard]] bool is_object() const noexcept;
    [[nodiscard]] bool is_array() const noexcept;
    [[nodiscard]] bool is_string() const noexcept;
    [[nodiscard]] bool is_number() const noexcept;
    // How a number is stored or fits.
    [[nodiscard]] bool is_int() const noexcept;
    [[nodiscard]] bool is_uint() const noexcept;
    [[nodiscard]] bool is_int64() const noexcept;
    [[nodiscard]] bool is_uint64() const noexcept;
    [[nodiscard]] bool is_double() const noexcept;

    // True when this is an object that has the key.
    [[nodiscard]] bool contains(std::string_view key) const noexcept;
    // The member's value; not an object or no such member: icm::exception
    // "Key not found".
    [[nodiscard]] const_json operator[](std::string_view key) const;
    // Element i of an array. Not an array: INCORRECT_TYPE; past the end:
    // INDEX_OUT_OF_BOUNDS.
    [[nodiscard]] const_json operator[](std::size_t i) const;
    // Elements of an array or members of an object; 0 for other kinds.
    [[nodiscard]] std::size_t size() const noexcept;
    // Members of an object in member order; empty for other kinds.
    [[nodiscard]] range<member_iterator> members() const;
    [[nodiscard]] std::vector<std::string> keys() const;

    [[nodiscard]] std::string_view get_string() const;
    [[nodiscard]] bool get_bool() const;
    [[nodiscard]] std::int32_t get_int() const;
    [[nodiscard]] std::uint32_t get_uint() const;
    [[nodiscard]] std::int64_t get_int64() const;
    [[nodiscard]] std::uint64_t get_uint64() const;
    [[nodiscard]] double get_double() const;

    // Compact JSON text.
    [[nodiscard]] std::string dump() const;

    [[nodiscard]] const std::shared_ptr<const rapidjson::Document>& document() const noexcept { return document_; }
    [[nodiscard]] const rapidjson::Value& value() const noexcept;

private:
    std::shared_ptr<const rapidjson::Document> document_;
    const rapidjson::Value* value_ = nullptr;
};

class const_json::member_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, const_json>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    member_iterator() noexcept = default;
    value_type operator*() const;
    member_iterator& operator++() noexcept
    {
        ++index_;
        return *this;
    }
    member_iterator operator++(int) noexcept
    {
        auto copy = *this;
        ++index_;
        return copy;
    }
    friend bool operator==(const member_iterator& a, const member_iterator& b) noexcept
    {
        return a.object_ == b.object_ && a.index_ == b.index_;
    }

private:
    friend class const_json;
    std::shared_ptr<const rapidjson::Document> document_;
    const rapidjson::Value* object_ = nullptr;
    std::size_t index_ = 0;
};

} // namespace icm
