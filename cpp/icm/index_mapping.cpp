/*
 * Represents a sequence of indices in one of several kinds, either computed from a few numbers or
 * backed by a shared constant record: a list, a pair of mappings, a mapping of the partner type or
 * a series of parts. The factories set the kind together with the fields it uses; size, element
 * access, copying out and iteration then switch on the kind and recurse into nested mappings. JSON
 * output and input follow the same nesting, tied together by the names from kind_name. A new kind
 * therefore has to be added to each of these switches and to the reader.
 */
#include "icm/index_mapping.hpp"

#include <algorithm>
#include <string>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace icm {

namespace {

// Number of values start, start + step, ... before stop (counting down for a
// negative step); a zero step selects nothing.
template <typename V>
std::size_t slice_size(V start, V stop, V step) noexcept
{
    // Returning here also keeps a zero step away from the divisions below.
    if (step == 0) {
        return 0;
    }
    if constexpr (std::is_signed_v<V>) {
        // Widened to 64 bits, so the difference of two distant int values does not overflow.
        const std::int64_t d = static_cast<std::int64_t>(stop) - static_cast<std::int64_t>(start);
        const std::int64_t s = step;
        // A step that points away from stop selects nothing.
        if ((d > 0) != (s > 0) || d == 0) {
            return 0;
        }
        // Rounds up when the last stride falls short of stop: start 10, stop 3, step -3 gives d =
        // -7, quotient 2 and a remainder, so 3 values: 10, 7 and 4.
        return static_cast<std::size_t>(d / s + (d % s != 0 ? 1 : 0));
    } else {
        // Must come before the subtraction, which would wrap for unsigned values when stop is
        // below start.
        if (stop <= start) {
            return 0;
        }
        const V d = stop - start;
        return static_cast<std::size_t>(d / step + (d % step != 0 ? 1 : 0));
    }
}

} // namespace

// Stands for 0, 1, ... n - 1 without storing them; element access returns the position itself.
template <typename V>
index_mapping_t<V> index_mapping_t<V>::trivial(V n) noexcept
{
    index_mapping_t m;
    m.kind_ = trivial_kind;
    m.a_ = n;
    return m;
}

template <typename V>
index_mapping_t<V> index_mapping_t<V>::slice(V start, V stop, V step) noexcept
{
    index_mapping_t m;
    m.kind_ = slice_kind;
    m.a_ = start;
    m.b_ = stop;
    m.c_ = step;
    return m;
}

template <typename V>
index_mapping_t<V> index_mapping_t<V>::list(list_type values)
{
    return list(std::make_shared<const list_type>(std::move(values)));
}

// Takes over a list that is already shared, without copying its values. The pointer must not be
// null, since list_values dereferences it unchecked.
template <typename V>
index_mapping_t<V> index_mapping_t<V>::list(std::shared_ptr<const list_type> values) noexcept
{
    index_mapping_t m;
    m.kind_ = list_kind;
    m.shared_ = std::move(values);
    return m;
}

// Composes two mappings so that position i yields first[second[i]]. With first the slice 10, 12,
// 14, 16 and second the list 3, 0, the chain reads 16, 10. The values of second must be valid
// positions in first.
template <typename V>
index_mapping_t<V> index_mapping_t<V>::chain(index_mapping_t first, index_mapping_t second)
{
    index_mapping_t m;
    m.kind_ = chain_kind;
    m.shared_ = std::make_shared<const chain_pair>(chain_pair{std::move(first), std::move(second)});
    return m;
}

template <typename V>
index_mapping_t<V> index_mapping_t<V>::single_index(V value) noexcept
{
    index_mapping_t m;
    m.kind_ = single_index_kind;
    m.a_ = value;
    return m;
}

// Wraps a mapping of the partner index type; its values are converted one at a time when they are
// read.
template <typename V>
index_mapping_t<V> index_mapping_t<V>::cast(partner_type other)
{
    index_mapping_t m;
    m.kind_ = cast_kind;
    m.shared_ = std::make_shared<const partner_type>(std::move(other));
    return m;
}

template <typename V>
index_mapping_t<V> index_mapping_t<V>::repeated(V value, V count) noexcept
{
    index_mapping_t m;
    m.kind_ = repeated_kind;
    m.a_ = value;
    m.b_ = count;
    return m;
}

