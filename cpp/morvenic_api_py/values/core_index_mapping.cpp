// `IndexMapping64`: a row selection over signed 64-bit row indices.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "icm/exception.hpp"
#include "icm/index_mapping.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_text.hpp"
#include "morvenic_api_py/module/core_module.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

using mapping = icm::index_mapping_t<long>;

// Indices do not wrap as in a Python list: with 5 rows, 0 to 4 are valid, while -1 and 5 both
// throw. pybind11 turns `std::out_of_range` into IndexError.
long position(const mapping& m, std::int64_t index)
{
    const auto n = static_cast<std::int64_t>(m.size());
    if (index < 0 || index >= n) {
        throw std::out_of_range("Index " + std::to_string(index) + " is out of range [0-" + std::to_string(n - 1) +
                                "]");
    }
    return m[static_cast<std::size_t>(index)];
}

py::tuple state_of(const mapping& m)
{
    // The pickled state is a one-element tuple of JSON text, which `from_state` reads back from
    // slot 0.
    return py::make_tuple(icm::json_value_to_string(m.to_json()));
}

// Accepts 0 to rows - 1: with 3 rows, 2 passes while 3 and -1 throw. The sign test is compiled
// only for signed types.
template <typename V>
void check_position(V position, std::size_t rows)
{
    bool below = false;
    if constexpr (std::is_signed_v<V>) {
        below = position < 0;
    }
    if (below || static_cast<std::size_t>(position) >= rows) {
        throw icm::exception("Cannot deserialize input json");
    }
}

// A chain reads first[second[i]] without a bounds check, so a state whose
// second part selects positions its first part lacks would read outside it.
// Lazy kinds are checked by their extreme positions, the others position
// by position.
template <typename V>
void check_chains(const icm::index_mapping_t<V>& m)
{
    using kind = typename icm::index_mapping_t<V>::kind_type;
    switch (m.kind()) {
    case kind::chain_kind: {
        const auto& [first, second] = m.chain_parts();
        // Both parts are checked before any position is read below, since `second` may itself hold
        // a chain.
        check_chains(first);
        check_chains(second);
        const auto n = second.size();
        // An empty second part selects nothing and has no end positions to read.
        if (n == 0) {
            break;
        }
        switch (second.kind()) {
        case kind::trivial_kind:
        case kind::slice_kind:
        case kind::single_index_kind:
        case kind::repeated_kind:
            // The two ends bound the rest: 2, 4, 6 over 6 rows throws at 6.
            check_position(second[0], first.size());
            check_position(second[n - 1], first.size());
            break;
        default:
            // Other kinds can hide a bad position between good ends, as 0, 9, 1 does over 5 rows.
            for (V position : second) {
                check_position(position, first.size());
            }
        }
        break;
    }
    // Chains can also lie beneath a cast or inside a merged part, so the check descends into both.
    case kind::cast_kind: check_chains(m.cast_source()); break;
    case kind::merged_kind:
        for (const auto& part : m.merged_parts().parts) {
            check_chains(part);
        }
        break;
    default: break;
    }
}

mapping from_state(const py::tuple& state)
{
    py::object first = state[0];
    const auto text = first.cast<std::string>();
    auto restored = mapping::from_json(icm::parse_json(text));
    // Checked before the mapping is returned, so a bad state fails while unpickling rather than at
    // a later row read.
    check_chains(restored);
    return restored;
}

} // namespace

void define_index_mapping(py::module_& core)
{
    py::class_<mapping>(core, "IndexMapping64", "Index Mapping for 64-bit integers")
        .def("__len__", &mapping::size)
        .def(py::pickle(&state_of, &from_state))
        .def("__getitem__", &position, py::arg("index"))
        .def(
            "__iter__", [](const mapping& m) { return py::make_iterator(m.begin(), m.end()); },
            // The iterator walks the mapping inside this object.
            py::keep_alive<0, 1>());
}

} // namespace morvenic_api_py::impl
