#include "morvenic_api_py/views/prefetcher_binding.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "base/read_buffer.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/batch_buffer_pool.hpp"
#include "bifrost/batch_plan.hpp"
#include "bifrost/exceptions.hpp"
#include "bifrost/released_batches.hpp"
#include "heimdall/dataset.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/columns_at_start.hpp"
#include "morvenic_core/batch.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/lock_retake.hpp"
#include "storage/local/open_file_cache.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using prefetcher = bifrost::async_prefetcher;
using prefetcher_ptr = std::shared_ptr<prefetcher>;
using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// The sizing divides by the batch size, and an absent view has no rows to
// plan: both are refused before anything is built.
void check_arguments(const view_ptr& view, std::optional<std::int64_t> batch_size)
{
    if (!view) {
        throw py::type_error("The prefetcher needs a dataset view, got None.");
    }
    if (batch_size && *batch_size < 1) {
        throw py::value_error(fmt::format("The batch size must be at least 1, got {}.", *batch_size));
    }
}

// Destroys a prefetcher with the interpreter lock released: the destructor
// cancels the requests in flight, whose continuations may need the lock.
void destroy_released(prefetcher* p)
{
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        const py_core::lock_released unlocked;
        delete p;
        return;
    }
    delete p;
}

// A batch being converted or viewed by numpy arrays, and where to leave it
// once Python is done with it.
struct kept_batch {
    morvenic_core::batch batch;
    std::weak_ptr<bifrost::released_batches> released;
};

// Lets a converted batch go: to the threads preparing the next batches
// while its loop lives and has room (see `bifrost::released_batches`),
// freed here otherwise. Never calls into Python, so a batch released while
// the interpreter finalises is safe.
void let_go(kept_batch* kept) noexcept
{
    if (const auto released = kept->released.lock()) {
        released->keep(kept->batch);
    }
    delete kept;
}

void let_go_viewed(void* kept) noexcept
{
    let_go(static_cast<kept_batch*>(kept));
}

// The columns of numbers become numpy arrays over the batch's own memory,
// all with one base object that keeps the batch alive until the last of
// the arrays is gone (a base per array cost each batch as many objects
// made and freed again); the other columns are converted into Python values
// and let go with the batch.
py::dict batch_to_dict(morvenic_core::batch&& batch, std::weak_ptr<bifrost::released_batches> released)
{
    auto kept = std::make_unique<kept_batch>(kept_batch{std::move(batch), std::move(released)});
    // The columns are not moved from here on: the arrays viewed stay where
    // they are.
    kept_batch* const held = kept.get();
    py::dict out;
    py::object base;
    for (auto& column : held->batch.columns) {
        if (!py_core::views_in_place(column.data)) {
            out[py::str(column.name)] = py_core::array_to_object(column.data);
            continue;
        }
        if (!base) {
            // The capsule owns the batch from here on, also when a later
            // column fails to convert.
            base = py::capsule(held, &let_go_viewed);
            static_cast<void>(kept.release());
        }
        out[py::str(column.name)] = py_core::view_in_place(column.data, base);
    }
    if (kept) {
        let_go(kept.release());
    }
    return out;
}

// The batch of a taken promise already ready, taken as it is; false, with
// nothing taken, at the end of the rows.
bool take_ready(async::promise<morvenic_core::batch>& taken, std::optional<morvenic_core::batch>& batch)
{
    try {
        batch.emplace(taken.get());
        return true;
    } catch (const bifrost::stop_iteration&) {
        // A finished pass stays finished: a new loop over the same object
        // yields nothing until `reset`.
        return false;
    }
}