// Concatenates the parts in order and records the position at which each one starts, which lets
// element access find a part by binary search. Parts of sizes 2, 0 and 3 get the offsets 0, 2, 2.
template <typename V>
index_mapping_t<V> index_mapping_t<V>::merged(icm::vector<index_mapping_t> parts, bool ascending)
{
    // A merged record therefore has at least one part, which size(), begin() and end() rely on
    // when they take the last or first part.
    if (parts.empty()) {
        return {};
    }
    auto record = std::make_shared<merged_index_mapping>();
    record->offsets.reserve(parts.size());
    std::size_t offset = 0;
    for (const auto& part : parts) {
        record->offsets.push_back(offset);
        offset += part.size();
    }
    // Moved only now, because the loop above still reads the size of each part.
    record->parts = std::move(parts);
    record->ascending = ascending;
    index_mapping_t m;
    m.kind_ = merged_kind;
    m.shared_ = std::shared_ptr<const merged_index_mapping>(std::move(record));
    return m;
}

// The stored pointer carries no type, so the kind alone tells what it points to. This accessor and
// the three below check nothing and may be called only for their own kind.
template <typename V>
const typename index_mapping_t<V>::list_type& index_mapping_t<V>::list_values() const noexcept
{
    return *static_cast<const list_type*>(shared_.get());
}

template <typename V>
const typename index_mapping_t<V>::chain_pair& index_mapping_t<V>::chain_parts() const noexcept
{
    return *static_cast<const chain_pair*>(shared_.get());
}

template <typename V>
const typename index_mapping_t<V>::partner_type& index_mapping_t<V>::cast_source() const noexcept
{
    return *static_cast<const partner_type*>(shared_.get());
}

template <typename V>
const typename index_mapping_t<V>::merged_index_mapping& index_mapping_t<V>::merged_parts() const noexcept
{
    return *static_cast<const merged_index_mapping*>(shared_.get());
}

template <typename V>
std::size_t index_mapping_t<V>::size() const noexcept
{
    switch (kind_) {
    // A negative count gives 0 here instead of turning into a huge unsigned size.
    case trivial_kind: return a_ > 0 ? static_cast<std::size_t>(a_) : 0;
    case slice_kind: return slice_size(a_, b_, c_);
    case list_kind: return list_values().size();
    // The second mapping picks the positions, so it alone sets the length.
    case chain_kind: return chain_parts().second.size();
    case single_index_kind: return 1;
    case cast_kind: return cast_source().size();
    case repeated_kind: return b_ > 0 ? static_cast<std::size_t>(b_) : 0;
    case merged_kind: {
        const auto& record = merged_parts();
        // Offsets 0, 2, 2 with a last part of 3 values give 2 + 3 = 5, without a walk over the
        // parts.
        return record.offsets.back() + record.parts.back().size();
    }
    default: return 0;
    }
}

// Does no range check: i must be below size(). For a trivial or slice mapping a larger i yields a
// number outside the sequence, and for a list it reads past the end.
template <typename V>
V index_mapping_t<V>::operator[](std::size_t i) const noexcept
{
    switch (kind_) {
    case trivial_kind: return static_cast<V>(i);
    case slice_kind: {
        using wide = std::conditional_t<std::is_signed_v<V>, std::int64_t, std::uint64_t>;
        // Multiplies at 64 bits and narrows only the result; start 10, step -3 and i = 2 give 4.
        return static_cast<V>(static_cast<wide>(a_) + static_cast<wide>(i) * static_cast<wide>(c_));
    }
    case list_kind: return list_values()[i];
    case chain_kind: {
        const auto& pair = chain_parts();
        return pair.first[static_cast<std::size_t>(pair.second[i])];
    }
    case single_index_kind:
    case repeated_kind: return a_;
    case cast_kind: return static_cast<V>(cast_source()[i]);
    case merged_kind: {
        const auto& record = merged_parts();
        // Finds the first offset above i and steps back one. With offsets 0, 2, 2 and i = 2 the
        // search runs to the end and k becomes 2, passing over the empty part 1 that shares the
        // offset; i - 2 = 0 is then the position inside part 2.
        const auto it = std::upper_bound(record.offsets.begin(), record.offsets.end(), i);
        const auto k = static_cast<std::size_t>(it - record.offsets.begin()) - 1;
        return record.parts[k][i - record.offsets[k]];
    }
    default: return 0;
    }
}

