/*
 * Checks that an exception keeps its message and its ordered parameters when it is caught through
 * a base, copied, or stored and rethrown. A small demo hierarchy inherits the base constructors,
 * so its types add no state and copying one into the base loses nothing.
 */
#include "base/exception.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// A component hierarchy as every component declares one.
namespace demo {
class exception : public base::exception {
public:
    using base::exception::exception;
};
class authorization_error : public exception {
public:
    using exception::exception;
};
class agreement_error : public authorization_error {
public:
    using authorization_error::authorization_error;
};
class lookup_failed : public exception {
public:
    // Gives the resource twice, in the message and as a parameter, while the reason is found in
    // the parameters alone.
    lookup_failed(const std::string& resource, const std::string& reason)
        : exception("Lookup failed: " + resource, {{"resource", resource}, {"reason", reason}})
    {
    }
};
} // namespace demo

TEST(exception_test, carries_message_and_parameters)
{
    const demo::lookup_failed e("ds/a", "missing");
    EXPECT_STREQ(e.what(), "Lookup failed: ds/a");
    // Listed in key order, though the constructor gets resource first; the map sorts them.
    const base::exception_parameters expected{{"reason", "missing"}, {"resource", "ds/a"}};
    EXPECT_EQ(e.parameters(), expected);
    EXPECT_EQ(e.parameters().begin()->first, "reason"); // ordered by key
}

TEST(exception_test, message_alone_leaves_parameters_empty)
{
    const base::exception e("plain");
    EXPECT_STREQ(e.what(), "plain");
    EXPECT_TRUE(e.parameters().empty());
}

TEST(exception_test, empty_message_gives_empty_non_null_text)
{
    const base::exception e("");
    ASSERT_NE(e.what(), nullptr);
    EXPECT_STREQ(e.what(), "");
}

TEST(exception_test, caught_through_any_base_returns_concrete_message)
{
    const auto raise = [] { throw demo::agreement_error("You did not accept."); };
    try {
        raise();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "You did not accept.");
    }
    EXPECT_THROW(raise(), base::exception);
    EXPECT_THROW(raise(), demo::exception);
    EXPECT_THROW(raise(), demo::authorization_error);
}

TEST(exception_test, copy_is_deep_and_outlives_source)
{
    auto source = std::make_unique<demo::lookup_failed>("r", "why");
    // Copies just the base part, which holds both message and parameters; the source is then
    // destroyed to show that nothing is shared with it.
    const base::exception copy(*source);
    source.reset();
    EXPECT_STREQ(copy.what(), "Lookup failed: r");
    EXPECT_EQ(copy.parameters().at("resource"), "r");
    EXPECT_EQ(copy.parameters().at("reason"), "why");
}

TEST(exception_test, survives_exception_ptr_across_rethrow)
{
    std::exception_ptr stored;
    try {
        throw demo::lookup_failed("r", "gone");
    } catch (...) {
        // The exception_ptr keeps the exception alive after this handler ends.
        stored = std::current_exception();
    }
    try {
        std::rethrow_exception(stored);
    } catch (const base::exception& e) {
        EXPECT_STREQ(e.what(), "Lookup failed: r");
        EXPECT_EQ(e.parameters().at("reason"), "gone");
    }
}

TEST(exception_test, compose_message_puts_a_space_after_every_piece)
{
    EXPECT_EQ(base::compose_message({}), "");
    EXPECT_EQ(base::compose_message({"Storage reader error:", "resource:", "a/b"}),
              "Storage reader error: resource: a/b ");
    // "x " brings one space, gets a second after it, and the empty piece adds a third.
    EXPECT_EQ(base::compose_message({"x ", ""}), "x   "); // a trailing space in a piece doubles
}

TEST(exception_test, mmap_failed_names_the_path)
{
    const base::mmap_failed e("/no/such");
    EXPECT_STREQ(e.what(), "Can't open file '/no/such' for mmap.");
    // The path appears in the message but not among the parameters.
    const base::exception& root = e;
    EXPECT_TRUE(root.parameters().empty());
}

} // namespace
