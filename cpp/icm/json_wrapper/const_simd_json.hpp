#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace icm {

namespace impl {
struct simd_document;
class parser_pool;
} // namespace impl

// A read-only JSON value inside a document parsed by the fast parser. Copies
// share the document. Accessors of the wrong kind throw icm::json_error (the
// JSON library's error type) with texts such as "INCORRECT_TYPE: The JSON
// element does not have the requested type.".
class const_simd_json {
public:
    enum class kind_type : std::uint8_t { null, boolean, int64, uint64, floating, string, array, object };

    class member_iterator;
    class element_iterator;
    template <typename It>
    struct range {
        It first;
        It last;
        It begin() const { return first; }
        It end() const { return last; }
    };

    // The process-wide empty value: an empty object.
    const_simd_json();

    [[nodiscard]] kind_type kind() const noexcept;
    [[nodiscard]] bool is_null() const noexcept { return kind() == kind_type::null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind() == kind_type::boolean; }
    [[nodiscard]] bool is_int64() const noexcept { return kind() == kind_type::int64; }
    [[nodiscard]] bool is_uint64() const noexcept { return kind() == kind_type::uint64; }
    [[nodiscard]] bool is_double() const noexcept { return kind() == kind_type::floating; }
    [[nodiscard]] bool is_integer() const noexcept { return is_int64() || is_uint64(); }
    [[nodiscard]] bool is_number() const noexcept { return is_integer() || is_double(); }
    [[nodiscard]] bool is_string() const noexcept { return kind() == kind_type::string; }
    [[nodiscard]] bool is_array() const noexcept { return kind() == kind_type::array; }
    [[nodiscard]] bool is_object() const noexcept { return kind() == kind_type::object; }
    // Null, or an object without members.
    [[nodiscard]] bool is_null_or_empty_object() const noexcept;
    // Null, or an array without elements.
    [[nodiscard]] bool is_null_or_empty_array() const noexcept;
    // Null, an empty object or an empty array.
    [[nodiscard]] bool is_null_or_empty() const noexcept;

    // True when this is an object with a member of exactly that name.
    [[nodiscard]] bool contains(std::string_view key) const noexcept;
    // The first member of that name. Not an object: INCORRECT_TYPE; no such
    // member: NO_SUCH_FIELD.
    [[nodiscard]] const_simd_json operator[](std::string_view key) const;
    // The member of that name; not an object or no such member: icm::exception
    // "Key not found".
    [[nodiscard]] const_simd_json at(std::string_view key) const;
    // The short name's member when present, otherwise the long name's; neither:
    // icm::exception "Key not found".
    [[nodiscard]] const_simd_json at(std::string_view long_key, std::string_view short_key) const;
    // The member, or nothing for a non-object or a missing member.
    [[nodiscard]] std::optional<const_simd_json> find(std::string_view key) const noexcept;
    // The member, or the fallback for a non-object or a missing member.
    [[nodiscard]] const_simd_json get_or(std::string_view key, const const_simd_json& fallback) const;
    // The member's string, or the fallback for a non-object or a missing member;
    // a member that is not a string: INCORRECT_TYPE.
    [[nodiscard]] std::string string_member_or(std::string_view key, std::string_view fallback) const;

    // Element i of an array. Not an array: INCORRECT_TYPE; past the end:
    // INDEX_OUT_OF_BOUNDS.
    [[nodiscard]] const_simd_json operator[](std::size_t i) const;
    // Elements of an array or members of an object; 0 for other kinds.
    [[nodiscard]] std::size_t size() const noexcept;
    // Elements of an array; INCORRECT_TYPE for other kinds.
    [[nodiscard]] std::size_t array_size() const;

    // The string's unescaped bytes, valid while the document lives.
    [[nodiscard]] std::string_view get_string() const;
    [[nodiscard]] std::string as_string() const { return std::string(get_string()); }
    // A signed integer, or an unsigned one up to 2^63 - 1.
    [[nodiscard]] std::int64_t get_int64() const;
    // An unsigned integer, or a signed one that is not negative.
    [[nodiscard]] std::uint64_t get_uint64() const;
    // Any number.
    [[nodiscard]] double get_double() const;
    [[nodiscard]] bool get_bool() const;
    [[nodiscard]] std::optional<bool> try_bool() const noexcept;

    // Members of an object in document order; empty for other kinds.
    [[nodiscard]] range<member_iterator> members() const;
    // Elements of an array in order; empty for other kinds.
    [[nodiscard]] range<element_iterator> elements() const;
    // The member names of an object in document order.
    [[nodiscard]] std::vector<std::string> keys() const;

    // Compact JSON text of the value.
    [[nodiscard]] std::string dump() const;

private:
    friend class impl::parser_pool;
    friend class member_iterator;
    friend class element_iterator;

    const_simd_json(std::shared_ptr<const impl::simd_document> document, const void* element) noexcept;

    std::shared_ptr<const impl::simd_document> document_;
    // A simdjson::dom::element, kept opaque to spare includers the library header.
    alignas(8) unsigned char element_[16];
};

class const_simd_json::member_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, const_simd_json>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    member_iterator() noexcept = default;
    value_type operator*() const;
    member_iterator& operator++() noexcept;
    member_iterator operator++(int) noexcept;
    friend bool operator==(const member_iterator& a, const member_iterator& b) noexcept;

private:
    friend class const_simd_json;
    std::shared_ptr<const impl::simd_document> document_;
    alignas(8) unsigned char iterator_[16] = {};
};

class const_simd_json::element_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = const_simd_json;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const_simd_json;

    element_iterator() noexcept = default;
    const_simd_json operator*() const;
    element_iterator& operator++() noexcept;
    element_iterator operator++(int) noexcept;
    friend bool operator==(const element_iterator& a, const element_iterator& b) noexcept;

private:
    friend class const_simd_json;
    std::shared_ptr<const impl::simd_document> document_;
    alignas(8) unsigned char iterator_[16] = {};
};

// Parses JSON text with the calling thread's parser pool. Text that is not one
// complete JSON value throws icm::exception "Failed to parse JSON".
const_simd_json parse_json(std::string_view text);
const_simd_json parse_json(const char* data, std::size_t length);

// Whether `text` is valid UTF-8, as the parser requires of every text it reads.
bool is_valid_utf8(std::string_view text) noexcept;

namespace impl {

// A per-thread pool of fast parsers. The text is copied into a buffer followed
// by 64 zero bytes before parsing; the parsed document is owned by the values
// made from it, so a parser goes back to the pool as soon as parsing ends.
class parser_pool {
public:
    parser_pool();
    ~parser_pool();
    parser_pool(const parser_pool&) = delete;
    parser_pool& operator=(const parser_pool&) = delete;

    // The calling thread's pool, created on first use.
    static std::shared_ptr<parser_pool> current();
    // Puts a new empty pool in the calling thread's slot, releasing the old one.
    static void reset_current();

    const_simd_json parse(std::string_view text);
    // Number of idle parsers held.
    [[nodiscard]] std::size_t idle_count() const noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace impl

} // namespace icm