template <typename V>
typename index_mapping_t<V>::list_type index_mapping_t<V>::materialize() const
{
    list_type result;
    switch (kind_) {
    case list_kind: return list_values();
    case cast_kind: {
        const auto& source = cast_source();
        const std::size_t n = source.size();
        result.reserve(n);
        for (auto value : source) {
            result.push_back(static_cast<V>(value));
        }
        return result;
    }
    case merged_kind: {
        const auto& record = merged_parts();
        result.reserve(size());
        for (const auto& part : record.parts) {
            // Each part is copied out by the method for its own kind, which avoids a binary search
            // for every element.
            auto values = part.materialize();
            result.insert(result.end(), values.begin(), values.end());
        }
        return result;
    }
    default: {
        // Every other kind is evaluated position by position; a slice with a
        // negative step counts down, as element access does.
        const std::size_t n = size();
        result.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            result.push_back((*this)[i]);
        }
        return result;
    }
    }
}

// The state for walking a merged mapping. It lives behind a pointer because an iterator cannot
// contain another iterator of its own type by value.
template <typename V>
struct index_mapping_t<V>::iterator::node {
    // Not owned: the merged mapping must keep this record alive while the iterator is in use.
    const merged_index_mapping* record;
    std::size_t part;
    iterator nested;
};

// Copies the node as well, and through it any nested nodes, so that advancing one iterator does
// not move the other.
template <typename V>
index_mapping_t<V>::iterator::iterator(const iterator& other)
    : form_(other.form_)
    , mapping_(other.mapping_)
    , position_(other.position_)
    , pointer_(other.pointer_)
    , node_(other.node_ ? std::make_unique<node>(*other.node_) : nullptr)
{
}

