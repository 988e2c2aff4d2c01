// A pointer cast to Python with what it owns: the Python object of a type
// that derives from enable_shared_from_this keeps an aliasing pointer's
// owner alive until the object itself goes, and lets it go then; a pointer
// that is its object's own adds nothing to keep.
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "py_core/owner_keeping_cast.hpp"
#include "python_test_scope.hpp"

namespace py = pybind11;

namespace {

struct shown : std::enable_shared_from_this<shown> {
    int value = 7;
};

// Holds the shown object and more; tells when it goes.
struct owner {
    std::shared_ptr<shown> held = std::make_shared<shown>();
    bool* gone = nullptr;
    ~owner() { *gone = true; }
};

py::object shown_class()
{
    python_test::ensure_interpreter();
    auto main = py::module_::import("__main__");
    if (!py::hasattr(main, "Shown")) {
        py::class_<shown, std::shared_ptr<shown>>(main, "Shown").def_readonly("value", &shown::value);
    }
    return main.attr("Shown");
}

// The shown object as an aliasing pointer into `o`, which it owns.
std::shared_ptr<shown> aliasing(std::shared_ptr<owner> o)
{
    auto* object = o->held.get();
    return {std::move(o), object};
}

TEST(owner_keeping_cast, the_python_object_keeps_the_owner_until_it_goes)
{
    static_cast<void>(shown_class());
    bool gone = false;
    auto o = std::make_shared<owner>();
    o->gone = &gone;
    const std::weak_ptr<shown> object = o->held;
    auto python = py_core::cast_keeping_owner(aliasing(std::move(o)));
    EXPECT_FALSE(gone);
    EXPECT_EQ(python.attr("value").cast<int>(), 7);
    python = py::none();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(object.expired());
}

// What the helper guards against: the plain cast lets the owner go at once
// while the Python object still shows the object.
TEST(owner_keeping_cast, a_plain_cast_drops_the_owner_at_once)
{
    static_cast<void>(shown_class());
    bool gone = false;
    auto o = std::make_shared<owner>();
    o->gone = &gone;
    auto python = py::cast(aliasing(std::move(o)));
    EXPECT_TRUE(gone);
    EXPECT_EQ(python.attr("value").cast<int>(), 7);
}

TEST(owner_keeping_cast, an_own_pointer_or_none_is_cast_as_it_is)
{
    static_cast<void>(shown_class());
    auto own = std::make_shared<shown>();
    const std::weak_ptr<shown> watched = own;
    auto python = py_core::cast_keeping_owner(own);
    own.reset();
    EXPECT_FALSE(watched.expired());
    // One reference: the Python object's own, no kept copy besides it.
    EXPECT_EQ(watched.use_count(), 1);
    python = py::none();
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(py_core::cast_keeping_owner(std::shared_ptr<shown>()).is_none());
}

} // namespace
