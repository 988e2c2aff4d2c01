/*
 * Parses JSON text with simdjson and reads the result through small handles, each holding a shared
 * document and the raw bytes of a simdjson element that refers into it. Text goes from parse_json
 * to the calling thread's parser_pool, which lends a parser, fills a new document and returns a
 * handle to its root. Lookups and iterators load the bytes, step through the document and wrap
 * what they find in another handle on the same document. Accessors either turn a simdjson error
 * into an exception or report it as an absent value.
 */
#include "icm/json_wrapper/const_simd_json.hpp"

#include <cstring>
#include <mutex>

#include <simdjson.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/json_error.hpp"

namespace icm {

namespace impl {

// Elements hold the address of the document inside, so it must not move once parsed; handles share
// it by pointer instead of copying it.
struct simd_document {
    simdjson::dom::document document;
};

} // namespace impl

namespace {

using element = simdjson::dom::element;
using object_iterator = simdjson::dom::object::iterator;
using array_iterator = simdjson::dom::array::iterator;

// Elements and iterators are kept as plain bytes and copied with memcpy, which is valid only for
// trivially copyable types. These checks stop the build if a simdjson release changes their size
// or that property.
static_assert(sizeof(element) == 16 && std::is_trivially_copyable_v<element>);
static_assert(sizeof(object_iterator) == 16 && std::is_trivially_copyable_v<object_iterator>);
static_assert(sizeof(array_iterator) == 16 && std::is_trivially_copyable_v<array_iterator>);

// Copies into a real T instead of casting the pointer, which avoids alignment and aliasing trouble
// with the byte storage.
template <typename T>
T load(const unsigned char* bytes) noexcept
{
    T value;
    std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
    return value;
}

template <typename T>
void store(unsigned char* bytes, const T& value) noexcept
{
    std::memcpy(bytes, static_cast<const void*>(&value), sizeof(T));
}

// The json_error thrown carries simdjson's own code, so callers can tell a wrong type from a
// missing field or an index past the end.
template <typename T>
T value_or_throw(simdjson::simdjson_result<T>&& result)
{
    T value{};
    if (auto error = std::move(result).get(value); error != simdjson::SUCCESS) {
        throw json_error(error);
    }
    return value;
}

constexpr std::size_t padding = 64;
static_assert(padding >= simdjson::SIMDJSON_PADDING);

} // namespace

// e must point to a simdjson element, as sizeof(element_) bytes are read from it, and that element
// must belong to document.
const_simd_json::const_simd_json(std::shared_ptr<const impl::simd_document> document, const void* e) noexcept
    : document_(std::move(document))
{
    std::memcpy(element_, e, sizeof(element_));
}

const_simd_json::const_simd_json()
{
    // Parsed once, on first use, and then shared by every default-constructed value. parse builds
    // its result with the other constructor, so this one does not call itself.
    static const const_simd_json empty = impl::parser_pool().parse("{}");
    *this = empty;
}

const_simd_json::kind_type const_simd_json::kind() const noexcept
{
    switch (load<element>(element_).type()) {
    case simdjson::dom::element_type::ARRAY: return kind_type::array;
    case simdjson::dom::element_type::OBJECT: return kind_type::object;
    case simdjson::dom::element_type::INT64: return kind_type::int64;
    case simdjson::dom::element_type::UINT64: return kind_type::uint64;
    case simdjson::dom::element_type::DOUBLE: return kind_type::floating;
    case simdjson::dom::element_type::STRING: return kind_type::string;
    case simdjson::dom::element_type::BOOL: return kind_type::boolean;
    case simdjson::dom::element_type::NULL_VALUE: return kind_type::null;
    }
    return kind_type::null;
}

bool const_simd_json::is_null_or_empty_object() const noexcept
{
    return is_null() || (is_object() && size() == 0);
}

bool const_simd_json::is_null_or_empty_array() const noexcept
{
    return is_null() || (is_array() && size() == 0);
}

bool const_simd_json::is_null_or_empty() const noexcept
{
    return is_null() || ((is_object() || is_array()) && size() == 0);
}

bool const_simd_json::contains(std::string_view key) const noexcept
{
    return find(key).has_value();
}

// A value that is not an object and a key that is absent both give nullopt; a member whose value
// is null is still found.
std::optional<const_simd_json> const_simd_json::find(std::string_view key) const noexcept
{
    simdjson::dom::object object;
    if (load<element>(element_).get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    element member;
    if (object.at_key(key).get(member) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return const_simd_json(document_, &member);
}

// Reports failure with simdjson's code in a json_error, whereas at() throws icm::exception for the
// same cases.
const_simd_json const_simd_json::operator[](std::string_view key) const
{
    auto object = value_or_throw(load<element>(element_).get_object());
    auto member = value_or_throw(object.at_key(key));
    return const_simd_json(document_, &member);
}

const_simd_json const_simd_json::at(std::string_view key) const
{
    auto member = find(key);
    if (!member) {
        throw icm::exception("Key not found");
    }
    return *std::move(member);
}

const_simd_json const_simd_json::at(std::string_view long_key, std::string_view short_key) const
{
    // The short key wins when both are present; only if it is absent is the long one tried, and
    // that lookup throws when it fails too.
    if (auto member = find(short_key)) {
        return *std::move(member);
    }
    return at(long_key);
}

const_simd_json const_simd_json::get_or(std::string_view key, const const_simd_json& fallback) const
{
    auto member = find(key);
    // The fallback covers only an absent member: one that is present but null is returned as it
    // is.
    return member ? *std::move(member) : fallback;
}

std::string const_simd_json::string_member_or(std::string_view key, std::string_view fallback) const
{
    auto member = find(key);
    return member ? member->as_string() : std::string(fallback);
}

const_simd_json const_simd_json::operator[](std::size_t i) const
{
    auto array = value_or_throw(load<element>(element_).get_array());
    // simdjson reaches element i by walking from the start, so a loop over all indices takes
    // quadratic time; elements() visits them in one pass.
    auto value = value_or_throw(array.at(i));
    return const_simd_json(document_, &value);
}

std::size_t const_simd_json::size() const noexcept
{
    const auto e = load<element>(element_);
    simdjson::dom::array array;
    if (e.get_array().get(array) == simdjson::SUCCESS) {
        return array.size();
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) == simdjson::SUCCESS) {
        return object.size();
    }
    return 0;
}

std::size_t const_simd_json::array_size() const
{
    return value_or_throw(load<element>(element_).get_array()).size();
}

std::string_view const_simd_json::get_string() const
{
    // The characters live in the document, so the view must not outlive the last handle that
    // shares it.
    return value_or_throw(load<element>(element_).get_string());
}

std::int64_t const_simd_json::get_int64() const
{
    return value_or_throw(load<element>(element_).get_int64());
}

std::uint64_t const_simd_json::get_uint64() const
{
    return value_or_throw(load<element>(element_).get_uint64());
}

double const_simd_json::get_double() const
{
    // simdjson converts integers here as well, so 3 reads as 3.0, while get_int64 refuses a number
    // stored as floating point.
    return value_or_throw(load<element>(element_).get_double());
}

bool const_simd_json::get_bool() const
{
    return value_or_throw(load<element>(element_).get_bool());
}

std::optional<bool> const_simd_json::try_bool() const noexcept
{
    bool value = false;
    if (load<element>(element_).get_bool().get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return value;
}

const_simd_json::range<const_simd_json::member_iterator> const_simd_json::members() const
{
    member_iterator first;
    member_iterator last;
    simdjson::dom::object object;
    // For any other kind both iterators stay default-constructed and hold no document.
    if (load<element>(element_).get_object().get(object) == simdjson::SUCCESS) {
        first.document_ = document_;
        last.document_ = document_;
        store(first.iterator_, object.begin());
        store(last.iterator_, object.end());
    }
    return {first, last};
}

const_simd_json::range<const_simd_json::element_iterator> const_simd_json::elements() const
{
    element_iterator first;
    element_iterator last;
    simdjson::dom::array array;
    if (load<element>(element_).get_array().get(array) == simdjson::SUCCESS) {
        first.document_ = document_;
        last.document_ = document_;
        store(first.iterator_, array.begin());
        store(last.iterator_, array.end());
    }
    return {first, last};
}

std::vector<std::string> const_simd_json::keys() const
{
    std::vector<std::string> result;
    for (const auto& [name, value] : members()) {
        result.emplace_back(name);
    }
    return result;
}

std::string const_simd_json::dump() const
{
    return simdjson::to_string(load<element>(element_));
}

const_simd_json::member_iterator::value_type const_simd_json::member_iterator::operator*() const
{
    const auto it = load<object_iterator>(iterator_);
    const element value = it.value();
    // Each member handle shares the document, so it stays usable after the iterator is gone.
    return {it.key(), const_simd_json(document_, &value)};
}

const_simd_json::member_iterator& const_simd_json::member_iterator::operator++() noexcept
{
    auto it = load<object_iterator>(iterator_);
    ++it;
    store(iterator_, it);
    return *this;
}

const_simd_json::member_iterator const_simd_json::member_iterator::operator++(int) noexcept
{
    auto copy = *this;
    ++*this;
    return copy;
}

bool operator==(const const_simd_json::member_iterator& a, const const_simd_json::member_iterator& b) noexcept
{
    // The bytes hold the document's address and the position in it, so iterators over different
    // documents compare unequal even at the same position.
    return std::memcmp(a.iterator_, b.iterator_, sizeof(a.iterator_)) == 0;
}

const_simd_json const_simd_json::element_iterator::operator*() const
{
    const element value = *load<array_iterator>(iterator_);
    return const_simd_json(document_, &value);
}

const_simd_json::element_iterator& const_simd_json::element_iterator::operator++() noexcept
{
    auto it = load<array_iterator>(iterator_);
    ++it;
    store(iterator_, it);
    return *this;
}

const_simd_json::element_iterator const_simd_json::element_iterator::operator++(int) noexcept
{
    auto copy = *this;
    ++*this;
    return copy;
}

bool operator==(const const_simd_json::element_iterator& a, const const_simd_json::element_iterator& b) noexcept
{
    return std::memcmp(a.iterator_, b.iterator_, sizeof(a.iterator_)) == 0;
}

const_simd_json parse_json(std::string_view text)
{
    return impl::parser_pool::current()->parse(text);
}

const_simd_json parse_json(const char* data, std::size_t length)
{
    return parse_json(std::string_view(data, length));
}

bool is_valid_utf8(std::string_view text) noexcept
{
    return simdjson::validate_utf8(text.data(), text.size());
}

namespace impl {

// Idle parsers keep the buffers they have grown, so reusing one spares later parses those
// allocations. The mutex guards the list, since current() gives out shared ownership and another
// thread may hold the same pool.
struct parser_pool::state {
    std::mutex mutex;
    std::vector<std::unique_ptr<simdjson::dom::parser>> idle;
};

namespace {

thread_local std::shared_ptr<parser_pool> current_pool;

} // namespace

parser_pool::parser_pool() : state_(std::make_unique<state>()) {}

// Defined here, where state is a complete type, as unique_ptr needs that to delete it.
parser_pool::~parser_pool() = default;

std::shared_ptr<parser_pool> parser_pool::current()
{
    if (!current_pool) {
        current_pool = std::make_shared<parser_pool>();
    }
    return current_pool;
}

// Affects the calling thread only. Whoever still holds the old pool can go on using it, and
// documents already parsed do not depend on it.
void parser_pool::reset_current()
{
    current_pool = std::make_shared<parser_pool>();
}

std::size_t parser_pool::idle_count() const noexcept
{
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

const_simd_json parser_pool::parse(std::string_view text)
{
    std::unique_ptr<simdjson::dom::parser> parser;
    {
        std::lock_guard lock(state_->mutex);
        // The lock covers only taking and returning a parser, not the parse itself. Two parses at
        // once on one pool thus each get their own parser, and both end up idle afterwards.
        if (!state_->idle.empty()) {
            parser = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
    }
    if (!parser) {
        parser = std::make_unique<simdjson::dom::parser>();
    }

    // The parser reads up to its padding past the end of the text.
    auto buffer = std::make_unique<char[]>(text.size() + padding);
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) {
        std::memcpy(buffer.get(), text.data(), text.size());
    }
    std::memset(buffer.get() + text.size(), 0, padding);

    auto document = std::make_shared<simd_document>();
    element root;
    // The final false tells simdjson not to copy the input, since the buffer already has its
    // padding. The document keeps its own strings and numbers, so the buffer can be freed on
    // return.
    const auto error =
        parser
            ->parse_into_document(document->document, reinterpret_cast<const std::uint8_t*>(buffer.get()), text.size(),
                                  false)
            .get(root);
    {
        // The parser goes back before the error is checked, so a failed parse does not cost the
        // pool a parser.
        std::lock_guard lock(state_->mutex);
        state_->idle.push_back(std::move(parser));
    }
    if (error != simdjson::SUCCESS) {
        throw icm::exception("Failed to parse JSON");
    }
    return const_simd_json(std::move(document), &root);
}

} // namespace impl

} // namespace icm