template <typename V>
typename index_mapping_t<V>::iterator& index_mapping_t<V>::iterator::operator=(const iterator& other)
{
    if (this != &other) {
        // Copying first and moving afterwards leaves this iterator unchanged if the allocation of
        // a node throws.
        iterator copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <typename V>
index_mapping_t<V>::iterator::~iterator() = default;

// Defined here, where the node type is complete.
template <typename V>
index_mapping_t<V>::iterator::iterator() noexcept = default;

template <typename V>
index_mapping_t<V>::iterator::iterator(iterator&& other) noexcept = default;

template <typename V>
typename index_mapping_t<V>::iterator& index_mapping_t<V>::iterator::operator=(iterator&& other) noexcept = default;

template <typename V>
V index_mapping_t<V>::iterator::operator*() const noexcept
{
    switch (form_) {
    case pointer_form: return *pointer_;
    case node_form: return *node_->nested;
    default: return (*mapping_)[position_];
    }
}

template <typename V>
typename index_mapping_t<V>::iterator& index_mapping_t<V>::iterator::operator++() noexcept
{
    switch (form_) {
    case pointer_form: ++pointer_; break;
    case node_form: {
        auto& n = *node_;
        ++n.nested;
        // Moves on to the next part that has values but never beyond the last part. Running off
        // the last part thus leaves the iterator at that part's end, which is exactly what end()
        // builds. With part sizes 2, 0 and 3, the step after the second value lands at the start
        // of part 2.
        while (n.part + 1 < n.record->parts.size() && n.nested == n.record->parts[n.part].end()) {
            ++n.part;
            n.nested = n.record->parts[n.part].begin();
        }
        break;
    }
    default: ++position_; break;
    }
    return *this;
}

template <typename V>
typename index_mapping_t<V>::iterator index_mapping_t<V>::iterator::operator++(int)
{
    // For a merged mapping this copy allocates a node, so the prefix form is cheaper in loops.
    iterator copy(*this);
    ++*this;
    return copy;
}

template <typename V>
bool index_mapping_t<V>::iterator::equals(const iterator& other) const noexcept
{
    if (form_ != other.form_) {
        return false;
    }
    switch (form_) {
    case pointer_form: return pointer_ == other.pointer_;
    case node_form:
        // A moved-from iterator can be left without a node; two such iterators compare equal.
        if (!node_ || !other.node_) {
            return node_ == other.node_;
        }
        return node_->part == other.node_->part && node_->nested == other.node_->nested;
    // The mappings themselves are not compared, so the result has meaning only for iterators of
    // the same mapping.
    default: return position_ == other.position_;
    }
}

template <typename V>
typename index_mapping_t<V>::iterator index_mapping_t<V>::begin() const
{
    iterator it;
    if (kind_ == list_kind) {
        it.form_ = iterator::pointer_form;
        it.pointer_ = list_values().data();
    } else if (kind_ == merged_kind) {
        const auto& record = merged_parts();
        std::size_t part = 0;
        // Skips leading empty parts but stops at the last one, as operator++ does. When all parts
        // are empty, the result is the begin of the last part, which equals end().
        while (part + 1 < record.parts.size() && record.parts[part].empty()) {
            ++part;
        }
        it.form_ = iterator::node_form;
        it.node_ = std::make_unique<typename iterator::node>(
            typename iterator::node{&record, part, record.parts[part].begin()});
    } else {
        // Keeps the address of this mapping, so the mapping must neither move nor be destroyed
        // while the iterator is in use.
        it.mapping_ = this;
        it.position_ = 0;
    }
    return it;
}

template <typename V>
typename index_mapping_t<V>::iterator index_mapping_t<V>::end() const
{
    iterator it;
    if (kind_ == list_kind) {
        it.form_ = iterator::pointer_form;
        it.pointer_ = list_values().data() + list_values().size();
    } else if (kind_ == merged_kind) {
        const auto& record = merged_parts();
        const std::size_t last = record.parts.size() - 1;
        it.form_ = iterator::node_form;
        it.node_ =
            std::make_unique<typename iterator::node>(typename iterator::node{&record, last, record.parts[last].end()});
    } else {
        it.mapping_ = this;
        it.position_ = size();
    }
    return it;
}

// These names are written to JSON and compared literally in mapping_from_json; a change here has
// to be made there too.
template <typename V>
const char* index_mapping_t<V>::kind_name(kind_type kind) noexcept
{
    switch (kind) {
    case trivial_kind: return "trivial";
    case slice_kind: return "slice";
    case list_kind: return "list";
    case chain_kind: return "chain";
    case single_index_kind: return "single_index";
    case cast_kind: return "cast";
    case repeated_kind: return "repeated";
    case merged_kind: return "merged";
    default: return "empty";
    }
}

namespace impl {

// Declared ahead because this function and mapping_data_to_json call each other for nested
// mappings.
template <typename V>
json mapping_to_json(const index_mapping_t<V>& m);

// Indices are written as 64-bit JSON integers whatever their width.
template <typename V>
json number(V value)
{
    if constexpr (std::is_signed_v<V>) {
        return json(static_cast<std::int64_t>(value));
    } else {
        return json(static_cast<std::uint64_t>(value));
    }
}

template <typename V>
json mapping_data_to_json(const index_mapping_t<V>& m)
{
    using mapping = index_mapping_t<V>;
    switch (m.kind()) {
    case mapping::trivial_kind: return number(m.trivial_size());
    case mapping::slice_kind:
        return json::array({number(m.slice_start()), number(m.slice_stop()), number(m.slice_step())});
    case mapping::list_kind: {
        json result = json::array();
        // Appends to the underlying array directly, which allows the space to be reserved once for
        // the whole list.
        auto& array = result.value().get_array();
        array.reserve(m.list_values().size());
        for (V value : m.list_values()) {
            array.push_back(std::move(number(value).value()));
        }
        return result;
    }
    case mapping::chain_kind:
        return json::object(
            {{"first", mapping_to_json(m.chain_parts().first)}, {"second", mapping_to_json(m.chain_parts().second)}});
    case mapping::single_index_kind: return number(m.single_value());
    case mapping::cast_kind: return mapping_to_json(m.cast_source());
    case mapping::repeated_kind: return json::array({number(m.repeated_value()), number(m.repeated_count())});
    case mapping::merged_kind: {
        json result = json::array();
        for (const auto& part : m.merged_parts().parts) {
            result.push_back(mapping_to_json(part));
        }
        return result;
    }
    default: return json();
    }
}

// Writes an object with the kind's name and its data: a slice from 10 to 3 by -3 becomes type
// "slice" with data [10, 3, -3].
template <typename V>
json mapping_to_json(const index_mapping_t<V>& m)
{
    json result = json::object();
    result.set("type", json(index_mapping_t<V>::kind_name(m.kind())));
    // An empty mapping gets no data member, and the reader turns missing data back into a default
    // mapping.
    if (m.kind() != index_mapping_t<V>::empty_kind) {
        result.set("data", mapping_data_to_json(m));
    }
    return result;
}

// Rebuilds a mapping from the form mapping_to_json writes, calling itself for the mappings nested
// in a chain, cast or merged one.
template <typename V>
index_mapping_t<V> mapping_from_json(const const_simd_json& value)
{
    using mapping = index_mapping_t<V>;
    if (!value.contains("type")) {
        throw icm::exception("Cannot deserialize input json");
    }
    const auto data_member = value.find("data");
    // Tested before the type is looked at, so an object without data gives a default mapping
    // whatever its type says.
    if (!data_member || data_member->is_null_or_empty_object()) {
        return {};
    }
    const const_simd_json& data = *data_member;
    const std::string_view type = value["type"].get_string();
    const auto as_v = [](const const_simd_json& number) {
        if constexpr (std::is_signed_v<V>) {
            return static_cast<V>(number.get_int64());
        } else {
            return static_cast<V>(number.get_uint64());
        }
    };

    if (type == "chain") {
        auto first = mapping_from_json<V>(data["first"]);
        auto second = mapping_from_json<V>(data["second"]);
        // A chain with an empty half collapses to the other half, so no chain is built around an
        // empty mapping here.
        if (first.is_empty_kind()) {
            return second;
        }
        if (second.is_empty_kind()) {
            return first;
        }
        return mapping::chain(std::move(first), std::move(second));
    }
    if (type == "list") {
        typename mapping::list_type values;
        // Data that is not an array gives a list mapping with no values rather than an error.
        if (data.is_array()) {
            values.reserve(data.size());
            for (const auto& element : data.elements()) {
                values.push_back(as_v(element));
            }
        }
        return mapping::list(std::move(values));
    }
    if (type == "slice") {
        V start = 0;
        V stop = 0;
        V step = 0;
        // Data of another shape leaves step at 0 and is rejected by the test below.
        if (data.is_array() && data.size() == 3) {
            start = as_v(data[std::size_t{0}]);
            stop = as_v(data[std::size_t{1}]);
            step = as_v(data[std::size_t{2}]);
        }
        // A slice needs a step: without one it has no size.
        if (step == 0) {
            throw icm::exception("Cannot deserialize input json");
        }
        return mapping::slice(start, stop, step);
    }
    if (type == "single_index") {
        return mapping::single_index(as_v(data));
    }
    if (type == "trivial") {
        return mapping::trivial(as_v(data));
    }
    if (type == "cast") {
        // The nested mapping is read with the partner type, matching what the writer took from
        // cast_source().
        return mapping::cast(mapping_from_json<typename partner_index<V>::type>(data));
    }
    if (type == "repeated") {
        V repeated_value = 0;
        V count = 0;
        // Data of another shape leaves the count at 0, which gives a mapping of size 0.
        if (data.is_array() && data.size() == 2) {
            repeated_value = as_v(data[std::size_t{0}]);
            count = as_v(data[std::size_t{1}]);
        }
        return mapping::repeated(repeated_value, count);
    }
    if (type == "merged") {
        icm::vector<mapping> parts;
        parts.reserve(data.array_size());
        for (const auto& element : data.elements()) {
            parts.push_back(mapping_from_json<V>(element));
        }
        // The offsets are not part of the JSON; merged() computes them again from the part sizes,
        // and an empty array becomes a default mapping.
        return mapping::merged(std::move(parts));
    }
    // Reached only when data is present, so the type "empty" with real data also ends here.
    throw icm::exception("Type " + std::string(type) + " is not known");
}

} // namespace impl

template <typename V>
json index_mapping_t<V>::to_json() const
{
    return impl::mapping_to_json(*this);
}

template <typename V>
index_mapping_t<V> index_mapping_t<V>::from_json(const const_simd_json& value)
{
    return impl::mapping_from_json<V>(value);
}

// The member templates are defined in this source file, so other sources can link only against the
// index types instantiated here.
template class index_mapping_t<int>;
template class index_mapping_t<long>;
template class index_mapping_t<unsigned int>;
template class index_mapping_t<unsigned long>;

} // namespace icm