py::dict next_batch(const prefetcher_ptr& self)
{
    self->start();
    std::optional<morvenic_core::batch> batch;
    bool finished = false;
    // Taking a batch from the queue never waits (as `start` above, it only
    // takes the queue's lock and requests the next runs), and the loop's
    // batch is most often ready by then: it is taken with the interpreter
    // lock kept, which is let go only to wait for a batch still on its way.
    std::int64_t first_row = 0;
    auto taken = self->next_async(first_row);
    if (taken.is_ready()) {
        finished = !take_ready(taken, batch);
    } else {
        try {
            py_core::with_lock_released([&] {
                // Rather than wait for a thread that has not begun its batch,
                // the loop prepares that batch itself. While another thread
                // prepares it, the loop prepares the next batches no thread
                // has claimed, looking at its own between two of them: a loop
                // whose batches are views of rows read together converts a
                // batch in far less time than a read takes, and sleeping on
                // every batch a helper had claimed cost it a wake-up per read
                // (about 115 context switches a pass over 200,000 rows of
                // float32[128] read 256 at a time, 95 this way, and the pass
                // about a fifth shorter).
                while (!taken.is_ready() && self->prepare_ahead(first_row)) {
                }
                while (!taken.is_ready() && self->prepare_ahead()) {
                }
                // A batch that arrived meanwhile is taken as it is; one still
                // on its way is waited for asleep. The loop does not give the
                // processor away between looks at it instead: on a busy
                // machine a thread that yields goes behind every thread
                // waiting for that processor, for a whole time slice each
                // time, and that doubled a loop's pass beside busy
                // processes, while an idle machine's loop was no faster.
                if (taken.is_ready()) {
                    finished = !take_ready(taken, batch);
                    return;
                }
                try {
                    batch.emplace(py_core::interruptible_wait(taken));
                } catch (const bifrost::stop_iteration&) {
                    finished = true;
                }
            });
        } catch (const py::error_already_set&) {
            // Interrupted: the batch taken out of the queue is gone, so the pass
            // cannot go on where it stood; the next loop starts from row 0.
            py_core::with_lock_released([&] { self->reset(); });
            throw;
        }
    }
    // A failed fetch is raised as it is (the statement above lets it through)
    // rather than ending the pass as if every row had been delivered.
    if (finished) {
        throw py::stop_iteration();
    }
    return batch_to_dict(std::move(*batch), self->released());
}

// Sets the Python error for the exception being handled, as a bound
// method's call would: this module's translators first, then the others.
void raise_handled_exception() noexcept
{
    if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators)) {
        return;
    }
    if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) {
        return;
    }
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

// The type's `next` slot, which a for loop calls for every batch. Through
// the bound `__next__` each batch also paid the method's lookup, the
// conversion of its argument and the records of the call (two allocations
// freed again), which for a batch of four small columns cost about as much
// as its dictionary. The end of the rows is the slot's own: no error set.
// An object whose `__init__` never ran goes through the method, which
// refuses it as any bound method does. Python subclasses keep the generic
// slot, which calls their `__next__`. An unwind of the thread is passed on as
// a bound method's call passes it on: caught and not thrown on, it would end
// the process (a thread taking the lock back after the exit began parks
// before it gets here).
// The loop's registered type, found once when the type is defined: an
// object of a class made of it and another bound class holds both.
const py::detail::type_info* prefetcher_type = nullptr;

PyObject* next_batch_slot(PyObject* self)
{
    try {
        const auto held = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(prefetcher_type);
        if (!held.holder_constructed()) {
            return PyObject_CallMethod(self, "__next__", nullptr);
        }
        return next_batch(held.holder<prefetcher_ptr>()).release().ptr();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const py::stop_iteration&) {
        return nullptr;
    } catch (py::error_already_set& failure) {
        failure.restore();
        return nullptr;
    } catch (...) {
        raise_handled_exception();
        return nullptr;
    }
}

// Delivered to an awaiting loop, with the lock held. The end of the rows is
// StopAsyncIteration, after which the pass stays finished until `reset`;
// anything else is RuntimeError, and the next loop starts from row 0.
py::object async_error(const prefetcher_ptr& self, std::exception_ptr error)
{
    const auto builtins = py::module_::import("builtins");
    py::object instance;
    try {
        std::rethrow_exception(std::move(error));
    } catch (const bifrost::stop_iteration&) {
        return builtins.attr("StopAsyncIteration")();
    } catch (const std::exception& failure) {
        instance = builtins.attr("RuntimeError")(failure.what());
    } catch (...) {
        instance = builtins.attr("RuntimeError")("Unknown Error");
    }
    self->reset();
    return instance;
}

py::object next_batch_async(const prefetcher_ptr& self)
{
    self->start();
    auto taken = self->next_async();
    auto future = py_core::make_future<morvenic_core::batch>(
        std::move(taken),
        [released = self->released()](morvenic_core::batch&& batch) -> py::object {
            return batch_to_dict(std::move(batch), released);
        },
        [self](std::exception_ptr error) { return async_error(self, std::move(error)); });
    return py::cast(std::move(future));
}

// Memory of its own for each batch column of fixed-shape rows, so that the
// rows are copied straight into it (from the datafiles' mappings where they
// are local) rather than gathered row by row afterwards; buffers of batches
// let go are reused, by the next loop too when it starts soon after (see
// `bifrost::batch_buffer_pool::for_new_loop`).
class batch_memory final : public nd::array_allocator {
public:
    ~batch_memory() override { bifrost::batch_buffer_pool::leave_for_next_loop(std::move(pool_)); }

