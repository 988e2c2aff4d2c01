/*
 * Exposes the two tuning structs, one for searches and one for index builds, as mutable Python
 * classes with the same shape: constructors, fields, named presets, a text form and comparison.
 * Both use a shared pointer as holder, so constructors and presets return a new shared object
 * whose later changes leave the preset itself alone. Defaults appear in several places that have
 * to agree: the struct's own default_config, the keyword defaults of the constructor and the help
 * texts.
 */
#include "morvenic_api_py/schema/search_config_binding.hpp"

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "query_core/search_config.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using search_config = query_core::search_config;
using index_build_config = query_core::index_build_config;

constexpr const char* search_config_doc =
    "Configuration for vector search operations.\n\n"
    "Controls the accuracy/performance trade-off during vector similarity searches.\n"
    "Higher values improve accuracy at the cost of performance.";

// The default quoted here repeats the py::arg default in define_search_config_class, as does the
// one in cluster_factor_doc. Nothing ties the text to the code, so change both together.
constexpr const char* accuracy_factor_doc =
    "Rerank multiplier for quantized/MMR searches.\n\n"
    "Controls how many additional candidates to fetch for reranking.\n"
    "When using quantized indices or MMR, actual candidates = k * accuracy_factor.\n\n"
    "Default: 10\nTypical range: 5-20";

constexpr const char* cluster_factor_doc = "Cluster search accuracy factor.\n\n"
                                           "Scales the number of clusters searched during vector search.\n"
                                           "Higher values search more clusters for better accuracy.\n\n"
                                           "Default: 1.0\nTypical range: 0.5-2.0";

constexpr const char* index_build_config_doc = "Configuration for index building operations.\n\n"
                                               "Controls how indices are built, particularly for clustered indices.";

// The default quoted here repeats the py::arg default of the IndexBuildConfig constructor, and has
// to be changed along with it.
constexpr const char* build_multiplier_doc =
    "K-means iteration multiplier for clustered index building.\n\n"
    "Controls the number of iterations during k-means clustering.\n"
    "Higher values result in better clustering quality but longer build time.\n\n"
    "Default: 4\nTypical range: 2-10";

std::string search_config_text(const search_config& c)
{
    // A plain stream prints the float in its default (%g, precision 6) form.
    std::ostringstream out;
    // The default stream form drops a trailing ".0" and rounds to six significant digits: factors
    // 10 and 1.0 give "SearchConfig(accuracy_factor=10, cluster_search_accuracy_factor=1)". The
    // text is for reading and need not give the exact value back.
    out << "SearchConfig(accuracy_factor=" << c.accuracy_factor
        << ", cluster_search_accuracy_factor=" << c.cluster_search_accuracy_factor << ")";
    return out.str();
}

std::string index_build_config_text(const index_build_config& c)
{
    // The multiplier is an integer, so std::to_string is exact here: 4 gives
    // "IndexBuildConfig(build_multiplier=4)".
    return "IndexBuildConfig(build_multiplier=" + std::to_string(c.build_multiplier) + ")";
}

