#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

namespace icm {

class json;
class json_ref;
class json_cref;

namespace impl {
[[noreturn]] void throw_json_incorrect_type();
const boost::json::value& json_null_value() noexcept;
} // namespace impl

// The reading operations shared by a JSON value and references into one.
// D provides `const boost::json::value& value() const`.
template <typename D>
class json_wrapper {
public:
    [[nodiscard]] bool is_null() const noexcept { return v().is_null(); }
    [[nodiscard]] bool is_bool() const noexcept { return v().is_bool(); }
    [[nodiscard]] bool is_int64() const noexcept { return v().is_int64(); }
    [[nodiscard]] bool is_uint64() const noexcept { return v().is_uint64(); }
    [[nodiscard]] bool is_double() const noexcept { return v().is_double(); }
    [[nodiscard]] bool is_number() const noexcept { return v().is_number(); }
    [[nodiscard]] bool is_string() const noexcept { return v().is_string(); }
    [[nodiscard]] bool is_array() const noexcept { return v().is_array(); }
    [[nodiscard]] bool is_object() const noexcept { return v().is_object(); }

    // Elements of an array or members of an object; 0 for other kinds.
    [[nodiscard]] std::size_t size() const noexcept;
    // True when this is an object with that member.
    [[nodiscard]] bool contains(std::string_view key) const noexcept;
    // The member, or a null value when absent or when this is not an object.
    [[nodiscard]] json_cref operator[](std::string_view key) const noexcept;
    // Element i of an array; not an array: INCORRECT_TYPE; past the end:
    // INDEX_OUT_OF_BOUNDS.
    [[nodiscard]] json_cref at(std::size_t i) const;
    // Member names of an object in insertion order.
    [[nodiscard]] std::vector<std::string> keys() const;

    // The string; any other kind: INCORRECT_TYPE.
    [[nodiscard]] std::string_view get_string() const;
    // A signed, unsigned or floating number (fraction dropped) as unsigned
    // 64-bit; any other kind: INCORRECT_TYPE.
    [[nodiscard]] std::uint64_t get_uint64() const;
    // A signed or unsigned number that fits, or a floating one (fraction
    // dropped); other kinds: INCORRECT_TYPE.
    [[nodiscard]] std::int64_t get_int64() const;
    [[nodiscard]] double get_double() const;
    [[nodiscard]] bool get_bool() const;

    // Conversion by the JSON library (for example to bool, int, float,
    // std::string or std::vector of them); its conversion errors propagate.
    template <typename T>
    [[nodiscard]] T get() const
    {
        return boost::json::value_to<T>(v());
    }

    // Compact JSON text.
    [[nodiscard]] std::string dump() const;

private:
    const boost::json::value& v() const noexcept { return static_cast<const D&>(*this).value(); }
};

// A read-only reference to a value inside a JSON value.
class json_cref : public json_wrapper<json_cref> {
public:
    explicit json_cref(const boost::json::value& value) noexcept : value_(&value) {}
    [[nodiscard]] const boost::json::value& value() const noexcept { return *value_; }

private:
    const boost::json::value* value_;
};

// The writing operations shared by a JSON value and references into one.
// D provides `boost::json::value& value()`.
template <typename D>
class json_writer {
public:
    // Turns a value that is not an object into an empty object, then returns
    // the member, inserting a null member when absent.
    json_ref operator[](std::string_view key);
    // Inserts or replaces one member (making the value an object first).
    void set(std::string_view key, json value);
    // Turns a value that is not an array into an empty array, then appends.
    void push_back(json value);

private:
    boost::json::value& v() noexcept { return static_cast<D&>(*this).value(); }
};

// A JSON value for building and writing: null, boolean, signed and unsigned
// 64-bit integer, double, string, array or object (members in insertion order).
class json : public json_wrapper<json>, public json_writer<json> {
public:
    using json_wrapper<json>::operator[];
    using json_writer<json>::operator[];

    json() noexcept = default;
    json(std::nullptr_t) noexcept {}
    json(bool value) noexcept : value_(value) {}
    json(int value) noexcept : value_(value) {}
    json(long value) noexcept : value_(value) {}
    json(long long value) noexcept : value_(value) {}
    json(unsigned value) noexcept : value_(value) {}
    json(unsigned long value) noexcept : value_(value) {}
    json(unsigned long long value) noexcept : value_(value) {}
    json(double value) noexcept : value_(value) {}
    json(const char* text) : value_(boost::json::string_view(text)) {}
    json(std::string_view text) : value_(boost::json::string_view(text.data(), text.size())) {}
    json(const std::string& text) : json(std::string_view(text)) {}
    json(const json_cref& other) : value_(other.value()) {}
    json(const json_ref& other);
    explicit json(boost::json::value value) noexcept : value_(std::move(value)) {}

    // An empty object; an object of (key, value) pairs in list order.
    static json object();
    static json object(std::initializer_list<std::pair<std::string_view, json>> members);
    // An empty array; an array of the values in list order.
    static json array();
    static json array(std::initializer_list<json> values);
    // One object holding, in list order, the members of every listed value that
    // is an object.
    static json merge_objects(std::initializer_list<json> values);
    // Parses text; malformed text throws the JSON library's error.
    static json parse(std::string_view text);

    [[nodiscard]] const boost::json::value& value() const noexcept { return value_; }
    [[nodiscard]] boost::json::value& value() noexcept { return value_; }

private:
    boost::json::value value_;
};

// A writable reference to a value inside a JSON value.
class json_ref : public json_wrapper<json_ref>, public json_writer<json_ref> {
public:
    using json_wrapper<json_ref>::operator[];
    using json_writer<json_ref>::operator[];

    explicit json_ref(boost::json::value& value) noexcept : value_(&value) {}
    json_ref(const json_ref&) noexcept = default;
    // Replaces the referenced value.
    json_ref& operator=(json value);
    json_ref& operator=(const json_ref& other);

    [[nodiscard]] const boost::json::value& value() const noexcept { return *value_; }
    [[nodiscard]] boost::json::value& value() noexcept { return *value_; }

private:
    boost::json::value* value_;
};

std::ostream& operator<<(std::ostream& os, const json& value);

extern template class json_wrapper<json>;
extern template class json_wrapper<json_ref>;
extern template class json_wrapper<json_cref>;
extern template class json_writer<json>;
extern template class json_writer<json_ref>;

} // namespace icm
