/*
 * Defines the Python classes that describe an index: two enums, one class per category of column,
 * and `Index`, which can hold any of the categories. Enums come first because the constructors of
 * the categories take their members. `Index` comes last, since its constructors take category
 * objects and the implicit conversions at the end rely on both sides being registered. After that,
 * a bound function that takes an `Index` also accepts a bare category object.
 */
#include "morvenic_api_py/types/index_classes.hpp"

#include <optional>
#include <string>
#include <variant>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "morvenic_core/index_categories.hpp"

namespace py = pybind11;

namespace morvenic_api_py::types {

namespace {

using kind = morvenic_core::morvenic_index_type::type;
using quantization = morvenic_core::embedding_index_type::quantization_type;
using morvenic_core::index_type;

// Copies an enum's members into the submodule, so `types.BM25` names the
// same object as `types.IndexType.BM25`.
void export_members(py::module_& types_module, const py::object& enum_class)
{
    // The dict takes its own reference, so it stays alive through the loop after the temporary
    // attribute is gone. Members are read at this moment, so call this only after the last `value`
    // call on the enum.
    for (const auto item : py::reinterpret_borrow<py::dict>(enum_class.attr("__members__"))) {
        types_module.attr(item.first) = item.second;
    }
}

// A category class holding a required kind, printed as the kind's name and
// equal to objects of its own class with the same kind.
template <typename Index>
py::class_<Index> define_kind_class(py::module_& types_module, const char* name)
{
    py::class_<Index> cls(types_module, name);
    // Equality is bound as an operator between two objects of the same class. Comparing a
    // `TextIndex` with a `JsonIndex` therefore finds no overload, and Python falls back to its
    // default and gives False, even when both hold the same kind.
    cls.def("__str__",
            [](const Index& index) { return std::string(morvenic_core::morvenic_index_type::to_string(index.kind)); })
        .def(py::self == py::self);
    // The class handle is returned so that the caller can add constructors, which differ between
    // categories.
    return cls;
}

// One constructor of `Index` for one category. The implicit conversion of that category calls this
// constructor, so a category needs both registrations to be accepted where an `Index` is expected.
template <typename Index>
void add_index_overload(py::class_<index_type>& cls)
{
    cls.def(py::init([](const Index& index) { return index.to_index_type(); }), py::arg("index_type"));
}

} // namespace

void define_index_classes(py::module_& types_module)
{
    py::enum_<kind> index_kinds(types_module, "IndexType");
    // `kind::none` gets no Python member, so scripts cannot name it; `UniqueIndex()` without an
    // argument is one way to obtain an object that holds it.
    index_kinds.value("Inverted", kind::inverted_index)
        .value("BM25", kind::bm25)
        .value("Exact", kind::exact_text)
        .value("PooledQuantized", kind::pooled_quantized)
        .value("Clustered", kind::clustered)
        .value("ClusteredQuantized", kind::clustered_quantized)
        .value("Unique", kind::unique);
    export_members(types_module, index_kinds);

    // The constructors store the given kind as it is, with no check here that it suits the
    // category.
    define_kind_class<morvenic_core::text_index_type>(types_module, "TextIndex")
        .def(py::init([](kind k) { return morvenic_core::text_index_type{k}; }), py::arg("type"));
    define_kind_class<morvenic_core::json_index_type>(types_module, "JsonIndex")
        .def(py::init([](kind k) { return morvenic_core::json_index_type{k}; }), py::arg("type"));
    define_kind_class<morvenic_core::numeric_index_type>(types_module, "NumericIndex")
        .def(py::init([](kind k) { return morvenic_core::numeric_index_type{k}; }), py::arg("type"));
    // Both constructors go through `make_unique_index` instead of filling the struct directly; the
    // one without arguments passes kind none.
    define_kind_class<morvenic_core::unique_index_type>(types_module, "UniqueIndex")
        .def(py::init([] { return morvenic_core::make_unique_index(kind::none); }))
        .def(py::init([](kind k) { return morvenic_core::make_unique_index(k); }), py::arg("type"));

    py::enum_<quantization> quantizations(types_module, "QuantizationType");
    quantizations.value("Binary", quantization::binary);
    export_members(types_module, quantizations);

    // Two constructors with different argument names: `type` takes an index kind and
    // `quantization` a quantization member. Neither `__str__` nor equality is bound on this class;
    // wrapped in an `Index`, the object gets both.
    py::class_<morvenic_core::embedding_index_type>(types_module, "EmbeddingIndexType")
        .def(py::init([](kind k) { return morvenic_core::embedding_index_type::from_kind(k); }), py::arg("type"))
        .def(py::init([](quantization q) { return morvenic_core::embedding_index_type::from_quantization(q); }),
             py::arg("quantization"));
    // A function beside the class `EmbeddingIndexType`, taking either enum through a single
    // argument. None gives the default-constructed description rather than one built from a kind.
    types_module.def(
        "EmbeddingIndex",
        [](std::optional<std::variant<kind, quantization>> type) {
            if (!type) {
                return morvenic_core::embedding_index_type{};
            }
            if (const auto* k = std::get_if<kind>(&*type)) {
                return morvenic_core::embedding_index_type::from_kind(*k);
            }
            return morvenic_core::embedding_index_type::from_quantization(std::get<quantization>(*type));
        },
        py::arg("type") = py::none());

    // The kind is fixed to `pooled_quantized`, so the class and the function below take no
    // argument and build equal descriptions. Change both together.
    py::class_<morvenic_core::embeddings_matrix_index_type>(types_module, "EmbeddingsMatrixIndexType").def(py::init([] {
        return morvenic_core::embeddings_matrix_index_type{kind::pooled_quantized};
    }));
    types_module.def("EmbeddingsMatrixIndex",
                     [] { return morvenic_core::embeddings_matrix_index_type{kind::pooled_quantized}; });

    // The overloads follow the order of the alternatives: text, embedding,
    // embeddings matrix, JSON, numeric, unique.
    py::class_<index_type> index_class(types_module, "Index");
    add_index_overload<morvenic_core::text_index_type>(index_class);
    add_index_overload<morvenic_core::embedding_index_type>(index_class);
    add_index_overload<morvenic_core::embeddings_matrix_index_type>(index_class);
    add_index_overload<morvenic_core::json_index_type>(index_class);
    add_index_overload<morvenic_core::numeric_index_type>(index_class);
    add_index_overload<morvenic_core::unique_index_type>(index_class);
    index_class
        .def("__str__", [](const index_type& index) { return std::string(morvenic_core::index_type_text(index)); })
        .def(py::self == py::self)
        .def(py::self != py::self);

    // Each conversion calls the Python class `Index` with the object, so it must follow the class
    // and its matching overload. pybind11 refuses to register a conversion to a class it does not
    // know yet.
    py::implicitly_convertible<morvenic_core::text_index_type, index_type>();
    py::implicitly_convertible<morvenic_core::embedding_index_type, index_type>();
    py::implicitly_convertible<morvenic_core::embeddings_matrix_index_type, index_type>();
    py::implicitly_convertible<morvenic_core::json_index_type, index_type>();
    py::implicitly_convertible<morvenic_core::numeric_index_type, index_type>();
    py::implicitly_convertible<morvenic_core::unique_index_type, index_type>();
}

} // namespace morvenic_api_py::types