// pybind11 tries constructors in the order they are defined. A bare SearchConfig() therefore takes
// the first one and gets default_config(), while a call with at least one argument falls through
// to the second, where a factor left out takes its keyword default:
// SearchConfig(accuracy_factor=7) has a cluster factor of 1.0.
void define_search_config_class(py::module_& module)
{
    py::class_<search_config, std::shared_ptr<search_config>>(module, "SearchConfig", search_config_doc)
        .def(py::init([] { return std::make_shared<search_config>(search_config::default_config()); }),
             "Create a SearchConfig with default values")
        .def(py::init([](std::int32_t accuracy, double cluster) {
                 // Filled by position, so the order must follow the order of the struct's fields.
                 // No range is checked: zero or negative factors are stored as given.
                 return std::make_shared<search_config>(search_config{accuracy, cluster});
             }),
             "Create a SearchConfig with custom values", py::arg("accuracy_factor") = 10,
             py::arg("cluster_search_accuracy_factor") = 1.0)
        .def_readwrite("accuracy_factor", &search_config::accuracy_factor, accuracy_factor_doc)
        .def_readwrite("cluster_search_accuracy_factor", &search_config::cluster_search_accuracy_factor,
                       cluster_factor_doc)
        .def_static(
            "default_config", [] { return std::make_shared<search_config>(search_config::default_config()); },
            "Returns the default search configuration (balanced)")
        .def_static(
            "high_accuracy", [] { return std::make_shared<search_config>(search_config::high_accuracy()); },
            "Returns a high-accuracy configuration (accuracy_factor=20, cluster_factor=2.0)")
        .def_static(
            "balanced", [] { return std::make_shared<search_config>(search_config::balanced()); },
            "Returns a balanced configuration (same as default)")
        .def_static(
            "fast", [] { return std::make_shared<search_config>(search_config::fast()); },
            "Returns a fast configuration (accuracy_factor=5, cluster_factor=0.5)")
        .def("__repr__", &search_config_text)
        .def(
            "__eq__", [](const search_config& a, const search_config& b) { return a == b; }, py::arg("other"))
        .def(
            "__ne__", [](const search_config& a, const search_config& b) { return !(a == b); }, py::arg("other"));
}

// Follows the same pattern as define_search_config_class, except that the multiplier is a property
// with its own setter instead of a plain read-write field.
void define_index_build_config_class(py::module_& module)
{
    // The shared_ptr holder lets a Python object share ownership with C++ code; with pybind11's
    // default unique_ptr holder, a shared pointer could not be handed to Python.
    py::class_<index_build_config, std::shared_ptr<index_build_config>>(module, "IndexBuildConfig",
                                                                        index_build_config_doc)
        .def(py::init([] { return std::make_shared<index_build_config>(index_build_config::default_config()); }),
             "Create an IndexBuildConfig with default values")
        .def(py::init([](std::int32_t multiplier) {
                 // Stores the multiplier unchecked. The object is not yet visible to another
                 // thread, so no atomic store is needed here.
                 return std::make_shared<index_build_config>(index_build_config{multiplier});
             }),
             "Create an IndexBuildConfig with custom value", py::arg("build_multiplier") = 4)
        // A dataset's own value is read without the interpreter lock by the
        // commit and index steps: the store is atomic to match.
        .def_property(
            "build_multiplier", [](const index_build_config& c) { return c.build_multiplier; },
            [](index_build_config& c, std::int32_t value) {
                // The default memory order is sequentially consistent. The getter reads plainly
                // because it runs under the interpreter lock, as this store does, so the two
                // cannot overlap; a reader without that lock needs an atomic load.
                std::atomic_ref<std::int32_t>(c.build_multiplier).store(value);
            },
            build_multiplier_doc)
        .def_static(
            "default_config", [] { return std::make_shared<index_build_config>(index_build_config::default_config()); },
            "Returns the default index build configuration")
        .def_static(
            "high_quality", [] { return std::make_shared<index_build_config>(index_build_config::high_quality()); },
            "Returns a high-quality configuration (build_multiplier=8)")
        .def_static(
            "fast", [] { return std::make_shared<index_build_config>(index_build_config::fast()); },
            "Returns a fast configuration (build_multiplier=2)")
        .def("__repr__", &index_build_config_text)
        .def(
            "__eq__", [](const index_build_config& a, const index_build_config& b) { return a == b; }, py::arg("other"))
        .def(
            "__ne__", [](const index_build_config& a, const index_build_config& b) { return !(a == b); },
            py::arg("other"));
}

} // namespace

// Call once for each module: pybind11 refuses to register the same C++ type a second time.
void define_search_config(py::module_& module)
{
    define_search_config_class(module);
    define_index_build_config_class(module);
}

} // namespace morvenic_api_py
