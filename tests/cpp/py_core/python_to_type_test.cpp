/*
 * Checks how Python descriptions of a type become a morvenic_core::type: names, classes, type
 * objects, annotations and factory functions. One table compares accepted descriptions with the
 * expected type, and a second one pairs each refused description with its kind of error and the
 * text it names. The last test covers the helpers that take a generic alias such as list[int]
 * apart. The `probe` functions and the other Python names are reached through
 * conversion_test::eval.
 */
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "conversion_test_support.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/object_to_array.hpp"
#include "py_core/python_to_type.hpp"

namespace py = pybind11;
using conversion_test::eval;

namespace {

// No extents gives the bare dtype. Each -1 stands for one list level of open length, so
// list[list[float]] is expected as float64 with {-1, -1}.
morvenic_core::type generic(nd::dtype d, std::initializer_list<std::int64_t> extents = {})
{
    return morvenic_core::type::make_generic(nd::type(d, icm::shape(extents)));
}

struct type_case {
    const char* python;
    morvenic_core::type expected;
};

TEST(python_to_type, reads_names_classes_objects_annotations_and_factories)
{
    const auto dict_kind = morvenic_core::type_from_name("dict");
    const auto text_kind = morvenic_core::type::make_text();
    // Names match whatever their case ('Int32', 'TEXT'). A factory may be given called or
    // uncalled, on its own or inside list[...], and both forms give the same type. The key and
    // value types of a dict annotation have no effect on the result.
    const std::vector<type_case> cases = {
        {"'Int32'", generic(nd::dtype::int32)},
        {"np.int32", generic(nd::dtype::int32)},
        {"'boolean'", generic(nd::dtype::boolean)},
        {"'TEXT'", text_kind},
        {"int", generic(nd::dtype::int64)},
        {"float", generic(nd::dtype::float64)},
        {"bool", generic(nd::dtype::boolean)},
        {"str", generic(nd::dtype::str)},
        {"bytes", generic(nd::dtype::bytes)},
        {"dict", dict_kind},
        {"dict[str, int]", dict_kind},
        {"typing.Dict[str, int]", dict_kind},
        {"list[int]", generic(nd::dtype::int64, {-1})},
        {"typing.List[float]", generic(nd::dtype::float64, {-1})},
        {"list[list[float]]", generic(nd::dtype::float64, {-1, -1})},
        {"list['uint8']", generic(nd::dtype::uint8, {-1})},
        {"list[probe.int32_type()]", generic(nd::dtype::int32, {-1})},
        {"list[probe.int32_type]", generic(nd::dtype::int32, {-1})},
        {"probe.int32_type()", generic(nd::dtype::int32)},
        {"probe.int32_type", generic(nd::dtype::int32)},
        {"probe.text()", text_kind},
        {"probe.text", text_kind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        const auto t = py_core::python_to_type(eval(c.python));
        EXPECT_TRUE(t == c.expected) << t.to_string() << " != " << c.expected.to_string();
    }
}

// `named` is the value the message must name. For the unsupported kind it is only the beginning of
// that text.
struct refusal_case {
    const char* python;
    bool unsupported; // else nd::invalid_type
    const char* named;
};

TEST(python_to_type, refuses_descriptions_of_no_column_type)
{
    // Values that describe no type give unsupported_python_type, while names and classes that are
    // no usable column type give nd::invalid_type. When a factory is refused the message names the
    // function, not its result: probe.five is reported as the method, not as 5. probe.text is
    // accepted alone but refused as a list element.
    const std::vector<refusal_case> cases = {
        {"np.dtype('int32')", true, "int32"},
        {"typing.Optional[int]", true, "typing.Optional[int]"},
        {"5", true, "5"},
        {"probe.five", true, "<built-in method five of PyCapsule object at"},
        {"list[5]", true, "5"},
        {"list[probe.text]", true, "<built-in method text of PyCapsule object at"},
        {"tuple[int]", true, "tuple[int]"},
        {"list[dict]", false, "dict"},
        {"list", false, "list"},
        {"object", false, "object"},
        {"'Any'", false, "Any"},
        {"'unknown'", false, "unknown"},
        {"'nonsense'", false, "nonsense"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        try {
            (void)py_core::python_to_type(eval(c.python));
            ADD_FAILURE() << "no error";
        } catch (const py_core::unsupported_python_type& e) {
            EXPECT_TRUE(c.unsupported);
            // Only the beginning is compared, because the message goes on after the value, and the
            // repr of a built-in method contains an address that changes between runs.
            const std::string expected = std::string("Unsupported Python type: ") + c.named;
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
        } catch (const nd::invalid_type& e) {
            EXPECT_FALSE(c.unsupported);
            EXPECT_EQ(e.what(), std::string("Invalid type: '") + c.named + "'");
        }
    }
}

TEST(list_annotation_to_type, is_empty_for_values_that_are_no_generic_alias)
{
    EXPECT_FALSE(py_core::list_annotation_to_type(eval("int")).has_value());
    // The inner quotes make this a Python str that merely spells an annotation, so it has no alias
    // parts.
    EXPECT_FALSE(py_core::generic_alias_parts(eval("'list[int]'")).has_value());
    const auto parts = py_core::generic_alias_parts(eval("typing.Dict[str, int]"));
    // ASSERT ends the test here, since reading `parts` when it is empty would be undefined.
    ASSERT_TRUE(parts.has_value());
    // typing.Dict is resolved to the builtin dict class itself, which is why identity is compared
    // and not equality.
    EXPECT_TRUE(parts->first.is(eval("dict")));
    EXPECT_EQ(parts->second.size(), 2u);
}

} // namespace
