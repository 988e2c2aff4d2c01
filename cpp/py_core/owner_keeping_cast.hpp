#pragma once

// A shared pointer cast to Python together with what it owns.
//
// pybind11 holds an object that derives from `enable_shared_from_this` by
// the pointer `shared_from_this()` gives, not by the one cast: the cast one
// goes with the cast. An aliasing pointer whose owner holds more than the
// object (a query result's view owns its dataset and has its teardown moved
// off the Python thread, see query_engine/result_dataset.cpp) would then
// lose that owner at once, and the object would be torn down on whichever
// thread drops the Python object last. `cast_keeping_owner` makes the
// Python object keep the cast pointer alive until it is itself destroyed.
//
// Called with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace py_core {

template <typename T>
pybind11::object cast_keeping_owner(std::shared_ptr<T> pointer)
{
    static_assert(std::is_base_of_v<std::enable_shared_from_this<T>, T>,
                  "only an object pybind11 holds by shared_from_this loses the owner of the pointer cast");
    auto object = pybind11::cast(pointer);
    const auto own = pointer ? pointer->weak_from_this().lock() : nullptr;
    // The same owner when neither orders before the other.
    if (own && (own.owner_before(pointer) || pointer.owner_before(own))) {
        pybind11::capsule kept(new std::shared_ptr<T>(std::move(pointer)),
                               [](void* held) { delete static_cast<std::shared_ptr<T>*>(held); });
        // Released when the Python object is destroyed, after its own holder.
        pybind11::detail::keep_alive_impl(object, kept);
    }
    return object;
}

} // namespace py_core
