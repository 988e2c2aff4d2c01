// The query language's error classes: their tree, their messages and how
// they travel inside an exception_ptr.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "query_core/exception.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/executor_errors.hpp"

namespace {

// One row of the table: how to raise an error and what a catcher must then see. The throw sits
// behind a callable, so one loop can handle classes with different constructors.
struct error_case {
    const char* name;
    std::function<void()> raise;
    std::string message;
    // True when the error must be caught as sqx::exception, false for
    // query_core::exception.
    bool language_error;
    std::function<bool(const std::exception&)> is_class;
};

// Matches E and anything derived from it. The cast works on a pointer, so a mismatch gives null,
// and so false, instead of throwing std::bad_cast.
template <typename E>
bool is(const std::exception& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

// Builds the row for a class of the sqx::exception tree whose constructor takes the whole message.
// Classes that compose their text from a name, and those of the query_core tree, are written out
// in full in cases().
template <typename E>
error_case language(const char* name, std::string message)
{
    // The lambda holds its own copy of the message because it runs after this function has
    // returned.
    return {name, [message] { throw E(message); }, message, true, &is<E>};
}

std::vector<error_case> cases()
{
    // The constructor gets only the name a.labels; the class must put it into the text twice.
    const std::string tensor_text =
        "Tensor \"a.labels\" does not exist in the dataset. If \"a.labels\" is referring to a string value, not a "
        "tensor, please wrap it in single quotes.";
    return {
        language<sqx::exception>("exception", "Parameter dimension must be >= 2."),
        language<sqx::syntax_error>("syntax_error", "Pos 7 - syntax error"),
        language<sqx::parser_error>("parser_error", "FROM datasets should have alias."),
        language<sqx::source_not_found>("source_not_found", std::string(sqx::no_source_text)),
        language<sqx::function_not_found>("function_not_found", "Function 'F' is not found."),
        {"external_function_not_found", [] { throw sqx::external_function_not_found("F"); },
         "Function 'F' is not found in external function sources.", true, &is<sqx::external_function_not_found>},
        language<sqx::ambiguous_tensor_name>("ambiguous_tensor_name", std::string(sqx::ambiguous_tensor_name_text)),
        language<sqx::shape_mismatch>("shape_mismatch", "Scalar tensor 'x' can't be compared to [1]."),
        language<sqx::array_indexing_dimension_error>("array_indexing_dimension_error",
                                                      "Can't slice array more than actual dimensions. 1 < 2"),
        language<sqx::json_key_is_not_found>("json_key_is_not_found", "Key a not found in object {}"),
        language<sqx::json_index_is_not_found>("json_index_is_not_found", "Index 3 not found in object []"),
        {"tensor_does_not_exist", [] { throw sqx::tensor_does_not_exist("a.labels"); }, tensor_text, true,
         &is<sqx::tensor_does_not_exist>},
        {"query_core::exception", [] { throw query_core::exception("Parameter index out of bounds."); },
         "Parameter index out of bounds.", false, &is<query_core::exception>},
        {"expr_error", [] { throw query_core::expr_error("Can't apply minus on string."); },
         "Can't apply minus on string.", false, &is<query_core::expr_error>},
        {"invalid_order_function", [] { throw query_core::invalid_order_function(); }, "invalid_order_function", false,
         &is<query_core::invalid_order_function>},
    };
}

TEST(query_errors, each_class_keeps_its_message_and_an_empty_parameter_map_through_an_exception_ptr)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::exception_ptr stored;
        try {
            c.raise();
        } catch (...) {
            // The exception_ptr keeps the error alive after this handler ends.
            stored = std::current_exception();
        }
        // Null if raise returned without throwing. Rethrowing a null exception_ptr is undefined,
        // so the test must stop here.
        ASSERT_TRUE(stored);
        try {
            std::rethrow_exception(stored);
        } catch (const base::exception& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_TRUE(e.parameters().empty());
            EXPECT_TRUE(c.is_class(e));
            // The two trees are disjoint: each row must match exactly one of the two bases, so a
            // handler for one does not catch the other's errors.
            EXPECT_EQ(is<sqx::exception>(e), c.language_error);
            EXPECT_EQ(is<query_core::exception>(e), !c.language_error);
        }
    }
}

TEST(query_errors, a_copy_is_of_the_same_class_with_the_same_text)
{
    const sqx::source_not_found original("The query source - 'x', is not found or not supported.");
    const sqx::source_not_found copy = original;
    // Binding by reference does not slice, so the checks below see the copy's own class through
    // its base.
    const sqx::exception& as_base = copy;
    EXPECT_STREQ(as_base.what(), original.what());
    EXPECT_TRUE(is<sqx::source_not_found>(as_base));
    EXPECT_FALSE(is<sqx::parser_error>(as_base));
}

} // namespace
