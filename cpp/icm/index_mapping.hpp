#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "icm/vector.hpp"

namespace icm {

class json;
class const_simd_json;

template <typename V>
class index_mapping_t;

namespace impl {

// The index type of the other width with the same signedness.
template <typename V>
struct partner_index;
template <>
struct partner_index<int> {
    using type = long;
};
template <>
struct partner_index<long> {
    using type = int;
};
template <>
struct partner_index<unsigned int> {
    using type = unsigned long;
};
template <>
struct partner_index<unsigned long> {
    using type = unsigned int;
};

} // namespace impl

// A selection of row indices: all rows below n, a slice, an explicit list, one
// selection taken through another, one row repeated, or several selections one
// after another. Bulky payloads are shared and immutable, so copies are cheap.
template <typename V>
class index_mapping_t {
public:
    using value_type = V;
    using partner_type = index_mapping_t<typename impl::partner_index<V>::type>;
    using list_type = icm::vector<V>;

    enum kind_type : std::uint8_t {
        empty_kind = 0,
        trivial_kind = 1,
        slice_kind = 2,
        list_kind = 3,
        chain_kind = 4,
        single_index_kind = 5,
        cast_kind = 6,
        repeated_kind = 7,
        merged_kind = 8,
    };

    struct chain_pair {
        index_mapping_t first;
        index_mapping_t second;
    };

    // Parts concatenated in order; offsets[k] is the total size of parts 0..k-1.
    // `ascending`: the maker knows that the entries ascend through all parts
    // (a filter's rows found chunk by chunk), so readers need not check it.
    struct merged_index_mapping {
        icm::vector<index_mapping_t> parts;
        icm::vector<std::size_t> offsets;
        bool ascending = false;
    };

    class iterator;
    using const_iterator = iterator;

    // The empty mapping.
    index_mapping_t() noexcept = default;

    static index_mapping_t trivial(V n) noexcept;
    // start, start + step, ... A zero step selects nothing.
    static index_mapping_t slice(V start, V stop, V step) noexcept;
    static index_mapping_t list(list_type values);
    static index_mapping_t list(std::shared_ptr<const list_type> values) noexcept;
    // Element i is first[second[i]].
    static index_mapping_t chain(index_mapping_t first, index_mapping_t second);
    static index_mapping_t single_index(V value) noexcept;
    static index_mapping_t cast(partner_type other);
    static index_mapping_t repeated(V value, V count) noexcept;
    // No parts gives the empty mapping. `ascending` records that the entries
    // ascend through all parts; only a maker that knows it passes true.
    static index_mapping_t merged(icm::vector<index_mapping_t> parts, bool ascending = false);

    [[nodiscard]] kind_type kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_empty_kind() const noexcept { return kind_ == empty_kind; }

    // Number of selected indices.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // Row index at position i; i must be below size().
    [[nodiscard]] V operator[](std::size_t i) const noexcept;
    // All elements in order.
    [[nodiscard]] list_type materialize() const;

    [[nodiscard]] iterator begin() const;
    [[nodiscard]] iterator end() const;

    // Payload accessors; each is meaningful only for its kind.
    [[nodiscard]] V trivial_size() const noexcept { return a_; }
    [[nodiscard]] V slice_start() const noexcept { return a_; }
    [[nodiscard]] V slice_stop() const noexcept { return b_; }
    [[nodiscard]] V slice_step() const noexcept { return c_; }
    [[nodiscard]] V single_value() const noexcept { return a_; }
    [[nodiscard]] V repeated_value() const noexcept { return a_; }
    [[nodiscard]] V repeated_count() const noexcept { return b_; }
    [[nodiscard]] const list_type& list_values() const noexcept;
    [[nodiscard]] const chain_pair& chain_parts() const noexcept;
    [[nodiscard]] const partner_type& cast_source() const noexcept;
    [[nodiscard]] const merged_index_mapping& merged_parts() const noexcept;

    // {"type": name, "data": payload}.
    [[nodiscard]] json to_json() const;
    // Throws icm::exception "Cannot deserialize input json" without "type",
    // "Type {} is not known" for an unknown type.
    static index_mapping_t from_json(const const_simd_json& value);

    // Name of a kind in the JSON form ("empty", "trivial", ...).
    static const char* kind_name(kind_type kind) noexcept;

private:
    kind_type kind_ = empty_kind;
    V a_ = 0;
    V b_ = 0;
    V c_ = 0;
    std::shared_ptr<const void> shared_;
};

// Forward iterator over the selected indices.
template <typename V>
class index_mapping_t<V>::iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = V;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = V;

    iterator() noexcept;
    iterator(const iterator& other);
    iterator(iterator&& other) noexcept;
    iterator& operator=(const iterator& other);
    iterator& operator=(iterator&& other) noexcept;
    ~iterator();

    V operator*() const noexcept;
    iterator& operator++() noexcept;
    iterator operator++(int);

    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.equals(b); }

private:
    friend class index_mapping_t;
    struct node;
    enum form_type : std::uint8_t { position_form, pointer_form, node_form };

    bool equals(const iterator& other) const noexcept;

    form_type form_ = position_form;
    const index_mapping_t* mapping_ = nullptr;
    std::size_t position_ = 0;
    const V* pointer_ = nullptr;
    std::unique_ptr<node> node_;
};

extern template class index_mapping_t<int>;
extern template class index_mapping_t<long>;
extern template class index_mapping_t<unsigned int>;
extern template class index_mapping_t<unsigned long>;

using index_mapping = index_mapping_t<long>;

} // namespace icm