    nd::destination_block allocate(std::uint64_t bytes, nd::dtype, const icm::shape&) override
    {
        auto memory = bifrost::batch_buffer_pool::take(bytes, pool_);
        auto* data = memory.get();
        return {data, bytes, std::move(memory)};
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override
    {
        return nd::adapt_buffer(base::read_buffer(block.data, block.length, std::move(block.owner)), shape, dtype);
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }

private:
    std::shared_ptr<bifrost::batch_buffer_pool> pool_ = bifrost::batch_buffer_pool::for_new_loop();
};

// The loop plans its batches from the view's columns once and reads them
// batch after batch: on a writable dataset, whose columns and rows another
// thread can change or roll back meanwhile, it keeps the columns of the
// moment it starts, so that no batch asks for rows a later state lacks. Each
// batch of columns that share their rows reads them all in one hold of the
// dataset's state lock, so that its columns come from one state (see
// `heimdall_common::columns_at_start`).
view_ptr columns_of_one_state(const view_ptr& view)
{
    // A new loop reads the local files at their paths as they are now (see
    // `storage::renew_file_checks`); its batches after that take the files
    // its first batches checked as they are.
    storage::renew_file_checks();
    if (dynamic_cast<const heimdall::dataset*>(view.get()) == nullptr) {
        return view;
    }
    const auto columns = view->column_views();
    heimdall_common::column_list kept(columns.begin(), columns.end());
    if (!view->columns_share_rows()) {
        return std::make_shared<heimdall_common::chained_dataset>(view, std::move(kept), false);
    }
    return heimdall_common::columns_at_start(view, std::move(kept));
}

prefetcher_ptr construct(const view_ptr& view, std::optional<std::int64_t> batch_size, bool drop_last,
                         const std::set<std::string>& raw_columns)
{
    check_arguments(view, batch_size);
    bifrost::raw_column_set raw(raw_columns.begin(), raw_columns.end());
    auto* made = new prefetcher(columns_of_one_state(view), drop_last, batch_size.value_or(0), batch_size.has_value(),
                                std::move(raw), false, std::make_shared<batch_memory>());
    // A Python loop converts each batch while the next ones are read: the
    // reading goes on on two threads beside it, small batches several at a
    // time.
    made->share_preparation_with_pool();
    made->read_batches_together();
    return prefetcher_ptr(made, &destroy_released);
}

// The end of the rows taken through `result()` of an `__anext__` future
// instead of an await. Its native class hides its base, so no other handler
// sees it; without this it would surface as an anonymous unknown exception.
void translate_end_of_rows(std::exception_ptr error)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const bifrost::stop_iteration& end) {
        PyErr_SetString(PyExc_RuntimeError, end.what());
    }
}

} // namespace

void define_prefetcher(py::module_& module)
{
    py::register_exception_translator(&translate_end_of_rows);
    py::class_<prefetcher, prefetcher_ptr> cls(module, "_Prefetcher");
    cls.def(py::init(&construct), py::arg("dataset"), py::arg("batch_size") = py::none(), py::arg("drop_last") = false,
            py::arg("raw_columns") = std::set<std::string>())
        .def("__next__", &next_batch)
        .def("reset", [](const prefetcher_ptr& self) { self->reset(); })
        .def("__len__", [](const prefetcher_ptr& self) { return self->size(); })
        .def("__iter__",
             [](py::object self) {
                 self.cast<prefetcher&>().start();
                 return self;
             })
        .def("__aiter__",
             [](py::object self) {
                 self.cast<prefetcher&>().start();
                 return self;
             })
        .def("__anext__", &next_batch_async);
    prefetcher_type = py::detail::get_type_info(typeid(prefetcher));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = &next_batch_slot;
    PyType_Modified(type);
}

py::object view_batches(const view_ptr& view, std::int32_t batch_size, bool drop_last)
{
    check_arguments(view, batch_size);
    // The loop's batches land in memory of their own, reused once Python
    // lets a batch go, as those of `_Prefetcher` do.
    prefetcher_ptr made;
    made = py_core::with_lock_released([&] {
        auto loop = std::make_shared<prefetcher>(columns_of_one_state(view), drop_last, batch_size, true,
                                                 bifrost::raw_column_set{}, false, std::make_shared<batch_memory>());
        loop->share_preparation_with_pool();
        loop->read_batches_together();
        return loop;
    });
    return py::cast(std::move(made));
}

} // namespace morvenic_api_py
