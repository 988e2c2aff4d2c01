// The module's exception table as a program sees it: the native classes of
// the table, thrown from a binding, arrive as their own Python types with
// the native text. Runs the module's own table in an embedded interpreter.

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/errors.hpp"
#include "codecs/payload/exception.hpp"
#include "icm/exception.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvlog/log/exceptions.hpp"
#include "py_core/exception.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/run_python.hpp"
#include "vek/format_errors.hpp"

namespace py = pybind11;

// The module's own definition, compiled into this test from its source (the
// module is no library to link).
namespace morvenic_api_py {
void define_exceptions(pybind11::module_& module);
}

namespace {

template <typename E>
std::function<void(const std::string&)> thrower()
{
    return [](const std::string& text) { throw E(text); };
}

// Rows of the table by Python name, each with a thrower of its native class.
const std::map<std::string, std::function<void(const std::string&)>>& throwers()
{
    static const std::map<std::string, std::function<void(const std::string&)>> table{
        {"AuthorizationError", thrower<backend::authorization_error>()},
        {"JSONKeyNotFound", thrower<sqx::json_key_is_not_found>()},
        {"JSONIndexNotFound", thrower<sqx::json_index_is_not_found>()},
        {"FormatNotSupportedError", thrower<morvenic::format_not_supported_exception>()},
        {"InvalidLinkDataError", thrower<morvenic_core::invalid_link_data>()},
        {"DtypeMismatch", thrower<vek_format::dtype_mismatch>()},
        {"TensorAlreadyExists", thrower<vek_format::tensor_already_exists>()},
        {"CanNotCreateTensorWithProvidedCompressions",
         thrower<vek_format::can_not_create_tensor_with_provided_compressions>()},
        {"WrongChunkCompression", thrower<vek_format::wrong_chunk_compression>()},
        // A root of a namespace has no row: the default translation.
        {"<vek_format root>", thrower<vek_format::exception>()},
        // The roots that refusals once thrown as standard runtime errors
        // now use: raised as those were, a plain RuntimeError.
        {"<std::runtime_error>", thrower<std::runtime_error>()},
        {"<morvenic root>", thrower<morvenic::exception>()},
        {"<morvenic_api root>", thrower<morvenic_api::exception>()},
        {"<morvlog root>", thrower<morvlog::exception>()},
        {"<icm root>", thrower<icm::exception>()},
        {"<codecs root>", thrower<codecs::exception>()},
        {"<py_core root>", thrower<py_core::exception>()},
    };
    return table;
}

} // namespace

PYBIND11_EMBEDDED_MODULE(exception_table, m)
{
    morvenic_api_py::define_exceptions(m);
    m.def("throw_native", [](const std::string& row, const std::string& text) { throwers().at(row)(text); });
}

namespace {

class python_environment : public ::testing::Environment {
public:
    void SetUp() override { interpreter_ = std::make_unique<py::scoped_interpreter>(); }
    void TearDown() override { interpreter_.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> interpreter_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new python_environment);

TEST(module_exception_table, native_classes_arrive_as_their_own_types_with_the_native_text)
{
    test_support::run_python(R"(
import exception_table as t
rows = ["AuthorizationError", "JSONKeyNotFound", "JSONIndexNotFound", "FormatNotSupportedError",
        "InvalidLinkDataError", "DtypeMismatch", "TensorAlreadyExists",
        "CanNotCreateTensorWithProvidedCompressions", "WrongChunkCompression"]
for name in rows:
    text = "raised for " + name
    try:
        t.throw_native(name, text)
    except Exception as error:
        assert type(error) is getattr(t, name), (name, type(error))
        assert str(error) == text, (name, str(error))
    else:
        raise AssertionError(name + ": nothing raised")
for root in ["<vek_format root>", "<std::runtime_error>", "<morvenic root>", "<morvenic_api root>",
             "<morvlog root>", "<icm root>", "<codecs root>", "<py_core root>"]:
    try:
        t.throw_native(root, "plain " + root)
    except Exception as error:
        assert type(error) is RuntimeError, (root, type(error))
        assert str(error) == "plain " + root, (root, str(error))
    else:
        raise AssertionError(root + ": nothing raised")
)");
}

} // namespace
